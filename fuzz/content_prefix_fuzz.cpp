// The file-name prefix made from a clipboard text. It becomes part of a
// remote path and of a shell command, so whatever the text holds, the
// prefix is one safe path segment: no separators, quotes or control bytes.
#include <cstring>

#include "base/utf8.h"
#include "ssh/internal.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the length in code points (0 stands for the default).
  const int64_t n = static_cast<int64_t>(data[0] % 64) - 2;
  const std::string_view text = darv::fuzz::AsText(data + 1, size - 1);
  const std::string prefix = darv::ssh::extractContentPrefix(text, n);
  DARV_FUZZ_CHECK(!prefix.empty());
  DARV_FUZZ_CHECK(darv::base::ValidUTF8(prefix));
  DARV_FUZZ_CHECK(prefix != "." && prefix != "..");
  for (unsigned char c : prefix) {
    DARV_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    DARV_FUZZ_CHECK(std::strchr("/\\'\"`$;&|<>*?~ !#()[]{}", c) == nullptr);
  }
  const size_t limit = n > 0 ? static_cast<size_t>(n) : 20;
  DARV_FUZZ_CHECK(prefix == "untitled" || darv::base::RuneCount(prefix) <= limit);
  return 0;
}
