// Shared pieces of the fuzz targets: a check that turns a broken property
// into a crash the fuzzer records, a quiet logger, and a private scratch
// directory for targets whose parser reads a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace darv::fuzz {

// Prints the failed property with the input's size and aborts.
[[noreturn]] void CheckFailed(const char* expr, const char* file, int line);

#define DARV_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::darv::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

// Drops every log line (parsers log warnings; printing them would slow the
// run to a crawl). Idempotent.
void QuietLog();

// A directory private to this process, made on first use and removed with
// its files at exit.
const std::string& ScratchDir();

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace darv::fuzz
