// What the index reads out of an archived file: its type, its text without
// the front matter, and its date and time.
#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "index/index.h"

namespace darv::index {
namespace {

std::string LowerExtension(std::string_view path) {
  std::string name = base::BasePath(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return base::AsciiLower(std::string_view(name).substr(dot));
}

// The front matter block at the start of a file: [0, end of its closing
// "---" line), or 0 when there is none.
size_t FrontMatterEnd(std::string_view file) {
  size_t first_end;
  if (file.starts_with("---\n")) {
    first_end = 4;
  } else if (file.starts_with("---\r\n")) {
    first_end = 5;
  } else {
    return 0;
  }
  for (size_t line = first_end; line < file.size();) {
    size_t nl = file.find('\n', line);
    std::string_view l = file.substr(line, nl == std::string_view::npos ? nl : nl - line);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l == "---") return nl == std::string_view::npos ? file.size() : nl + 1;
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return 0;
}

// The value of "key: value" in a front matter block, trimmed.
std::string_view FrontMatterValue(std::string_view block, std::string_view key) {
  for (size_t line = 0; line < block.size();) {
    size_t nl = block.find('\n', line);
    std::string_view l = block.substr(line, nl == std::string_view::npos ? nl : nl - line);
    if (l.starts_with(key) && l.substr(key.size()).starts_with(':')) {
      return base::TrimSpace(l.substr(key.size() + 1));
    }
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return {};
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "YYYY-MM-DD HH:MM:SS" when s is one.
bool IsTime(std::string_view s) {
  auto digits = ParseDate(s);
  return s.size() == 19 && s[4] == '-' && s[10] == ' ' && digits && digits->size() == 14;
}

// The time a darv file name in a date folder gives: .../YYYY/MM/DD/HHMMSS_...
std::string TimeFromPath(std::string_view path) {
  std::string clean = base::CleanPath(path);
  std::string name = base::BasePath(clean);
  std::string day = base::DirPath(clean);
  std::string month = base::DirPath(day);
  std::string year = base::DirPath(month);
  std::string d = base::BasePath(day), m = base::BasePath(month), y = base::BasePath(year);
  if (name.size() < 7 || !Digits(name.substr(0, 6)) || (name[6] != '_' && name[6] != '.') ||
      y.size() != 4 || !Digits(y) || m.size() != 2 || !Digits(m) || d.size() != 2 || !Digits(d)) {
    return "";
  }
  std::string t = y + "-" + m + "-" + d + " " + name.substr(0, 2) + ":" + name.substr(2, 2) + ":" +
                  name.substr(4, 2);
  return IsTime(t) ? t : "";
}

// A listed modification time (seconds since the epoch, maybe with a
// fraction) on the local clock.
std::string TimeFromMTime(std::string_view mtime) {
  std::string s(mtime.substr(0, mtime.find('.')));
  if (!Digits(s) || s.size() > 12) return "0000-00-00 00:00:00";
  return base::Time::Local(std::strtoll(s.c_str(), nullptr, 10) * 1000000000)
      .Format("%Y-%m-%d %H:%M:%S");
}

// A body as the index keeps it: at most kMaxBody bytes, valid UTF-8, a NUL
// read as a space (the full-text index ends a text at a NUL; a snippet
// shows it as a space anyway).
std::string IndexedBody(std::string_view body) {
  if (body.size() > kMaxBody) {
    size_t cut = kMaxBody;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body = body.substr(0, cut);
  }
  std::string out = base::ValidUTF8(body) ? std::string(body) : base::SanitizeUTF8(body);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

}  // namespace

std::string TypeOf(std::string_view path) {
  std::string ext = LowerExtension(path);
  if (ext == ".md" || ext == ".markdown" || ext == ".txt") return "text";
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp")
    return "image";
  return "file";
}

std::string_view StripFrontMatter(std::string_view file) {
  size_t end = FrontMatterEnd(file);
  if (end == 0) return file;
  std::string_view body = file.substr(end);
  if (body.starts_with("\r\n")) return body.substr(2);
  if (body.starts_with('\n')) return body.substr(1);
  return body;
}

Entry FromFile(std::string path, int64_t size, std::string mtime, std::string_view content) {
  Entry e;
  e.Type = TypeOf(path);
  if (e.Type == "text") {
    std::string_view block = content.substr(0, FrontMatterEnd(content));
    std::string_view sync_time = FrontMatterValue(block, "sync_time");
    if (IsTime(sync_time)) e.Time = sync_time;
    e.Source = FrontMatterValue(block, "source");
    e.Hash = FrontMatterValue(block, "content_hash");
    e.Body = IndexedBody(StripFrontMatter(content));
  }
  if (e.Time.empty()) e.Time = TimeFromPath(path);
  if (e.Time.empty()) e.Time = TimeFromMTime(mtime);
  e.Path = std::move(path);
  e.Size = size;
  e.MTime = std::move(mtime);
  return e;
}

Entry FromArchived(std::string path, std::string time, bool image, std::string_view content) {
  Entry e;
  e.Path = std::move(path);
  e.Time = std::move(time);
  e.Hash = base::Md5Hex(content);
  if (image) {
    e.Type = "image";
  } else {
    e.Type = "text";
    e.Source = "clipboard";  // as the front matter says, for relay texts too
    e.Body = IndexedBody(content);
  }
  return e;
}

}  // namespace darv::index
