// Search words: reading them as typed, matching them as the full-text index
// does, and the snippets that show them.
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"
#include "index/internal.h"

namespace darv::index {
namespace {

bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
unsigned char LowerAscii(unsigned char c) { return IsAsciiLetter(c) ? (c | 0x20) : c; }

// The most bytes of text that Matcher folds at a time (unless the word
// needs more).
constexpr size_t kFoldWindow = 64 * 1024;

// Scripts with letter case. A word made only of other characters (Han,
// digits, punctuation, ASCII) can be compared byte by byte.
bool MayHaveCase(char32_t r) {
  return (r >= 0xC0 && r <= 0x24F) || (r >= 0x370 && r <= 0x52F) || (r >= 0x531 && r <= 0x586) ||
         (r >= 0x10A0 && r <= 0x10CD) || (r >= 0x1E00 && r <= 0x1FFF) ||
         (r >= 0x2D00 && r <= 0x2D2D) || (r >= 0xFF21 && r <= 0xFF5A) || r == 0xB5;
}

// Case pairs laid out as upper at even, lower at the next odd code point
// (or the other way round, odd_upper).
bool InPairs(char32_t r, char32_t lo, char32_t hi, bool odd_upper = false) {
  return r >= lo && r <= hi && ((r & 1) == (odd_upper ? 1u : 0u));
}

// Moves i back over n characters of s (never before 0).
size_t BackRunes(std::string_view s, size_t i, size_t n) {
  while (n > 0 && i > 0) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    --n;
  }
  return i;
}

// Moves i forward over n characters of s (never past the end).
size_t ForwardRunes(std::string_view s, size_t i, size_t n) {
  while (n > 0 && i < s.size()) {
    i += static_cast<size_t>(base::DecodeRune(s, i).width);
    --n;
  }
  return i;
}

}  // namespace

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r == 0x178) return 0xFF;
  if (InPairs(r, 0x100, 0x12F) || InPairs(r, 0x132, 0x137) || InPairs(r, 0x14A, 0x177) ||
      InPairs(r, 0x139, 0x148, true) || InPairs(r, 0x179, 0x17E, true)) {
    return r + 1;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 0x20;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 0x25;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 0x3F;
  if (r == 0x3C2) return 0x3C3;  // final sigma
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (InPairs(r, 0x460, 0x481) || InPairs(r, 0x48A, 0x4BF) || InPairs(r, 0x4D0, 0x52F) ||
      InPairs(r, 0x1E00, 0x1E95) || InPairs(r, 0x1EA0, 0x1EFF)) {
    return r + 1;
  }
  if (r >= 0x531 && r <= 0x556) return r + 0x30;  // Armenian
  // Georgian capitals fold to Nuskhuri, as the full-text index folds them.
  if ((r >= 0x10A0 && r <= 0x10C5) || r == 0x10C7 || r == 0x10CD) return r - 0x10A0 + 0x2D00;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 0x20;
  return r;
}

Matcher::Matcher(std::string_view word) {
  bytewise_ = true;
  for (size_t i = 0; i < word.size();) {
    base::Rune r = base::DecodeRune(word, i);
    folded_.push_back(FoldRune(r.value));
    if (MayHaveCase(r.value)) bytewise_ = false;
    i += static_cast<size_t>(r.width);
  }
  runes_ = folded_.size();
  if (bytewise_) {
    // The word's own bytes, ASCII letters lower-cased (an invalid byte stays
    // itself, as it does in the text).
    pattern_.reserve(word.size());
    for (char c : word) {
      auto u = static_cast<unsigned char>(c);
      hasAsciiLetter_ = hasAsciiLetter_ || IsAsciiLetter(u);
      pattern_.push_back(static_cast<char>(LowerAscii(u)));
    }
  } else {
    for (char32_t r : folded_) base::AppendRune(pattern_, r);
  }
}

std::optional<std::pair<size_t, size_t>> Matcher::Find(std::string_view text, size_t from) const {
  if (folded_.empty() || from > text.size()) return std::nullopt;
  const size_t m = pattern_.size();
  if (bytewise_ && !hasAsciiLetter_) {
    // No letter case at all: a plain byte search, the common case for Chinese.
    // A text shorter than the word holds no match (and an empty one may have
    // no data to point at).
    if (text.size() - from < m) return std::nullopt;
    const void* p = ::memmem(text.data() + from, text.size() - from, pattern_.data(), m);
    if (p == nullptr) return std::nullopt;
    size_t at = static_cast<size_t>(static_cast<const char*>(p) - text.data());
    return std::make_pair(at, at + m);
  }
  // The text is folded as the word was, a window at a time, and each window
  // searched with memmem (glibc's two-way search, linear in the window
  // whatever the word holds). Windows overlap by the word less one
  // character, so that no match falls between two, and grow from small (a
  // match near `from` costs little) to kFoldWindow, each at least twice the
  // word: every byte of the text is folded about once, and a search takes
  // time linear in the text.
  thread_local std::string buf;
  thread_local std::vector<uint32_t> origin;  // buf's byte -> its character's offset in the window
  size_t window = std::max<size_t>(1024, 2 * m);
  for (size_t at = from;;) {
    buf.clear();
    origin.clear();
    const size_t limit = at + std::min(window, text.size() - at);
    size_t i = at;
    if (bytewise_) {
      // Only ASCII letters fold: byte for byte.
      const auto* t = reinterpret_cast<const unsigned char*>(text.data());
      buf.resize(limit - at);
      for (; i < limit; ++i) buf[i - at] = static_cast<char>(LowerAscii(t[i]));
    } else {
      while (i < limit) {
        base::Rune r = base::DecodeRune(text, i);
        base::AppendRune(buf, FoldRune(r.value));
        origin.resize(buf.size(), static_cast<uint32_t>(i - at));
        i += static_cast<size_t>(r.width);
      }
      origin.push_back(static_cast<uint32_t>(i - at));
    }
    if (const void* p =
            buf.size() >= m ? ::memmem(buf.data(), buf.size(), pattern_.data(), m) : nullptr) {
      // Folded text and word are both whole UTF-8: a match begins and ends
      // at characters of the text.
      const size_t k = static_cast<size_t>(static_cast<const char*>(p) - buf.data());
      if (bytewise_) return std::make_pair(at + k, at + k + m);
      return std::make_pair(at + origin[k], at + origin[k + m]);
    }
    if (i >= text.size()) return std::nullopt;
    const size_t next = bytewise_ ? i - (m - 1) : BackRunes(text, i, runes_ - 1);
    at = next > at ? next : i;
    window = std::min(window * 2, std::max(kFoldWindow, 2 * m));
  }
}

