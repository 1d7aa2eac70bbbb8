#include "base/utf8.h"

namespace darv::base {

Rune DecodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  if (c < 0x80) return {c, 1};
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (left >= 2 && cont(i + 1)) return {char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (left >= 3 && cont(i + 1) && cont(i + 2)) {
      unsigned char c1 = b(i + 1);
      bool ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      if (ok) return {char32_t((c & 0x0F) << 12 | (c1 & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char c1 = b(i + 1);
      bool ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      if (ok) {
        return {char32_t((c & 0x07) << 18 | (c1 & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 |
                         (b(i + 3) & 0x3F)),
                4};
      }
    }
  }
  return {kReplacementChar, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.value == kReplacementChar && r.width == 1) return false;
    i += static_cast<size_t>(r.width);
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.value == kReplacementChar && r.width == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(DecodeRune(s, i).width);
  return n;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += static_cast<size_t>(DecodeRune(s, i).width);
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.value)) break;
    start += static_cast<size_t>(r.width);
  }
  s.remove_prefix(start);
  // Walk forward remembering where the trailing run of spaces starts.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    i += static_cast<size_t>(r.width);
    if (!IsSpace(r.value)) end = i;
  }
  return s.substr(0, end);
}

std::string OneLinePreview(std::string_view s, size_t max, size_t keep) {
  std::string line;
  line.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      line.push_back(' ');
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  if (RuneCount(line) <= max) return line;
  std::string out;
  std::string_view head = FirstRunes(line, keep);
  for (size_t i = 0; i < head.size();) {
    Rune r = DecodeRune(head, i);
    AppendRune(out, r.value);
    i += static_cast<size_t>(r.width);
  }
  out += "...";
  return out;
}

std::string EscapeControls(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    const bool invalid = r.value == kReplacementChar && r.width == 1;
    if (c < 0x20 || c == 0x7F || invalid) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      i += 1;
      continue;
    }
    if (r.value >= 0x80 && r.value <= 0x9F) {
      out += "\\u00";
      out.push_back(kHex[(r.value >> 4) & 0xF]);
      out.push_back(kHex[r.value & 0xF]);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

std::string CutBytes(std::string_view s, size_t n, std::string_view suffix) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out.append(suffix);
  return out;
}

}  // namespace darv::base
