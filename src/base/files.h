// Local file helpers with error texts in the "<op> <path>: <reason>" form.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace darv::base {

// Owns one file descriptor; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes the descriptor; returns close's errno (0 on success).
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

[[nodiscard]] Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);
// Reads the whole file; max_bytes bounds what is read (0 = no bound).
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes = 0);
// Creates (with mode) or truncates the file and writes data.
[[nodiscard]] Status WriteWholeFile(const std::string& path, std::string_view data, mode_t mode);
// Writes through a temporary file in the same folder, fsyncs and renames it
// over path, so readers see the old or the new content, never a mixture. A
// full disk or a failed write leaves path as it was.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// For a file that one writer replaces whole, often, and that nothing is lost
// with should a power cut take the last write back (a status snapshot): the
// new content goes into a spare file kept beside it (".NAME.spare", created
// with mode), which then trades names with it. Readers see the old or the
// new content, whole, as with WriteFileAtomic, but no file is created or
// freed per write (on some file systems that costs more than the write
// itself) and nothing is synced to disk. Where names cannot be traded (the
// file does not exist yet, a file system without RENAME_EXCHANGE) the spare
// is renamed over the file. A spare traded less than half a second ago
// (a reader that opened the file just before may still be reading it) is
// replaced by a new file rather than written over. A failed write leaves
// the file as it was and removes the spare.
[[nodiscard]] Status WriteFileSwapped(const std::string& path, std::string_view data, mode_t mode);

// The new content of a file, written under a hidden name beside it that no
// other file has (created exclusively, with a random part nobody can guess)
// and renamed over the file by Commit. Until Commit succeeds the file is
// untouched; a ReplacementFile that dies uncommitted deletes what it wrote.
class ReplacementFile {
 public:
  [[nodiscard]] static Result<ReplacementFile> Create(const std::string& path, mode_t mode);
  // As Create, but takes the file at spare over as the temporary file when
  // there is one (renamed to the temporary name, written from its start and
  // cut to what was written): its inode and blocks serve again. For files
  // that come and go often, where a file created and another deleted each
  // time cost the file system more than the writes.
  [[nodiscard]] static Result<ReplacementFile> Reuse(const std::string& spare,
                                                     const std::string& path, mode_t mode);
  ReplacementFile(ReplacementFile&& o) noexcept
      : path_(std::move(o.path_)),
        tmp_(std::move(o.tmp_)),
        fd_(std::move(o.fd_)),
        written_(o.written_),
        reused_(o.reused_),
        done_(o.done_) {
    o.done_ = true;
  }
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  [[nodiscard]] Status Write(std::string_view data);
  // fsync, close, rename over the file, fsync of the folder.
  [[nodiscard]] Status Commit();
  // The temporary name (for error texts and tests).
  const std::string& temp_path() const { return tmp_; }

 private:
  ReplacementFile(std::string path, std::string tmp, UniqueFd fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  std::string path_, tmp_;
  UniqueFd fd_;
  off_t written_ = 0;
  bool reused_ = false;  // an old file: what lies past written_ goes at Commit
  bool done_ = false;    // committed, or moved from
};
[[nodiscard]] Status WriteAllFd(int fd, std::string_view data);
// mkdir -p with the mode for every directory it creates.
[[nodiscard]] Status MakeDirs(const std::string& path, mode_t mode);
bool PathExists(const std::string& path);

// Reads lines split at "\n" (a "\r" before it is dropped) from a descriptor,
// refusing lines of max_line bytes or more. The descriptor is not owned.
class LineReader {
 public:
  static constexpr size_t kStartBuffer = 64 * 1024;
  LineReader(int fd, size_t max_line) : fd_(fd), max_(max_line) {}

  // The next line, std::nullopt at the end, or an error ("token too long"
  // for an over-long line, or the read error). The view stays valid until
  // the next call.
  [[nodiscard]] Result<std::optional<std::string_view>> Next();
  // Bytes read from the descriptor so far (may run ahead of the lines given).
  int64_t bytes_read() const { return bytes_read_; }

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first byte of buf_ not yet handed out
  size_t scan_ = 0;   // bytes of buf_ from start_ already searched for "\n"
  bool eof_ = false;
  int64_t bytes_read_ = 0;
};

}  // namespace darv::base
