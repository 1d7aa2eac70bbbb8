// The test-side clipboard owner as a program, for scripts:
//   clipboard_test_owner TARGET FILE [TARGET FILE ...]
// owns the CLIPBOARD of $DISPLAY, offering each target with its file's
// bytes, until SIGTERM or SIGINT (or another owner takes the selection).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "support/x_owner.h"

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: DISPLAY=:N %s TARGET FILE [TARGET FILE ...]\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> targets;
  for (int i = 1; i + 1 < argc; i += 2) {
    auto data = darv::base::ReadWholeFile(argv[i + 1]);
    if (!data) {
      std::fprintf(stderr, "%s\n", data.error().message().c_str());
      return 1;
    }
    targets.emplace_back(argv[i], std::move(*data));
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  darv::testing::XOwner owner(display, std::move(targets));
  int sig = 0;
  sigwait(&sigs, &sig);
  return 0;
}
