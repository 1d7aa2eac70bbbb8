// config.json as the user wrote it: decoding must fail cleanly or give a
// record that the completion step accepts.
#include "config/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  darv::fuzz::QuietLog();
  auto cfg = darv::config::Decode(darv::fuzz::AsText(data, size));
  if (!cfg) {
    DARV_FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  darv::config::Sanitize(*cfg);
  DARV_FUZZ_CHECK(cfg->Clipboard.PollInterval >= 0);
  DARV_FUZZ_CHECK(cfg->Sync.MaxRetries >= 0);
  DARV_FUZZ_CHECK(cfg->Sync.RetryDelay >= 0);
  DARV_FUZZ_CHECK(cfg->Sync.OutboxMaxMB >= 0);
  DARV_FUZZ_CHECK(cfg->SSH.FilenamePrefixLength >= 0);
  return 0;
}
