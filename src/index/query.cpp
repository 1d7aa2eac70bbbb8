// Reading a search as typed (its words, its date bounds) and what the
// words and bounds become in the full-text query: FTS5 strings and row keys.
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.h"
#include "index/internal.h"

namespace darv::index {

// Search calls this before anything else and fails with the returned text; nullopt means the terms
// may be used. Both limits are inclusive, and excluded terms count towards them too.
std::optional<std::string> QueryProblem(const std::vector<Term>& terms) {
  if (terms.size() > kMaxWords) {
    return "more than " + std::to_string(kMaxWords) + " search words";
  }
  for (const Term& t : terms) {
    if (t.Text.size() > kMaxWordBytes) {
      return "a search word is longer than " + std::to_string(kMaxWordBytes) + " bytes";
    }
  }
  return std::nullopt;
}

std::string FtsString(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // The word a"b comes out as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string TypeMark(std::string_view type) {
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    // The cast to unsigned char keeps bytes from 0x80 up positive, so the mark stays within the
    // range IsMarkRune tests. The type "md" gives U+E06D, U+E064, U+E000.
    const auto byte = i < type.size() ? static_cast<unsigned char>(type[i]) : 0;
    base::AppendRune(out, kMarkFirst + byte);
  }
  return out;
}

int64_t TimeKey(std::string_view time) {
  int64_t v = 0;
  int digits = 0;
  for (char c : time) {
    if (c < '0' || c > '9') continue;
    // Stopping at the 15th digit bounds the key: 14 digits times kKeySlots stay below 10^18, which
    // fits an int64_t.
    if (++digits > 14) return 0;
    v = v * 10 + (c - '0');
  }
  return digits == 14 ? v * kKeySlots : 0;
}

// Both ends are inclusive. Since "2024" starts at 20240000000000 times kKeySlots; until "202403"
// is filled to 20240399999999, no real time but above every one in that month.
std::pair<int64_t, int64_t> KeyRange(std::string_view since, std::string_view until) {
  auto padded = [](std::string_view digits, char fill) {
    std::string s(digits.substr(0, 14));
    s.resize(14, fill);
    return TimeKey(s);
  };
  int64_t lo = since.empty() ? 0 : padded(since, '0');
  // The added slots take in every row of the last second.
  int64_t hi = until.empty() ? INT64_MAX : padded(until, '9') + kKeySlots - 1;
  return {lo, hi};
}

std::vector<Term> ParseQuery(std::string_view q) {
  std::vector<Term> out;
  size_t i = 0;
  auto space_at = [&](size_t k) { return base::IsSpace(base::DecodeRune(q, k).value); };
  while (i < q.size()) {
    if (space_at(i)) {
      i += static_cast<size_t>(base::DecodeRune(q, i).width);
      continue;
    }
    Term t;
    // A dash with nothing or a space after it is a word itself; --x excludes "-x".
    if (q[i] == '-' && i + 1 < q.size() && !space_at(i + 1)) {
      t.Exclude = true;
      ++i;
    }
    // Quotes group only at the start of a term: ab"c d" gives the words ab"c and d". An unclosed
    // quote takes the rest of the input.
    if (q[i] == '"') {
      size_t end = q.find('"', i + 1);
      if (end == std::string_view::npos) end = q.size();
      t.Text = q.substr(i + 1, end - i - 1);
      i = end < q.size() ? end + 1 : end;
    } else {
      size_t end = i;
      while (end < q.size() && !space_at(end)) {
        end += static_cast<size_t>(base::DecodeRune(q, end).width);
      }
      t.Text = q.substr(i, end - i);
      i = end;
    }
    // A NUL ends strings in places the words pass through.
    t.Text.erase(std::remove(t.Text.begin(), t.Text.end(), '\0'), t.Text.end());
    // Blank terms such as "" are dropped, but a kept phrase retains its outer spaces.
    if (!base::TrimSpace(t.Text).empty()) out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> ParseDate(std::string_view s) {
  // Fields: width, lowest and highest value, the separators allowed before it.
  struct Field {
    size_t width;
    int lo, hi;
    std::string_view seps;
  };
  static constexpr std::array<Field, 6> kFields = {{{4, 0, 9999, ""},
                                                    {2, 1, 12, "-/"},
                                                    {2, 1, 31, "-/"},
                                                    {2, 0, 23, " T"},
                                                    {2, 0, 59, ":"},
                                                    {2, 0, 59, ":"}}};
  std::string digits;
  size_t i = 0;
  for (const Field& f : kFields) {
    // Input may end after any whole field: "2024-03" gives "202403", which KeyRange fills up.
    if (i == s.size()) break;
    if (!f.seps.empty()) {
      if (f.seps.find(s[i]) == std::string_view::npos) return std::nullopt;
      ++i;
    }
    if (s.size() - i < f.width) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < f.width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v < f.lo || v > f.hi) return std::nullopt;
    digits.append(s.substr(i, f.width));
    i += f.width;
  }
  // Rejects empty input and anything left after the seconds.
  if (i != s.size() || digits.empty()) return std::nullopt;
  return digits;
}

}  // namespace darv::index
