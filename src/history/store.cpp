#include "history/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"

namespace darv::history {
namespace {

// History holds clipboard contents (passwords among them): owner-only.
constexpr mode_t kFileMode = 0600;

}  // namespace

std::string EncodeEntry(const Entry& e) {
  std::string out;
  out.reserve(e.Content.size() + e.NASPath.size() + 128);
  out += "{\"id\":";
  base::AppendJsonString(out, e.ID);
  out += ",\"content\":";
  base::AppendJsonString(out, e.Content);
  out += ",\"type\":";
  base::AppendJsonString(out, e.Type);
  out += ",\"timestamp\":";
  base::AppendJsonString(out, base::FormatRFC3339Nano(e.Timestamp));
  out += ",\"nas_path\":";
  base::AppendJsonString(out, e.NASPath);
  out += '}';
  return out;
}

base::Result<Entry> DecodeEntry(std::string_view line) {
  auto doc = base::ParseJson(line);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("history line is not an object");
  Entry e;
  bool have_time = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const auto& v = it.value();
    std::string* field = nullptr;
    // Member names match without regard to letter case, as the decoder of
    // every other JSON file of the program does.
    const std::string key = base::AsciiLower(it.key());
    if (key == "id")
      field = &e.ID;
    else if (key == "content")
      field = &e.Content;
    else if (key == "type")
      field = &e.Type;
    else if (key == "nas_path")
      field = &e.NASPath;
    if (field != nullptr) {
      if (v.is_null()) continue;
      if (!v.is_string()) return base::Failf("history member {} is not a string", key);
      *field = v.get<std::string>();
    } else if (key == "timestamp") {
      if (v.is_null()) continue;
      if (!v.is_string()) return base::Fail("history timestamp is not a string");
      auto t = base::ParseRFC3339(v.get_ref<const std::string&>());
      if (!t) return base::Fail(t.error());
      e.Timestamp = *t;
      have_time = true;
    }
  }
  if (!have_time) e.Timestamp = base::Time{0, 0};
  return e;
}

std::string NewEntryID(const base::Time& t) {
  return t.Format("%Y%m%d%H%M%S") + "_" + base::NewUUIDv4().substr(0, 8);
}

Store::Store(std::string path, int64_t max_entries)
    : path_(std::move(path)), maxEntries_(max_entries) {}

base::Status Store::Append(Entry entry) {
  std::lock_guard lock(mu_);
  ensureCount();
  auto fd = base::OpenFile(path_, O_WRONLY | O_APPEND | O_CREAT, kFileMode);
  if (!fd) return base::Fail(fd.error());
  if (entry.ID.empty()) entry.ID = NewEntryID(base::Time::Now());
  entry.Timestamp = base::Time::Now();
  std::string line = EncodeEntry(entry);
  line.push_back('\n');
  // One write call: concurrent readers in other processes see whole lines.
  ssize_t n;
  do {
    n = ::write(fd->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::PathError("write", path_, errno));
  if (static_cast<size_t>(n) != line.size()) {
    return base::Fail(base::PathError("write", path_, EIO));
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
  std::string tmp = path_ + ".tmp";
  auto fail = [&](base::Error e) {
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  {
    auto fd = base::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
    if (!fd) return base::Fail(fd.error());
    std::string buf;
    buf.reserve(8192);
    auto first = entries->end() - maxEntries_;
    for (auto it = first; it != entries->end(); ++it) {
      buf += EncodeEntry(*it);
      buf += '\n';
      if (buf.size() >= 4096) {
        if (auto st = base::WriteAllFd(fd->get(), buf); !st) return fail(st.error());
        buf.clear();
      }
    }
    if (auto st = base::WriteAllFd(fd->get(), buf); !st) return fail(st.error());
    // The rename must not publish a file whose content is still in flight.
    if (::fsync(fd->get()) != 0) return fail(base::PathError("fsync", tmp, errno));
    if (int err = fd->reset(); err != 0) return fail(base::PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return fail(base::PathError("rename", tmp, errno));
  }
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

}  // namespace darv::history
