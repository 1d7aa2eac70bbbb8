// The history file as a store: appends with ids unique in the file, the
// newest entries, entries by id, and compaction.
#include "history/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"

namespace darv::history {
namespace {

// History holds clipboard contents (passwords among them): owner-only.
constexpr mode_t kFileMode = 0600;

}  // namespace

std::string NewEntryID(const base::Time& t, int serial) {
  std::string id = t.Format("%Y%m%d%H%M%S");
  if (serial > 1) id += "-" + std::to_string(serial);
  return id + "_" + base::NewUUIDv4().substr(0, 8);
}

namespace {

constexpr size_t kStampDigits = 14;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A darv id's second and serial: "YYYYMMDDhhmmss[-N]_..." (or without the
// "_" part); nullopt for any other id.
struct Stamped {
  std::string_view stamp;
  int serial = 1;
  size_t short_len = 0;  // the part before "_"
};
std::optional<Stamped> ParseStamped(std::string_view id) {
  if (id.size() < kStampDigits || !std::all_of(id.begin(), id.begin() + kStampDigits, IsDigit)) {
    return std::nullopt;
  }
  Stamped s{id.substr(0, kStampDigits), 1, kStampDigits};
  size_t i = kStampDigits;
  if (i < id.size() && id[i] == '-') {
    size_t j = i + 1;
    int n = 0;
    while (j < id.size() && IsDigit(id[j]) && j - i <= 6) n = n * 10 + (id[j++] - '0');
    if (j == i + 1 || n < 2) return std::nullopt;
    s.serial = n;
    i = j;
  }
  if (i < id.size() && id[i] != '_') return std::nullopt;
  s.short_len = i;
  return s;
}

// The id of a history line, cheaply for the lines darv writes (the id comes
// first, without escapes); other lines are decoded.
std::string LineID(std::string_view line) {
  constexpr std::string_view kHead = "{\"id\":\"";
  if (line.starts_with(kHead)) {
    size_t end = line.find('"', kHead.size());
    std::string_view id =
        line.substr(kHead.size(), end == std::string_view::npos ? 0 : end - kHead.size());
    if (id.find('\\') == std::string_view::npos && end != std::string_view::npos) {
      return std::string(id);
    }
  }
  auto e = DecodeEntry(line);
  return e ? std::move(e->ID) : std::string();
}

}  // namespace

std::string_view ShortID(std::string_view id) {
  if (auto s = ParseStamped(id)) return id.substr(0, s->short_len);
  return base::FirstRunes(id, kStampDigits);
}

Store::Store(std::string path, int64_t max_entries)
    : path_(std::move(path)), maxEntries_(max_entries) {}

base::Status Store::Append(Entry entry) {
  std::lock_guard lock(mu_);
  ensureCount();
  // Read access too: the last byte tells whether the file ends a line.
  auto fd = base::OpenFile(path_, O_RDWR | O_APPEND | O_CREAT, kFileMode);
  if (!fd) return base::Fail(fd.error());
  if (entry.ID.empty()) entry.ID = newIdLocked(base::Time::Now());
  entry.Timestamp = base::Time::Now();
  auto line = EncodeLine(std::move(entry));
  if (!line) return base::Fail(line.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", path_, errno));
  const off_t old_size = st.st_size;
  if (old_size > 0) {
    // An unfinished last line (a crash, a copy cut short) is ended here, or
    // the new entry would join it and neither would decode.
    char last = '\n';
    if (ssize_t r = ::pread(fd->get(), &last, 1, old_size - 1); r != 1) {
      return base::Fail(base::PathError("read", path_, r < 0 ? errno : EIO));
    }
    if (last != '\n') line->insert(line->begin(), '\n');
  }
  // One write call, so that readers in other processes see whole lines. Only
  // a full disk or a file size limit cuts it short: what remains is then
  // written to learn the cause, and on failure the file goes back to its old
  // size, so that no fragment is left for the next entry to join.
  ssize_t n;
  do {
    n = ::write(fd->get(), line->data(), line->size());
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  if (n >= 0 && static_cast<size_t>(n) < line->size()) {
    auto rest = base::WriteAllFd(fd->get(), std::string_view(*line).substr(static_cast<size_t>(n)));
    if (!rest) err = rest.error().sys_errno() != 0 ? rest.error().sys_errno() : EIO;
  }
  if (err != 0) {
    while (::ftruncate(fd->get(), old_size) != 0 && errno == EINTR) {
    }
    return base::Fail(base::PathError("write", path_, err));
  }
  ++count_;
  if (count_ > 2 * maxEntries_) {
    if (auto st = compact(); !st) base::Logf("[WARN] History compaction failed: {}", st.error());
  }
  return {};
}

void Store::ensureCount() {
  if (counted_) return;
  counted_ = true;
  auto fd = base::OpenFile(path_, O_RDONLY);
  if (!fd) return;
  base::LineReader reader(fd->get(), kMaxLineBytes);
  for (;;) {
    auto line = reader.Next();
    if (!line || !*line) return;
    ++count_;
    const std::string id = LineID(**line);
    if (auto s = ParseStamped(id)) {
      if (s->stamp > maxStamp_) {
        maxStamp_ = s->stamp;
        maxSerial_ = s->serial;
      } else if (s->stamp == maxStamp_) {
        maxSerial_ = std::max(maxSerial_, s->serial);
      }
    }
  }
}

std::string Store::newIdLocked(const base::Time& t) {
  const std::string stamp = t.Format("%Y%m%d%H%M%S");
  int serial = 1;
  if (stamp == maxStamp_) {
    serial = maxSerial_ + 1;
  } else if (stamp < maxStamp_) {
    serial = serialsLocked(stamp) + 1;  // the clock went back
  }
  if (stamp >= maxStamp_) {
    maxStamp_ = stamp;
    maxSerial_ = serial;
  }
  return NewEntryID(t, serial);
}

int Store::serialsLocked(std::string_view stamp) {
  int highest = 0;
  auto fd = base::OpenFile(path_, O_RDONLY);
  if (!fd) return highest;
  base::LineReader reader(fd->get(), kMaxLineBytes);
  for (;;) {
    auto line = reader.Next();
    if (!line || !*line) return highest;
    const std::string id = LineID(**line);
    if (auto s = ParseStamped(id); s && s->stamp == stamp) {
      highest = std::max(highest, s->serial);
    }
  }
}

base::Result<std::vector<Entry>> Store::readAll() {
  auto fd = base::OpenFile(path_, O_RDONLY);
  if (!fd) {
    if (fd.error().sys_errno() == ENOENT) return std::vector<Entry>{};
    return base::Fail(fd.error());
  }
  std::vector<Entry> entries;
  base::LineReader reader(fd->get(), kMaxLineBytes);
  for (;;) {
    auto line = reader.Next();
    if (!line) return base::FailWrap(line.error(), "read history error");
    if (!*line) break;
    if (auto e = DecodeEntry(**line); e) entries.push_back(std::move(*e));
  }
  return entries;
}

base::Status Store::compact() {
  auto entries = readAll();
  if (!entries) return base::Fail(entries.error());
  if (static_cast<int64_t>(entries->size()) <= maxEntries_) return {};
  // Readers in other processes see the old file or the new one, never a
  // mixture; on any failure the old file stays and the new one is deleted.
  auto file = base::ReplacementFile::Create(path_, kFileMode);
  if (!file) return base::Fail(file.error());
  std::string buf;
  buf.reserve(8192);
  for (auto it = entries->end() - maxEntries_; it != entries->end(); ++it) {
    // Foreign lines may grow when written the writer's way: they are cut
    // like new ones, and one that cannot fit at all is dropped.
    auto line = EncodeLine(std::move(*it));
    if (!line) continue;
    buf += *line;
    if (buf.size() >= 4096) {
      if (auto st = file->Write(buf); !st) return st;
      buf.clear();
    }
  }
  if (auto st = file->Write(buf); !st) return st;
  if (auto st = file->Commit(); !st) return st;
  count_ = maxEntries_;
  base::Logf("[INFO] History compacted: {} entries remaining", maxEntries_);
  return {};
}

base::Result<std::vector<Entry>> Store::Recent(int64_t n) {
  std::lock_guard lock(mu_);
  // Same answer as decoding every line and keeping the last n, but only the
  // newest lines are decoded: one cheap pass finds the line bounds (and any
  // over-long line, which fails the whole read), then lines are decoded from
  // the end until n entries are found.
  auto fd = base::OpenFile(path_, O_RDONLY);
  if (!fd) {
    if (fd.error().sys_errno() == ENOENT) return std::vector<Entry>{};
    return base::Fail(fd.error());
  }
  auto spans = scanLines(fd->get());
  if (!spans) return base::FailWrap(spans.error(), "read history error");
  std::vector<Entry> out;
  if (n <= 0) return out;
  std::string line;
  for (auto it = spans->rbegin(); it != spans->rend() && static_cast<int64_t>(out.size()) < n;
       ++it) {
    line.resize(it->length);
    size_t got = 0;
    while (got < line.size()) {
      ssize_t r = ::pread(fd->get(), line.data() + got, line.size() - got,
                          static_cast<off_t>(it->offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0)
        return base::FailWrap(base::PathError("read", path_, r < 0 ? errno : EIO),
                              "read history error");
      got += static_cast<size_t>(r);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto e = DecodeEntry(line); e) out.push_back(std::move(*e));
  }
  return out;
}

base::Result<std::vector<Store::LineSpan>> Store::scanLines(int fd) {
  std::vector<LineSpan> spans;
  std::string buf(256 * 1024, '\0');
  uint64_t pos = 0;    // bytes read so far
  uint64_t start = 0;  // where the current line began
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read: " + base::ErrnoText(errno)));
    }
    if (r == 0) break;
    const char* p = buf.data();
    const char* end = p + r;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) break;
      uint64_t at = pos + static_cast<uint64_t>(nl - buf.data());
      if (at - start >= kMaxLineBytes) return base::Fail("line too long");
      spans.push_back({start, at - start});
      start = at + 1;
      p = nl + 1;
    }
    pos += static_cast<uint64_t>(r);
    if (pos - start >= kMaxLineBytes) return base::Fail("line too long");
  }
  if (pos > start) spans.push_back({start, pos - start});
  return spans;
}

