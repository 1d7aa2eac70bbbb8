// Decimal integers in text: an optional "+" or "-" and ASCII digits, with a
// value that fits int64_t. No white space, base prefix or digit separator is
// read; callers that allow them strip them first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace darv::base {

// The whole of s as such an integer; nullopt when s holds anything else or
// the value does not fit.
std::optional<int64_t> ParseInt(std::string_view s);
// The integer at the start of s: reading stops at the first byte that is not
// a digit, whatever follows. nullopt when s does not start with one, or when
// it does not fit.
std::optional<int64_t> ParseLeadingInt(std::string_view s);

}  // namespace darv::base
