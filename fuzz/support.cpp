/*
 * Process-wide helpers: the log sink is replaced once, and the scratch directory is made on first
 * request and then shared by all later inputs.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"

namespace darv::fuzz {

void CheckFailed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, expr);
  // abort skips exit handlers, so RemoveScratch does not run after a failed check.
  std::abort();
}

void QuietLog() {
  static const bool once = [] {
    base::SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)once;
}

namespace {
std::string* scratch = nullptr;

void RemoveScratch() {
  std::error_code ec;
  if (scratch != nullptr) std::filesystem::remove_all(*scratch, ec);
}
}  // namespace

const std::string& ScratchDir() {
  if (scratch == nullptr) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "darv-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    // mkdtemp has replaced the X's in tmpl with the real name.
    scratch = new std::string(tmpl);
    std::atexit(RemoveScratch);
  }
  return *scratch;
}

}  // namespace darv::fuzz
