// A private X server (Xvfb) for one test program, on a display number that
// no other server uses, stopped by PID when the object dies. Stop() and
// Start() let a test take the server away under its clients and bring it
// back on the same display.
#pragma once

#include <string>

#include "support/process.h"

namespace darv::testing {

class Xvfb {
 public:
  // Starts the server and waits (bounded) until it accepts connections;
  // throws std::runtime_error when no server could be started.
  Xvfb();
  ~Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  void Stop();
  // Starts the server again on the same display; throws when it cannot.
  void Start();

  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return proc_.pid(); }

 private:
  // Starts a server on display n; true once it serves that display.
  bool StartOn(int n);

  Process proc_;
  std::string display_;
};

}  // namespace darv::testing
