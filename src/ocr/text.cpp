// Recognised text as the index keeps it: one line per line read, spaces
// run together, none between characters of scripts written without them.
#include <algorithm>

#include "base/utf8.h"
#include "ocr/ocr.h"

namespace darv::ocr {
namespace {

// Scripts written without spaces between words, whose characters
// Tesseract nonetheless separates: Han, kana, CJK punctuation and the
// full-width forms.
bool Unspaced(char32_t r) {
  return (r >= 0x2E80 && r <= 0x2FDF) ||  // radicals
         (r >= 0x3000 && r <= 0x30FF) ||  // CJK punctuation, kana
         (r >= 0x31C0 && r <= 0x31FF) ||  // strokes, kana extensions
         (r >= 0x3400 && r <= 0x4DBF) ||  // extension A
         (r >= 0x4E00 && r <= 0x9FFF) ||  // unified ideographs
         (r >= 0xF900 && r <= 0xFAFF) ||  // compatibility ideographs
         (r >= 0xFE30 && r <= 0xFE4F) ||  // compatibility forms
         (r >= 0xFF00 && r <= 0xFFEF) ||  // full-width forms
         (r >= 0x20000 && r <= 0x3FFFF);  // extensions B and on
}

}  // namespace

std::string CleanText(std::string_view raw) {
  std::string out;
  for (size_t line = 0; line <= raw.size();) {
    size_t nl = raw.find('\n', line);
    if (nl == std::string_view::npos) nl = raw.size();
    std::string_view l = raw.substr(line, nl - line);
    line = nl + 1;
    std::string cleaned;
    char32_t before_space = 0;  // the character before a pending space
    bool space = false;
    for (size_t i = 0; i < l.size();) {
      base::Rune r = base::DecodeRune(l, i);
      i += static_cast<size_t>(std::max(1, r.width));
      if (base::IsSpace(r.value) || r.value == 0xA0) {
        space = !cleaned.empty();
        continue;
      }
      if (space && !(Unspaced(before_space) && Unspaced(r.value))) cleaned += ' ';
      space = false;
      base::AppendRune(cleaned, r.value);
      before_space = r.value;
    }
    if (cleaned.empty()) continue;
    if (!out.empty()) out += '\n';
    out += cleaned;
  }
  return out;
}

}  // namespace darv::ocr
