// A private X server (Xvfb) for one test program, on a display number that
// no other server uses, stopped by PID when the object dies.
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

  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return proc_.pid(); }

 private:
  Process proc_;
  std::string display_;
};

}  // namespace darv::testing
