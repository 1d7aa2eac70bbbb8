/*
 * Both functions work byte by byte through the single-character AsciiLower. EqualFold compares
 * sizes first because std::equal reads as many bytes of b as a has.
 */
#include "base/ascii.h"

#include <algorithm>

namespace darv::base {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

}  // namespace darv::base
