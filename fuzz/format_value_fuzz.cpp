// The IMA service's answer: any JSON document it sends is rendered as one
// line of text for the log.
#include "base/json.h"
#include "publisher/derive.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = darv::base::ParseJson(darv::fuzz::AsText(data, size));
  if (!doc) return 0;
  const std::string text = darv::publisher::FormatValue(*doc);
  (void)text;
  return 0;
}
