// The reduced compositor of tests/clipboard (clipboard_test_compositor) for
// one test: a seat and, when asked, ext-data-control-v1, on a socket in a
// folder of its own; stopped by PID when the object dies.
#pragma once

#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::testing {

struct TestCompositorOptions {
  bool ext = false;         // offer ext-data-control-v1
  bool wlr_global = false;  // announce (only) a wlroots data-control manager
};

class TestCompositor {
 public:
  // Starts it and waits (bounded) until it accepts clients; throws
  // std::runtime_error when it does not.
  explicit TestCompositor(TestCompositorOptions opts);
  TestCompositor(const TestCompositor&) = delete;
  TestCompositor& operator=(const TestCompositor&) = delete;

  void Start();
  void Stop() { proc_.Stop(); }
  // The socket's absolute path, as WAYLAND_DISPLAY takes it.
  const std::string& socket() const { return socket_; }

 private:
  TestCompositorOptions opts_;
  TempDir dir_;
  std::string socket_;
  Process proc_;
};

}  // namespace darv::testing
