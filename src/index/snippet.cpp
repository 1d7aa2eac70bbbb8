// The snippet of a hit: a line of text around the first match, its matches
// marked.
#include <algorithm>

#include "base/utf8.h"
#include "index/internal.h"

namespace darv::index {
namespace {

// Moves i forward over n characters of s (never past the end).
size_t ForwardRunes(std::string_view s, size_t i, size_t n) {
  while (n > 0 && i < s.size()) {
    i += static_cast<size_t>(base::DecodeRune(s, i).width);
    --n;
  }
  return i;
}

}  // namespace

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