bool LooksUpShort(std::string_view word) {
  for (size_t i = 0; i < word.size();) {
    base::Rune r = base::DecodeRune(word, i);
    const char32_t c = r.value;
    // CJK radicals to Yi (kana, bopomofo, Han, CJK punctuation), Hangul,
    // CJK compatibility ideographs and forms, full-width punctuation and
    // half-width kana, and the supplementary ideographs: no letter case.
    const bool caseless = (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                          (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                          (c >= 0xFF01 && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
                          (c >= 0xFF5B && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
    if (r.width <= 0 || c == 0xFFFD || (c >= 0x80 && !caseless)) return false;
    i += static_cast<size_t>(r.width);
  }
  return !word.empty();
}

std::string Folded(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size();) {
    base::Rune r = base::DecodeRune(word, i);
    base::AppendRune(out, FoldRune(r.value));
    i += static_cast<size_t>(r.width);
  }
  return out;
}

std::string FoldedEnd(std::string_view text, size_t n) {
  return Folded(text.substr(BackRunes(text, text.size(), n)));
}

size_t WordLength(std::string_view word) { return base::RuneCount(word); }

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
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

int64_t TimeKey(std::string_view time) {
  int64_t v = 0;
  int digits = 0;
  for (char c : time) {
    if (c < '0' || c > '9') continue;
    if (++digits > 14) return 0;
    v = v * 10 + (c - '0');
  }
  return digits == 14 ? v * kKeySlots : 0;
}

std::pair<int64_t, int64_t> KeyRange(std::string_view since, std::string_view until) {
  auto padded = [](std::string_view digits, char fill) {
    std::string s(digits.substr(0, 14));
    s.resize(14, fill);
    return TimeKey(s);
  };
  int64_t lo = since.empty() ? 0 : padded(since, '0');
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
    if (q[i] == '-' && i + 1 < q.size() && !space_at(i + 1)) {
      t.Exclude = true;
      ++i;
    }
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
  if (i != s.size() || digits.empty()) return std::nullopt;
  return digits;
}

std::vector<std::string> MakeSnippet(std::string_view text, const std::vector<Matcher>& words,
                                     size_t width) {
  std::optional<std::pair<size_t, size_t>> first;
  for (const Matcher& m : words) {
    auto at = m.Find(text);
    if (at && (!first || at->first < first->first)) first = at;
  }
  // The window: a third of it before the first match, the rest after.
  const size_t begin = first ? BackRunes(text, first->first, width / 3) : 0;
  size_t end = ForwardRunes(text, begin, width);
  if (first && end < first->second) end = first->second;

  // Every match that starts inside the window, leftmost first.
  std::vector<std::pair<size_t, size_t>> marks;
  for (const Matcher& m : words) {
    for (size_t from = begin; from < end;) {
      auto at = m.Find(text, from);
      if (!at || at->first >= end) break;
      marks.push_back(*at);
      from = at->second;
    }
  }
  std::sort(marks.begin(), marks.end());

  std::vector<std::string> pieces(1);
  // Runs of white space and control characters read as one space, none at
  // the start; `space` tells whether the last character added was one.
  bool space = true;
  auto add = [&](std::string_view s) {
    std::string& out = pieces.back();
    for (size_t i = 0; i < s.size();) {
      base::Rune r = base::DecodeRune(s, i);
      if (base::IsSpace(r.value) || r.value < 0x20 || r.value == 0x7F) {
        if (!space) out.push_back(' ');
        space = true;
      } else {
        out.append(s.substr(i, static_cast<size_t>(r.width)));
        space = false;
      }
      i += static_cast<size_t>(r.width);
    }
  };
  if (begin > 0) {
    pieces.back() = "…";
    space = false;
  }
  size_t pos = begin;
  for (const auto& [a, b] : marks) {
    if (a < pos) continue;  // overlaps the match before
    add(text.substr(pos, a - pos));
    pieces.emplace_back();
    add(text.substr(a, b - a));
    pieces.emplace_back();
    pos = b;
  }
  end = std::max(end, pos);
  add(text.substr(pos, end - pos));
  if (end < text.size()) {
    if (!pieces.back().empty() && pieces.back().back() == ' ') pieces.back().pop_back();
    pieces.back() += "…";
  }
  return pieces;
}

}  // namespace darv::index
