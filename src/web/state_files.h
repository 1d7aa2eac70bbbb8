// The state-directory files behind the status answer, read through caches
// so that a status request costs one stat per file while nothing changes.
// Internal to the web package.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace darv::web::detail {

// The wall clock in whole seconds since the epoch, the scale on which the
// cache compares it with a file's times. Called from any thread.
using WallClock = std::function<int64_t()>;
int64_t WallSeconds();

// A value computed from a file (or folder), kept while the path's identity,
// size, modification and change times stay the same, and only once those
// times are two seconds old by `now`. Thread-safe.
class StatCache {
 public:
  using Loader = std::optional<int64_t> (*)(const std::string& path);
  explicit StatCache(Loader load, WallClock now = WallSeconds)
      : load_(load), now_(std::move(now)) {}
  // nullopt when the path does not exist or the loader fails.
  std::optional<int64_t> Get(const std::string& path);

 private:
  const Loader load_;
  const WallClock now_;
  std::mutex mu_;  // guards the fields below
  bool valid_ = false;
  std::string path_;
  struct stat st_ {};
  std::optional<int64_t> value_;
};

// Lines of the history file as the status counts them: up to the first
// line longer than 64 KiB; nullopt when it cannot be opened.
std::optional<int64_t> CountLines(const std::string& path);
// The number in the PID file as config::ReadPidFile reads it, whatever its
// sign; nullopt when the file cannot be read or holds no number.
std::optional<int64_t> RecordedPid(const std::string& path);
// The items waiting in the outbox folder, as outbox::Count finds them.
std::optional<int64_t> QueuedItems(const std::string& dir);

}  // namespace darv::web::detail
