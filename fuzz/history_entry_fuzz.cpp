// One line of history.jsonl. A line that decodes must survive the store's
// own encoding unchanged, and that encoding must stay one line.
#include "history/store.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using darv::history::DecodeEntry;
  using darv::history::EncodeEntry;
  auto e = DecodeEntry(darv::fuzz::AsText(data, size));
  if (!e) return 0;
  const std::string line = EncodeEntry(*e);
  DARV_FUZZ_CHECK(line.find('\n') == std::string::npos);
  DARV_FUZZ_CHECK(line.find('\r') == std::string::npos);
  auto again = DecodeEntry(line);
  DARV_FUZZ_CHECK(again.has_value());
  DARV_FUZZ_CHECK(again->ID == e->ID);
  DARV_FUZZ_CHECK(again->Content == e->Content);
  DARV_FUZZ_CHECK(again->Type == e->Type);
  DARV_FUZZ_CHECK(again->NASPath == e->NASPath);
  DARV_FUZZ_CHECK(again->Timestamp == e->Timestamp);
  return 0;
}
