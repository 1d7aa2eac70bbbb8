// The daemon's view of the clipboard's pause (config/pause.h): asked by the
// monitor before every read and by a task of the run once per poll
// interval, so that a pause set or lifted by another process, or one that
// runs out, is noticed within one interval, and one "[INFO] " line marks
// each start and end. Not part of the package's interface (daemon.h).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "config/pause.h"

namespace darv::app {

// Thread-safe.
class PauseWatch {
 public:
  explicit PauseWatch(std::string path) : path_(std::move(path)) {}

  // Whether capture is paused now. Reads the file only when it changed
  // (its inode, size or modification time), so that a call costs one stat.
  bool Paused();

 private:
  const std::string path_;
  std::mutex mu_;      // guards everything below
  bool seen_ = false;  // the file has been looked at once
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{};
  std::optional<config::Pause> pause_;  // what the file held
  bool paused_ = false;                 // as last reported
};

}  // namespace darv::app
