#include "base/integer.h"

#include <charconv>
#include <system_error>

namespace darv::base {
namespace {

struct Leading {
  std::optional<int64_t> value;
  size_t end = 0;  // bytes of s read: the sign and the digits
};

Leading ReadLeading(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  if (j == i) return {};
  // The magnitude as unsigned, so that INT64_MIN, whose magnitude int64_t
  // cannot hold, still reads.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, v);
  (void)p;
  if (ec != std::errc()) return {};
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!neg) return {v <= kMax ? std::optional<int64_t>(static_cast<int64_t>(v)) : std::nullopt, j};
  if (v <= kMax) return {-static_cast<int64_t>(v), j};
  return {v == kMax + 1 ? std::optional<int64_t>(INT64_MIN) : std::nullopt, j};
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  Leading r = ReadLeading(s);
  if (r.end != s.size()) return std::nullopt;
  return r.value;
}

std::optional<int64_t> ParseLeadingInt(std::string_view s) { return ReadLeading(s).value; }

}  // namespace darv::base
