// A queued outbox file as found on disk (possibly cut short or damaged). An
// item that decodes must encode back to a file that decodes to the same
// item, since the daemon may rewrite it.
#include "darv/outbox.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using darv::app::DecodeOutboxItem;
  using darv::app::EncodeOutboxItem;
  auto item = DecodeOutboxItem(darv::fuzz::AsText(data, size));
  if (!item) return 0;
  DARV_FUZZ_CHECK(item->type == "text" || item->type == "image");
  DARV_FUZZ_CHECK(item->source == "clipboard" || item->source == "relay");
  auto again = DecodeOutboxItem(EncodeOutboxItem(*item));
  DARV_FUZZ_CHECK(again.has_value());
  DARV_FUZZ_CHECK(again->type == item->type);
  DARV_FUZZ_CHECK(again->source == item->source);
  DARV_FUZZ_CHECK(again->timestamp == item->timestamp);
  DARV_FUZZ_CHECK(again->content == item->content);
  return 0;
}
