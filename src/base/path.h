// Lexical path helpers for "/"-separated paths (local and remote alike).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace darv::base {

// The shortest equivalent path: repeated slashes collapse, "." elements go,
// ".." removes the element before it (at the root it is dropped), no
// trailing slash. An empty result is ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// All but the last element ("." when there is no slash).
std::string DirPath(std::string_view p);
// The last element of the cleaned path.
std::string BasePath(std::string_view p);
// Whether child is parent itself or lies below it (both cleaned).
bool PathWithin(std::string_view parent, std::string_view child);
// request joined to base and cleaned, or nullopt when a ".." in it climbs
// out of base. A leading "/" of request stays inside base.
std::optional<std::string> ResolveWithin(std::string_view base, std::string_view request);

}  // namespace darv::base
