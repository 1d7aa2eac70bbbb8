// A queued outbox file as found on disk (possibly cut short or damaged). An
// item that decodes must encode back to a file that decodes to the same
// item, since the daemon may rewrite it.
#include "outbox/outbox.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using darv::outbox::Decode;
  using darv::outbox::Encode;
  auto item = Decode(darv::fuzz::AsText(data, size));
  if (!item) return 0;
  auto again = Decode(Encode(*item));
  DARV_FUZZ_CHECK(again.has_value());
  DARV_FUZZ_CHECK(again->kind == item->kind);
  DARV_FUZZ_CHECK(again->source == item->source);
  DARV_FUZZ_CHECK(again->timestamp == item->timestamp);
  DARV_FUZZ_CHECK(again->content == item->content);
  return 0;
}
