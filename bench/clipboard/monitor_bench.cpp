// Runs a clipboard monitor on $DISPLAY, as the daemon does, until SIGTERM or
// SIGINT, taking every item off the channel. Prints nothing: the caller
// measures the process (CPU time, RSS) from outside.
//
//   clipboard_monitor_bench STATUS_PATH [--no-skip]
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/log.h"
#include "clipboard/monitor.h"

int main(int argc, char** argv) {
  using namespace darv;
  if (argc < 2) return 2;
  bool skip = !(argc > 2 && std::strcmp(argv[2], "--no-skip") == 0);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // every thread inherits the mask

  base::SetLogSink([](std::string_view) {});
  const char* display = std::getenv("DISPLAY");
  clipboard::Monitor m(0, 0, std::chrono::milliseconds(0), {}, 0, argv[1],
                       clipboard::NewX11Clipboard(display != nullptr ? display : "", skip));
  base::TaskGroup tasks;
  m.Start(tasks);
  std::jthread consumer([&](std::stop_token stop) {
    while (m.Items().Receive(stop)) {
    }
  });
  int sig = 0;
  sigwait(&sigs, &sig);
  m.Stop();
  m.Items().Close();
  return 0;
}
