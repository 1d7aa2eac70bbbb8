// Whether recognition can run here, which languages it reads, and the
// process set up for it before the library is loaded.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/ranges.h>

#include "ocr/internal.h"
#include "ocr/ocr.h"

namespace darv::ocr {
namespace {

// Where the dynamic linker finds Debian's libraries (and those installed by
// hand). Looking for the files, rather than loading them, matters: once
// loaded, libtesseract stays for good (dlclose cannot unload a library with
// unique C++ symbols), and with it some 30 MB of its dependencies.
constexpr const char* kLibDirs[] = {"/usr/lib/x86_64-linux-gnu",
                                    "/lib/x86_64-linux-gnu",
                                    "/usr/lib/aarch64-linux-gnu",
                                    "/usr/lib64",
                                    "/usr/lib",
                                    "/usr/local/lib"};

bool LibraryFound(const char* name) {
  for (const char* dir : kLibDirs) {
    if (::access(fmt::format("{}/{}", dir, name).c_str(), R_OK) == 0) return true;
  }
  return false;
}

}  // namespace

Installed Probe(const std::string& data_dir) {
  Installed out;
  out.Library = LibraryFound(kTesseractLib) && LibraryFound(kLeptonicaLib);
  if (!out.Library) out.Problem = fmt::format("{} is not installed", kTesseractLib);
  if (DIR* d = ::opendir(data_dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      constexpr std::string_view kExt = ".traineddata";
      if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
      name.remove_suffix(kExt.size());
      if (name != "osd") out.Languages.emplace_back(name);
    }
    ::closedir(d);
  }
  std::sort(out.Languages.begin(), out.Languages.end());
  return out;
}

Choice Choose(const Installed& installed, std::optional<bool> enabled,
              const std::vector<std::string>& wanted) {
  Choice c;
  if (enabled == false) return c;
  if (!installed.Library) {
    c.Warning = fmt::format(
        "Text in images is not recognised: {} (install tesseract-ocr-eng, or set index.ocr to "
        "false)",
        installed.Problem);
    return c;
  }
  const std::vector<std::string> asked =
      wanted.empty() ? std::vector<std::string>{"eng", "chi_sim"} : wanted;
  std::vector<std::string> missing;
  for (const std::string& lang : asked) {
    if (std::find(installed.Languages.begin(), installed.Languages.end(), lang) !=
        installed.Languages.end()) {
      if (std::find(c.Languages.begin(), c.Languages.end(), lang) == c.Languages.end())
        c.Languages.push_back(lang);
    } else {
      missing.push_back(lang);
    }
  }
  if (c.Languages.empty()) {
    c.Warning = fmt::format("Text in images is not recognised: no Tesseract model for {} in {}",
                            fmt::join(asked, "+"), kDataDir);
  } else if (!missing.empty() && !wanted.empty()) {
    // By default Chinese is recognised only where it is installed.
    c.Warning = fmt::format("OCR language {} is not installed; recognising {}",
                            fmt::join(missing, ", "), fmt::join(c.Languages, "+"));
  }
  return c;
}

void PrepareProcess() {
  // libgomp reads its thread limit once, when it is loaded (with
  // Tesseract, later). One thread: the library's parallel loops otherwise
  // spin on every core for a few per cent less wall time.
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
}

}  // namespace darv::ocr