base::Result<std::optional<Entry>> Store::Find(std::string_view id) {
  std::lock_guard lock(mu_);
  auto fd = base::OpenFile(path_, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  base::LineReader reader(fd->get(), kMaxLineBytes);
  for (;;) {
    auto line = reader.Next();
    if (!line) return base::FailWrap(line.error(), "find history error");
    if (!*line) return std::optional<Entry>();
    auto e = DecodeEntry(**line);
    if (e && e->ID.starts_with(id)) return std::optional<Entry>(std::move(*e));
  }
}

base::Result<std::vector<Entry>> Store::Matching(std::string_view id) {
  std::lock_guard lock(mu_);
  auto fd = base::OpenFile(path_, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  std::vector<Entry> whole, short_ids, prefixed;
  base::LineReader reader(fd->get(), kMaxLineBytes);
  for (;;) {
    auto line = reader.Next();
    if (!line) return base::FailWrap(line.error(), "find history error");
    if (!*line) break;
    auto e = DecodeEntry(**line);
    if (!e || !e->ID.starts_with(id)) continue;
    if (e->ID == id) {
      whole.push_back(std::move(*e));
    } else if (ShortID(e->ID) == id) {
      short_ids.push_back(std::move(*e));
    } else if (whole.empty() && short_ids.empty()) {
      prefixed.push_back(std::move(*e));
    }
  }
  if (!whole.empty()) return whole;
  if (!short_ids.empty()) return short_ids;
  return prefixed;
}

}  // namespace darv::history
