#include "support/test_compositor.h"

#include <chrono>
#include <stdexcept>

namespace darv::testing {

TestCompositor::TestCompositor(TestCompositorOptions opts)
    : opts_(opts), socket_(dir_.file("wayland-0")) {
  Start();
}

void TestCompositor::Start() {
  std::vector<std::string> argv{BuildDir() + "/tests/clipboard/clipboard_test_compositor", socket_};
  if (opts_.ext) argv.emplace_back("--ext");
  if (opts_.wlr_global) argv.emplace_back("--wlr-global");
  Process p(ProcessOptions{.argv = std::move(argv), .stderr_path = dir_.file("log")});
  if (!WaitFor([&] { return SocketAccepts(socket_) || !p.running(); }, std::chrono::seconds(10)) ||
      !p.running()) {
    throw std::runtime_error("the test compositor did not start: " +
                             ReadFileOrEmpty(dir_.file("log")));
  }
  proc_ = std::move(p);
}

}  // namespace darv::testing
