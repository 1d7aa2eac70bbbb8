// UTF-8 helpers. Decoding follows the usual tolerant rule: every byte that is
// not part of a valid sequence reads as one U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace darv::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;
  int width;  // bytes consumed, 1 for an invalid byte
};

// Decodes the code point starting at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Every invalid byte replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);
size_t RuneCount(std::string_view s);
// The first n code points of s, as bytes of s.
std::string_view FirstRunes(std::string_view s, size_t n);
// Unicode white space as most tools see it (tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0 and category Zs/Zl/Zp).
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
// One-line preview: line feeds become spaces, carriage returns go; if more
// than max code points remain, the first keep of them followed by "...".
std::string OneLinePreview(std::string_view s, size_t max, size_t keep);
// s as a terminal may show it: C0 controls (tab and line feed included),
// DEL and bytes that are not UTF-8 become "\xNN", C1 controls "\u00NN";
// everything else is kept. A name or a text with ESC in it can then not
// retitle the terminal, move its cursor or hide what follows.
std::string EscapeControls(std::string_view s);
// The first n bytes of s followed by suffix when s is longer than n bytes.
std::string CutBytes(std::string_view s, size_t n, std::string_view suffix);

}  // namespace darv::base
