// What "darv reindex" shares between its two passes: the texts'
// (reindex.cpp) and the images' (reindex_images.cpp).
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "index/index.h"
#include "ocr/ocr.h"
#include "ssh/client.h"

namespace darv::app {

// Files done of all, the rate and the time left, redrawn in place on a
// terminal at most five times a second.
class Progress {
 public:
  Progress(size_t total, bool shown, const char* unit = "files")
      : total_(total), shown_(shown && total > 0), unit_(unit) {}
  void Add(size_t n) {
    done_ += n;
    auto now = std::chrono::steady_clock::now();
    if (!shown_ || (now - drawn_ < std::chrono::milliseconds(200) && done_ < total_)) return;
    drawn_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? static_cast<double>(done_) / secs : 0;
    std::string left = "";
    if (rate > 0) {
      auto s = static_cast<long long>(static_cast<double>(total_ - done_) / rate);
      left = s >= 60 ? fmt::format("{}m{:02}s left", s / 60, s % 60) : fmt::format("{}s left", s);
    }
    std::fprintf(stderr, "\r\033[K  %zu/%zu %s  %.*f %s/s  %s", done_, total_, unit_,
                 rate < 10 ? 1 : 0, rate, unit_, left.c_str());
    std::fflush(stderr);
  }
  void End() {
    if (shown_ && done_ > 0) std::fputs("\n", stderr);
  }
  size_t done() const { return done_; }

 private:
  const size_t total_;
  const bool shown_;
  const char* unit_;
  size_t done_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_{};
};

// What the text recognition did.
struct Recognition {
  size_t recognised = 0, cached = 0, unreadable = 0, left = 0;
  std::string failure;
};

// Recognises the text of the index's images that have none, newest first,
// until interrupted is set.
Recognition RecogniseImages(index::Index& idx, ssh::Client& client, ocr::Engine& engine,
                            const volatile std::sig_atomic_t& interrupted);

}  // namespace darv::app
