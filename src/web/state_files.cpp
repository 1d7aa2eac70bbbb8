// The values the console reads from the daemon's state files for the
// status answer.
#include "web/state_files.h"

#include <fcntl.h>

#include <ctime>

#include "base/files.h"
#include "outbox/outbox.h"
#include "web/server.h"

namespace darv::web {

namespace detail {

int64_t WallSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

std::optional<int64_t> StatCache::Get(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto same = [&](const struct stat& a) {
    return a.st_dev == st.st_dev && a.st_ino == st.st_ino && a.st_size == st.st_size &&
           a.st_mtim.tv_sec == st.st_mtim.tv_sec && a.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == st.st_ctim.tv_sec && a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    std::lock_guard lock(mu_);
    if (valid_ && path_ == path && same(st_)) return value_;
  }
  std::optional<int64_t> value = load_(path);
  // A change within the clock's granularity would go unseen: keep only
  // values of files that have not changed in the last two seconds.
  const int64_t now = now_();
  bool settled = now - st.st_mtim.tv_sec >= 2 && now - st.st_ctim.tv_sec >= 2;
  std::lock_guard lock(mu_);
  valid_ = settled;
  path_ = path;
  st_ = st;
  value_ = value;
  return value;
}

std::optional<int64_t> CountLines(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  base::LineReader reader(fd->get(), 64 * 1024 + 1);
  int64_t n = 0;
  while (true) {
    auto line = reader.Next();
    if (!line || !*line) break;
    ++n;
  }
  return n;
}

std::optional<int64_t> RecordedPid(const std::string& path) {
  auto pid = config::ReadPidFile(path);
  return pid ? *pid : std::nullopt;
}

std::optional<int64_t> QueuedItems(const std::string& dir) {
  return static_cast<int64_t>(outbox::Count(dir));
}

}  // namespace detail
}  // namespace darv::web
