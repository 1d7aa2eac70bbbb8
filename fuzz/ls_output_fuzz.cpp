// Output of "ls -la --time-style=long-iso" as the archive host sends it.
#include "ssh/internal.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out = darv::fuzz::AsText(data, size);
  const auto entries = darv::ssh::parseLsOutput(out);
  for (const auto& e : entries) {
    DARV_FUZZ_CHECK(!e.Name.empty());
    DARV_FUZZ_CHECK(e.Name != "." && e.Name != "..");
    DARV_FUZZ_CHECK(e.Name.find('\n') == std::string::npos);
  }
  return 0;
}
