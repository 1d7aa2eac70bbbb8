// Reading what a client sends and where to listen: the request target split
// into path and query, query values and the listen address. Internal to the
// web package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "base/error.h"

namespace darv::web::detail {

inline std::string_view SV(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The request target split into its decoded path and raw query.
struct Target {
  std::string path;
  std::string query;
};
Target SplitTarget(std::string_view target);

// The first value of a query parameter (percent- and "+"-decoded), or
// nullopt when absent. Pairs with a broken escape are ignored.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// The listen address split as given: host may be empty (all interfaces);
// an IPv6 host comes without its brackets.
struct ListenAddr {
  std::string host;
  std::string port;
};
[[nodiscard]] base::Result<ListenAddr> SplitListenAddr(std::string_view addr);

}  // namespace darv::web::detail
