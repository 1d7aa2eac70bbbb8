// ASCII letter case, for names that protocols and file formats compare
// without regard to it. Only A to Z and a to z change; every other byte,
// UTF-8 included, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace darv::base {

constexpr bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view s);
// Whether a and b are equal once both are in lower case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace darv::base
