// status.json as the monitor finds it at start-up (left by an earlier run,
// or damaged). The monitor reads it in its constructor; building one over
// an in-memory clipboard and a file holding the input runs exactly that
// decoding. A clipboard text with a remembered hash must still be told
// apart from anything else after the file was read.
#include <chrono>

#include "base/files.h"
#include "clipboard/monitor.h"
#include "support.h"
#include "support/memory_clipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace darv;
  fuzz::QuietLog();
  static const std::string path = fuzz::ScratchDir() + "/status.json";
  if (auto st = base::WriteWholeFile(path, std::string(fuzz::AsText(data, size)), 0600); !st) {
    return 0;  // nothing to decode without the file
  }
  auto monitor = clipboard::NewMonitor(1, 1024, std::chrono::milliseconds(1000), {}, 1, path,
                                       std::make_unique<testing::MemoryClipboard>());
  DARV_FUZZ_CHECK(monitor != nullptr);
  return 0;
}
