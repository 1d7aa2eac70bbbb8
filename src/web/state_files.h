// The state-directory files behind the status and history answers, read
// through caches so that a request costs one stat per file while nothing
// changes. Internal to the web package.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/pause.h"

namespace darv::web::detail {

// The wall clock in whole seconds since the epoch, the scale on which the
// cache compares it with a file's times. Called from any thread.
using WallClock = std::function<int64_t()>;
int64_t WallSeconds();

// Whether two stats show the same file unchanged: device, inode, size,
// modification and change times.
bool SameFile(const struct stat& a, const struct stat& b);
// Whether both of the file's times are at least two seconds before now.
bool Settled(const struct stat& st, int64_t now);

// A value computed from a file (or folder), kept while the path's identity,
// size, modification and change times stay the same, and only once those
// times are two seconds old by `now`. Thread-safe. T is copied out on every
// hit: a large value belongs behind a shared_ptr.
template <class T>
class StatCache {
 public:
  using Loader = std::function<std::optional<T>(const std::string& path)>;
  explicit StatCache(Loader load, WallClock now = WallSeconds)
      : load_(std::move(load)), now_(std::move(now)) {}
  // The kept value while it is valid for the path, without loading;
  // nullopt when none is (or the kept value is nullopt).
  std::optional<T> GetIfKept(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::lock_guard lock(mu_);
    if (valid_ && path_ == path && SameFile(st_, st)) return value_;
    return std::nullopt;
  }
  // nullopt when the path does not exist or the loader fails.
  std::optional<T> Get(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      if (valid_ && path_ == path && SameFile(st_, st)) return value_;
    }
    std::optional<T> value = load_(path);
    // A change within the clock's granularity would go unseen: keep only
    // values of files that have not changed in the last two seconds.
    const bool settled = Settled(st, now_());
    std::lock_guard lock(mu_);
    valid_ = settled;
    path_ = path;
    st_ = st;
    value_ = value;
    return value;
  }

 private:
  const Loader load_;
  const WallClock now_;
  std::mutex mu_;  // guards the fields below
  bool valid_ = false;
  std::string path_;
  struct stat st_ {};
  std::optional<T> value_;
};

// Lines of the history file as the status counts them: up to the first
// line longer than 64 KiB; nullopt when it cannot be opened.
std::optional<int64_t> CountLines(const std::string& path);
// The number in the PID file as config::ReadPidFile reads it, whatever its
// sign; nullopt when the file cannot be read or holds no number.
std::optional<int64_t> RecordedPid(const std::string& path);
// The pause the file holds (config/pause.h); nullopt without one.
std::optional<config::Pause> PauseOf(const std::string& path);

// The items waiting in the outbox folder, as outbox::Count finds them.
std::optional<int64_t> QueuedItems(const std::string& dir);

// The history file as the history answer is made from it: every entry,
// newest first, each with its type and its JSON object as the answer
// writes it; or the history store's error.
struct HistoryView {
  struct Item {
    std::string type;
    std::string json;
  };
  std::vector<Item> items;
  std::optional<std::string> error;
};
// Never nullopt: a history that cannot be read gives a view with its error.
std::optional<std::shared_ptr<const HistoryView>> LoadHistory(const std::string& path);

}  // namespace darv::web::detail
