#include "history/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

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
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "id") field = &e.ID;
    else if (key == "content") field = &e.Content;
    else if (key == "type") field = &e.Type;
    else if (key == "nas_path") field = &e.NASPath;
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
  auto entries = readAll();
  if (!entries) return base::Fail(entries.error());
  if (n <= 0 || entries->empty()) return std::vector<Entry>{};
  if (n < static_cast<int64_t>(entries->size())) {
    entries->erase(entries->begin(), entries->end() - n);
  }
  std::reverse(entries->begin(), entries->end());
  return entries;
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
