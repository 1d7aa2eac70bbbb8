/*
 * Reads and writes whole files, replaces files so that readers see old or new content, and splits
 * a descriptor into lines. Descriptors are held by UniqueFd, so early returns close them. Both
 * ways of replacing write to a hidden file in the target's folder and then rename:
 * WriteFileSwapped keeps that file for the next write and skips syncing, while ReplacementFile
 * goes through Create or Reuse, Write and Commit, and deletes its temporary file if Commit does
 * not succeed.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/path.h"
#include "base/random.h"

namespace darv::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::reset(int fd) {
  int err = 0;
  // close is not retried on EINTR: Linux has already freed the number, and a second close could
  // hit a descriptor that another thread has just opened.
  if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
  fd_ = fd;
  return err;
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return UniqueFd(fd);
}

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string data;
  struct stat st {};
  // The size is only a hint for the reservation. Files under /proc report 0 and a file can grow,
  // so the loop reads until read returns 0.
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t want = static_cast<size_t>(st.st_size);
    if (max_bytes != 0 && want > max_bytes) want = max_bytes;
    data.reserve(want + 1);
  }
  char chunk[64 * 1024];
  for (;;) {
    size_t room = sizeof chunk;
    if (max_bytes != 0) {
      // Reaching the bound is no error; the result is simply cut there. With max_bytes 100000, a
      // full first read of 65536 leaves room for 34464.
      if (data.size() >= max_bytes) break;
      room = std::min(room, max_bytes - data.size());
    }
    ssize_t n = ::read(fd->get(), chunk, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The path is unknown here; callers take the number from this error and build a PathError
      // with it.
      return Fail(Error::FromErrno(errno, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return Fail(fd.error());
  if (auto st = WriteAllFd(fd->get(), data); !st) {
    return Fail(PathError("write", path, st.error().sys_errno()));
  }
  // Some file systems report a failed write only at close.
  if (int err = fd->reset(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto file = ReplacementFile::Create(path, mode);
  if (!file) return Fail(file.error());
  if (auto st = file->Write(data); !st) return st;
  return file->Commit();
}

namespace {

// A reader that opened the file just before the last trade may still be
// reading what is now the spare: a spare that recent is not written over
// but replaced by a new file.
constexpr int64_t kSpareRestNanos = 500'000'000;

// Judges by the change time, which a rename updates. When the age cannot be told, the answer is
// true, so the caller takes a new file.
bool JustTraded(int fd) {
  struct stat st {};
  timespec now{};
  if (::fstat(fd, &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
  const int64_t age = (int64_t{now.tv_sec} - st.st_ctim.tv_sec) * 1'000'000'000 +
                      (now.tv_nsec - st.st_ctim.tv_nsec);
  // A spare that the open has just created is new but empty, and is fit to use.
  return st.st_size > 0 && age < kSpareRestNanos;
}

}  // namespace

Status WriteFileSwapped(const std::string& path, std::string_view data, mode_t mode) {
  const std::string spare = JoinPath({DirPath(path), fmt::format(".{}.spare", BasePath(path))});
  // There is no O_TRUNC, since JustTraded needs the old size and the old blocks are to be used
  // again. A symbolic link under the spare name makes the open fail.
  auto fd = OpenFile(spare, O_WRONLY | O_CREAT | O_NOFOLLOW, mode);
  if (fd && JustTraded(fd->get())) {
    fd->reset();
    ::unlink(spare.c_str());
    // The unlink took away only the name; a reader that has the old file open keeps its content.
    fd = OpenFile(spare, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  }
  if (!fd) return Fail(fd.error());
  // Written from its start and cut to the new length: nothing of its
  // blocks is freed unless the content shrank past one.
  Status st = WriteAllFd(fd->get(), data);
  int err = st ? 0 : st.error().sys_errno();
  if (err == 0 && ::ftruncate(fd->get(), static_cast<off_t>(data.size())) != 0) err = errno;
  // The descriptor is closed in every case, but the first error is the one reported.
  if (int closed = fd->reset(); err == 0) err = closed;
  if (err != 0) {
    ::unlink(spare.c_str());
    return Fail(PathError("write", spare, err));
  }
  // After the trade the old content lies under the spare name, ready to be written over next time.
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (::rename(spare.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(spare.c_str());
    return Fail(PathError("rename", spare, err));
  }
  return {};
}

namespace {

// A hidden name beside the target: directory listings skip it, and the
// rename stays within one file system.
std::string TempNameFor(const std::string& path) {
  std::string rnd = NewUUIDv4();
  rnd.erase(std::remove(rnd.begin(), rnd.end(), '-'), rnd.end());
  // For "/a/x.json" this gives "/a/.x.json.tmp-" and 16 hex digits.
  return JoinPath({DirPath(path),
                   fmt::format(".{}.tmp-{}", BasePath(path), std::string_view(rnd).substr(0, 16))});
}

}  // namespace

Result<ReplacementFile> ReplacementFile::Create(const std::string& path, mode_t mode) {
  std::string tmp = TempNameFor(path);
  auto fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return Fail(fd.error());
  return ReplacementFile(path, std::move(tmp), std::move(*fd));
}

Result<ReplacementFile> ReplacementFile::Reuse(const std::string& spare, const std::string& path,
                                               mode_t mode) {
  // Renamed first: of writers that race for one spare, one gets it.
  std::string tmp = TempNameFor(path);
  // Usually this fails because there is no spare yet. The mode matters only for the fallback to
  // Create; a file taken over keeps its permissions.
  if (::rename(spare.c_str(), tmp.c_str()) != 0) return Create(path, mode);
  auto fd = OpenFile(tmp, O_WRONLY | O_NOFOLLOW);
  struct stat st {};
  // Anything but a regular file is removed under its temporary name, and a new file is made.
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ::unlink(tmp.c_str());
    return Create(path, mode);
  }
  ReplacementFile file(path, std::move(tmp), std::move(*fd));
  file.reused_ = true;
  return file;
}

ReplacementFile::~ReplacementFile() {
  // Also true for a moved-from object, which must not delete the file its successor is writing.
  if (done_) return;
  fd_.reset();
  ::unlink(tmp_.c_str());
}

Status ReplacementFile::Write(std::string_view data) {
  if (auto st = WriteAllFd(fd_.get(), data); !st) {
    return Fail(PathError("write", tmp_, st.error().sys_errno()));
  }
  // Commit cuts a reused file to this length, so every byte has to go through Write.
  written_ += static_cast<off_t>(data.size());
  return {};
}

Status ReplacementFile::Commit() {
  // What an old file held past the new content.
  if (reused_ && ::ftruncate(fd_.get(), written_) != 0) {
    return Fail(PathError("truncate", tmp_, errno));
  }
  // The rename must not publish a file whose content is still in flight.
  if (::fsync(fd_.get()) != 0) return Fail(PathError("fsync", tmp_, errno));
  // A failure up to and including the rename leaves done_ false, and the destructor then deletes
  // the temporary file.
  if (int err = fd_.reset(); err != 0) return Fail(PathError("close", tmp_, err));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Fail(PathError("rename", tmp_, errno));
  done_ = true;
  // Make the rename itself durable.
  if (auto dir = OpenFile(DirPath(path_), O_RDONLY | O_DIRECTORY); dir) ::fsync(dir->get());
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirPath(path);
  // Parents come first: with only "/a" present, "/a/b/c" makes "/a/b" and then "/a/b/c". The three
  // tests end the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may have made the directory since the stat.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", path, errno));
  }
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // False also when stat fails for another reason, such as a link whose target is gone.
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::optional<std::string_view>> LineReader::Next() {
  for (;;) {
    // Starts after the bytes searched by earlier passes, so a long line that arrives in pieces is
    // not searched again from its start.
    size_t nl = buf_.find('\n', start_ + scan_);
    if (nl != std::string::npos) {
      size_t len = nl - start_;
      // The limit counts a "\r" but not the "\n": with max_ 10, nine bytes pass and ten fail.
      // start_ stays put, so a further call fails again.
      if (len >= max_) return Fail("line too long");
      std::string_view line(buf_.data() + start_, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = nl + 1;
      scan_ = 0;
      return line;
    }
    scan_ = buf_.size() - start_;
    if (scan_ >= max_) return Fail("line too long");
    if (eof_) {
      // Input that ends in "\n" gives no extra empty line; a last line without one is still
      // returned below.
      if (scan_ == 0) return std::optional<std::string_view>();
      std::string_view line(buf_.data() + start_, scan_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = buf_.size();
      scan_ = 0;
      return line;
    }
    // Drop what was handed out, then read more.
    if (start_ > 0) {
      // This moves the buffer's bytes, which is why an earlier view ends with the next call.
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t want = std::max(kStartBuffer, buf_.size());
    // Keeps the buffer within max_ + 1 bytes. With max_ 100000 and 65536 bytes held, want drops
    // from 65536 to 34465.
    want = std::min(want, max_ + 1 - std::min(max_, buf_.size()));
    if (want == 0) want = 1;
    size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      // Takes back the unread space, which would otherwise pass for data on the next call.
      buf_.resize(old);
      return Fail(Error::FromErrno(err, "read: " + ErrnoText(err)));
    }
    buf_.resize(old + static_cast<size_t>(n));
    bytes_read_ += n;
    if (n == 0) eof_ = true;
  }
}

}  // namespace darv::base
