// One line of darv.log as the log viewer splits it.
#include "support.h"
#include "web/server.h"

// The parser has no way to refuse a line, so every property below must hold for empty and binary
// input too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = darv::fuzz::AsText(data, size);
  const auto fields = darv::web::parseLogLine(line);
  auto raw = fields.find("raw");
  DARV_FUZZ_CHECK(raw != fields.end());
  DARV_FUZZ_CHECK(raw->second == line);
  for (const auto& [key, value] : fields) {
    DARV_FUZZ_CHECK(key == "raw" || key == "time" || key == "message" || key == "level");
    // Values may be cut out of the line but never grow beyond it.
    DARV_FUZZ_CHECK(value.size() <= line.size());
  }
  return 0;
}
