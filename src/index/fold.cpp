// Folding words and texts as the full-text index does, and matching a word
// in a text as a case-insensitive substring (Matcher).
#include <string.h>

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"
#include "index/internal.h"

namespace darv::index {
namespace {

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

}  // namespace

size_t BackRunes(std::string_view s, size_t i, size_t n) {
  while (n > 0 && i > 0) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    --n;
  }
  return i;
}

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
      hasAsciiLetter_ = hasAsciiLetter_ || base::IsAsciiLetter(c);
      pattern_.push_back(base::AsciiLower(c));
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
      buf.resize(limit - at);
      for (; i < limit; ++i) buf[i - at] = base::AsciiLower(text[i]);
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

}  // namespace darv::index
