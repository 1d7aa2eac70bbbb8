// The pure text helpers that remote commands and archived files are made
// of: shell quoting, file-name prefixes, the Markdown front matter and the
// ls parser.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/integer.h"
#include "base/utf8.h"
#include "ssh/internal.h"

namespace darv::ssh {
namespace {

struct CodeRange {
  char32_t lo, hi;
};
#include "ssh/unicode_tables.inc"

// Code points of the Han script (Unicode 15 Scripts.txt). Most are letters
// already; the radicals, ideographic numbers and marks are not.
inline constexpr CodeRange kHanRanges[] = {
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3},
    {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
    {0x31350, 0x323AF},
};

template <size_t N>
bool InRanges(const CodeRange (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const CodeRange& c) { return v < c.lo; });
  return it != std::begin(table) && r <= std::prev(it)->hi;
}

bool KeepInPrefix(char32_t r) {
  if (r == ' ' || r == '-' || r == '_') return true;
  if (r == base::kReplacementChar) return false;
  return InRanges(kLetterRanges, r) || InRanges(kDecimalDigitRanges, r) || InRanges(kHanRanges, r);
}

bool IsPatternSpace(char c) {  // the class \s: space, tab, line feed, form feed, carriage return
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Fields split at runs of Unicode white space.
std::vector<std::string_view> UnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto rune = base::DecodeRune(s, i);
    bool space = base::IsSpace(rune.value) && !(rune.value == base::kReplacementChar);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(rune.width);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string shellEscape(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string extractContentPrefix(std::string_view text, int64_t n) {
  std::string_view trimmed = base::TrimSpace(text);
  std::string folded;
  folded.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (IsPatternSpace(trimmed[i])) {
      while (i + 1 < trimmed.size() && IsPatternSpace(trimmed[i + 1])) ++i;
      folded += ' ';
    } else {
      folded += trimmed[i];
    }
  }
  std::string out;
  int64_t counted = 0;
  for (size_t i = 0; i < folded.size() && counted < n; ++counted) {
    auto rune = base::DecodeRune(folded, i);
    i += static_cast<size_t>(rune.width);
    if (!KeepInPrefix(rune.value)) continue;
    if (rune.value == ' ') {
      out += '_';
    } else {
      base::AppendRune(out, rune.value);
    }
  }
  return out.empty() ? "untitled" : out;
}

std::string formatContent(std::string_view text, const base::Time& ts, const std::string& hash) {
  return fmt::format("---\nsync_time: {}\nsource: clipboard\ncontent_hash: {}\n---\n\n{}",
                     ts.Format("%Y-%m-%d %H:%M:%S"), hash, text);
}

base::Result<std::string> ArchivedText(std::string_view file) {
  // Line by line as formatContent writes them; the time is not checked.
  auto take = [&file](std::string_view head) {
    if (!file.starts_with(head)) return false;
    file.remove_prefix(head.size());
    return true;
  };
  auto rest_of_line = [&file]() -> std::optional<std::string_view> {
    size_t nl = file.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = file.substr(0, nl);
    file.remove_prefix(nl + 1);
    return line;
  };
  if (!take("---\nsync_time: ") || !rest_of_line() || !take("source: clipboard\n") ||
      !take("content_hash: ")) {
    return base::Fail("not an archived text: no front matter");
  }
  auto hash = rest_of_line();
  if (!hash || !take("---\n\n")) return base::Fail("not an archived text: no front matter");
  if (base::Md5Hex(file) != *hash) {
    return base::Failf("archived text does not match its content_hash {}", *hash);
  }
  return std::string(file);
}

std::vector<DirEntry> parseLsOutput(std::string_view out) {
  std::vector<DirEntry> entries;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = base::TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.empty() || line.substr(0, 5) == "total") continue;
    auto f = UnicodeFields(line);
    if (f.size() < 8) continue;
    std::string name(f[7]);
    for (size_t i = 8; i < f.size(); ++i) {
      name += ' ';
      name.append(f[i]);
    }
    if (name.front() == '.' || name == "@eaDir") continue;
    DirEntry e;
    e.IsDir = f[0].front() == 'd';
    e.Size = base::ParseLeadingInt(f[4]).value_or(0);
    e.ModTime = std::string(f[5]) + " " + std::string(f[6]);
    e.Name = std::move(name);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string fitPrefix(std::string prefix, size_t others) {
  constexpr size_t kSuffixRoom = 5;  // "_" and up to four digits
  const size_t room = kNameMax > others + kSuffixRoom ? kNameMax - others - kSuffixRoom : 0;
  if (prefix.size() <= room) return prefix;
  size_t cut = room;
  // Back to the first byte of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(prefix[cut]) & 0xC0) == 0x80) --cut;
  prefix.resize(cut);
  if (prefix.empty()) prefix = "untitled";
  return prefix;
}

}  // namespace darv::ssh
