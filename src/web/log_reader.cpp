// The log readers of the web console and the log line parser.
#include "web/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/utf8.h"
#include "web/server.h"

namespace darv::web {
namespace {

constexpr std::string_view kLevelTags[] = {"[INFO] ", "[WARN] ", "[ERROR] ", "[DEBUG] "};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a source-location part ("file.go:23: ") at the start of s, or 0.
size_t SourceLocationLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] != ':' && s[i] != ' ' && s[i] != '\t') ++i;
  if (i == 0 || i >= s.size() || s[i] != ':') return 0;
  size_t digits = ++i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == digits || i + 1 >= s.size() || s[i] != ':' || s[i + 1] != ' ') return 0;
  return i + 2;
}

}  // namespace

std::map<std::string, std::string> parseLogLine(std::string_view line) {
  std::map<std::string, std::string> out;
  out["raw"] = std::string(line);
  if (line.size() < 19 || line[4] != '/' || line[7] != '/' || line[10] != ' ') return out;
  out["time"] = std::string(line.substr(0, 19));
  std::string_view rest = line.substr(19);
  // Loggers that print a source location put "file:line: " before the
  // message; drop it so the level tag is found. Nothing else is dropped.
  size_t lead = 0;
  while (lead < rest.size() && (rest[lead] == ' ' || rest[lead] == '\t')) ++lead;
  if (size_t n = SourceLocationLength(rest.substr(lead)); n > 0) rest = rest.substr(lead + n);
  rest = base::TrimSpace(rest);
  for (std::string_view tag : kLevelTags) {
    if (rest.substr(0, tag.size()) == tag) {
      out["level"] = std::string(tag.substr(1, tag.size() - 3));
      rest = rest.substr(tag.size());
      break;
    }
  }
  out["message"] = std::string(rest);
  return out;
}

namespace detail {

bool LevelMatches(std::string_view line, std::string_view level) {
  if (level.empty() || level == "all") return true;
  std::string tag;
  tag.reserve(level.size() + 2);
  tag.append("[").append(level).append("]");
  return line.find(tag) != std::string_view::npos;
}

base::Result<std::vector<std::string>> ReadLogTail(int fd, std::string_view level, int64_t limit,
                                                   size_t max_line, size_t chunk) {
  std::vector<std::string> kept;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat log file"));
  int64_t end = st.st_size;
  if (end == 0 || limit <= 0) return kept;
  std::string buf(std::max<size_t>(chunk, 1), '\0');
  auto read_at = [&](int64_t off, size_t n) -> base::Status {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, off + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::Error::FromErrno(errno, "read log file"));
      if (r == 0) return base::Fail("read log file: file shrank while reading");
      got += static_cast<size_t>(r);
    }
    return {};
  };
  // A final line end closes the last line; it does not open an empty one.
  if (auto s = read_at(end - 1, 1); !s) return base::Fail(s.error());
  if (buf[0] == '\n') --end;

  auto full = [&] { return static_cast<int64_t>(kept.size()) >= limit; };
  // The open line: its end is known, its start lies in a chunk still to be
  // read. `tail` holds its bytes seen so far; `overlong` once it reached
  // max_line (a forward reader refuses such a line; here it is skipped).
  std::string tail;
  bool overlong = false;
  auto close_line = [&](std::string_view head) {
    if (!overlong && head.size() + tail.size() < max_line) {
      std::string_view line = head;
      if (!tail.empty()) {
        tail.insert(0, head);
        line = tail;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (LevelMatches(line, level)) kept.emplace_back(line);
    }
    tail.clear();
    overlong = false;
  };

  int64_t pos = end;
  while (pos > 0 && !full()) {
    size_t n = static_cast<size_t>(std::min<int64_t>(pos, static_cast<int64_t>(buf.size())));
    pos -= static_cast<int64_t>(n);
    if (auto s = read_at(pos, n); !s) return base::Fail(s.error());
    std::string_view data(buf.data(), n);
    while (!full()) {
      size_t nl = data.rfind('\n');
      if (nl == std::string_view::npos) {
        if (!overlong) {
          if (tail.size() + data.size() >= max_line) {
            overlong = true;
            tail.clear();
          } else {
            tail.insert(0, data);
          }
        }
        break;
      }
      close_line(data.substr(nl + 1));
      data = data.substr(0, nl);
    }
  }
  if (pos == 0 && !full()) close_line("");
  std::reverse(kept.begin(), kept.end());
  return kept;
}

LogFollower::LogFollower(std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) pos_ = std::max<int64_t>(0, st.st_size - kStartBack);
}

std::vector<std::string> LogFollower::Pass() {
  std::vector<std::string> lines;
  auto fd = base::OpenFile(path_, O_RDONLY | O_CLOEXEC);
  if (!fd) return lines;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return lines;
  if (st.st_size < pos_) {
    // Truncated or replaced by a shorter file: start over.
    pos_ = 0;
    skipping_ = false;
  }
  int64_t avail = std::min<int64_t>(st.st_size - pos_, kMaxPass);
  if (avail <= 0) return lines;
  std::string buf(static_cast<size_t>(avail), '\0');
  ssize_t got = ::pread(fd->get(), buf.data(), buf.size(), pos_);
  if (got <= 0) return lines;
  std::string_view data(buf.data(), static_cast<size_t>(got));
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(start, nl - start);
    start = nl + 1;
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (line.size() >= kMaxLine) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  if (data.size() - start >= kMaxLine) {
    // An unfinished line already too long to show: drop it up to its end.
    skipping_ = true;
    start = data.size();
  }
  pos_ += static_cast<int64_t>(start);
  return lines;
}

}  // namespace detail
}  // namespace darv::web
