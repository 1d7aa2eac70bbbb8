#include "support/xvfb.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace darv::testing {

bool Xvfb::StartOn(int n) {
  using namespace std::chrono_literals;
  const std::string display = fmt::format(":{}", n);
  const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
  const std::string lock = fmt::format("/tmp/.X{}-lock", n);
  if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0) return false;
  ProcessOptions opts;
  // -noreset: by default the server resets when its last client leaves,
  // and a client that connects during the reset (the next test's first) is
  // turned away.
  opts.argv = {"/usr/bin/Xvfb", display,   "-noreset", "-nolisten",
               "tcp",           "-screen", "0",        "640x480x24"};
  Process p(std::move(opts));
  // Another program may have started a server on the same number a moment
  // ago: the lock file names the process that got the display.
  auto ours = [&] {
    std::string owner = ReadFileOrEmpty(lock);
    return ::access(socket.c_str(), F_OK) == 0 && !owner.empty() &&
           std::atol(owner.c_str()) == static_cast<long>(p.pid());
  };
  bool up = WaitFor([&] { return ours() || !p.running(); }, 10s);
  if (!up || !p.running() || !ours()) return false;
  proc_ = std::move(p);
  display_ = display;
  return true;
}

Xvfb::Xvfb() {
  // Spread the first guess by PID so that test programs started together
  // rarely try the same number; a clash only costs another try.
  int first = 100 + static_cast<int>(::getpid() % 700);
  for (int i = 0; i < 40; ++i) {
    if (StartOn(first + i)) return;
  }
  throw std::runtime_error("could not start Xvfb on any free display");
}

void Xvfb::Stop() { proc_.Stop(); }

void Xvfb::Start() {
  if (!StartOn(std::atoi(display_.c_str() + 1))) {
    throw std::runtime_error("could not start Xvfb again on " + display_);
  }
}

}  // namespace darv::testing
