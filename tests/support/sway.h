// A private sway compositor for one test program: headless, without a GPU,
// in a runtime directory of its own, stopped by PID when the object dies
// (the directory goes with it). sway refuses to run as root, so a root test
// starts it as the unprivileged user 65534; clients running as root still
// reach its socket. Stop() and Start() let a test take the compositor away
// under its clients and bring it back on the same socket.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::testing {

class Sway {
 public:
  // Starts the compositor and waits (bounded) until its socket is there;
  // throws std::runtime_error, with sway's own words, when it cannot start.
  Sway();
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  void Start();
  void Stop();

  // The socket's absolute path: what a client takes as WAYLAND_DISPLAY.
  const std::string& socket() const { return socket_; }
  // WAYLAND_DISPLAY and XDG_RUNTIME_DIR for a client program, and no X
  // display, so that it talks to this compositor only.
  std::map<std::string, std::optional<std::string>> ClientEnv() const;
  pid_t pid() const { return proc_.pid(); }

 private:
  TempDir dir_;              // config and log
  std::string runtime_dir_;  // owned by the user sway runs as
  std::string socket_;
  Process proc_;
};

}  // namespace darv::testing
