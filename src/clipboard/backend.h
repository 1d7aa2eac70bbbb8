// What the package's clipboard backends share beside the Clipboard
// interface: the time a read may take, the MIME names of the formats, and
// the detached process that keeps written content pasteable after the
// writer exits. Nothing here depends on the windowing system.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "base/files.h"

namespace darv::clipboard {

// How long an owner that told what it offers may take for one answer: the
// data (applications often encode an image only when asked), or one chunk.
inline constexpr std::chrono::milliseconds kDataTimeout{5000};
// How long one whole read may take, however steadily the owner answers.
inline constexpr std::chrono::seconds kReadTimeout{60};

// The formats by their MIME names, as owners offer them.
inline constexpr char kMimePng[] = "image/png";
inline constexpr char kMimeTextUtf8[] = "text/plain;charset=utf-8";
// Offered beside a secret by password managers.
inline constexpr char kMimeSecretHint[] = "x-kde-passwordManagerHint";

// An eventfd that a stop request writes to: a poll that includes it ends at
// once on stop, so that waits need no periodic wake-ups of their own.
class StopWake {
 public:
  struct Poke {
    int fd;
    void operator()() const;
  };

  // Makes the eventfd on first use; false when none can be made (the
  // caller then waits without it).
  bool ready();
  int fd() const { return fd_.get(); }
  // Writes fd() when stop is requested, for as long as the result lives.
  std::stop_callback<Poke> arm(const std::stop_token& stop) {
    return std::stop_callback<Poke>(stop, Poke{fd_.get()});
  }
  // After a poll that found fd() readable: a wake left over from an earlier
  // wait's stop is cleared, so that it wakes no one.
  void clear(const std::stop_token& stop);

 private:
  base::UniqueFd fd_;
};

// The serving process's end of the pipe to the writer.
class ServeReport {
 public:
  explicit ServeReport(int fd) : fd_(fd) {}
  // Tells the writer whether this process now serves the clipboard, and
  // closes the pipe: only the first call counts.
  void send(bool serving);

 private:
  base::UniqueFd fd_;
};

// Starts a process that runs serve and exits with what it returns. The
// process leaves the writer's session, descriptors, signal dispositions and
// working directory behind, and is orphaned so that init reaps it: the
// writer neither waits for it nor leaves a zombie, and it neither holds the
// writer's output pipes open nor dies with the writer's terminal. serve
// calls report.send once it owns the clipboard or knows that it cannot.
//
// True once serve has reported success (within a bounded wait). Forks: call
// it where no other thread holds a lock that serve needs (such as Xlib's).
[[nodiscard]] bool startServingProcess(const std::function<int(ServeReport& report)>& serve);

}  // namespace darv::clipboard
