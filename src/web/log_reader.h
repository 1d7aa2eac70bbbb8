// Reading the daemon's log: the newest lines for the log list, and the
// follower behind one event stream. parseLogLine (server.h) splits a line
// into its fields. Internal to the web package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace darv::web::detail {

inline constexpr size_t kMaxLogLine = 2 * 1024 * 1024;  // longest line of the log list

// Whether a log line passes the level filter: "" or "all" pass everything,
// any other level needs its "[LEVEL]" tag somewhere in the line.
bool LevelMatches(std::string_view line, std::string_view level);

// Lines of a log file, newest last: the last `limit` lines that pass the
// level filter, read backwards from the end in chunks of `chunk` bytes.
// Lines of max_line bytes or more are skipped.
[[nodiscard]] base::Result<std::vector<std::string>> ReadLogTail(int fd, std::string_view level,
                                                                 int64_t limit, size_t max_line,
                                                                 size_t chunk = 64 * 1024);

// One event stream's position in the log. Each Pass reads what was added
// since the previous one and returns the complete, non-empty lines; a line
// still being written waits for its line end. Not thread-safe.
class LogFollower {
 public:
  static constexpr int64_t kStartBack = 5120;
  static constexpr size_t kMaxLine = 64 * 1024;
  // Bounds one pass (and so one stream's write buffer); more waits for the next.
  static constexpr size_t kMaxPass = 1024 * 1024;

  explicit LogFollower(std::string path);
  std::vector<std::string> Pass();
  int64_t position() const { return pos_; }

 private:
  std::string path_;
  int64_t pos_ = 0;
  bool skipping_ = false;  // inside an over-long line: drop up to its end
};

}  // namespace darv::web::detail
