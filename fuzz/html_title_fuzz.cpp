// A fetched web page: the title found in it is bounded and one line.
#include "fetcher/title.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string title = darv::fetcher::extractTitle(darv::fuzz::AsText(data, size));
  DARV_FUZZ_CHECK(title.size() <= 100);
  DARV_FUZZ_CHECK(title.find('\n') == std::string::npos);
  return 0;
}
