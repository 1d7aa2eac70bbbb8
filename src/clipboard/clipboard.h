// Access to the system clipboard: one read gives everything the monitor
// needs to decide about the current content, writes hand content over to
// the clipboard so that it stays pasteable after the writer exits.
//
// The implementation is the X11 CLIPBOARD selection (NewSystemClipboard);
// tests bring in-memory ones of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace darv::clipboard {

// What one read of the clipboard found. At most one of image and text is
// set: the text is read only when there is no image.
struct Snapshot {
  // The clipboard has not changed since the last complete read, so nothing
  // was read; everything else is empty. Only ever set after a read that
  // completed (a read that timed out is never the base of "unchanged").
  bool unchanged = false;
  // The owner offers the password-manager hint: the content is a secret.
  bool secret = false;
  // The text is longer than ReadLimits::max_text; it was not kept.
  bool text_too_long = false;
  std::string image;  // PNG bytes
  std::string text;   // UTF-8 as the owner gave it (not validated)
};

struct ReadLimits {
  size_t max_text = 1 << 20;      // longer texts come back as text_too_long
  size_t max_image = 256u << 20;  // larger images read as no image
};

// One instance is used by one task at a time.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Connects to the clipboard. On failure every read is empty and every
  // write fails.
  [[nodiscard]] virtual base::Status Init() = 0;
  // Reads the clipboard: image (PNG) first, then text. Never blocks longer
  // than a bounded time; a read that times out, or is stopped, is empty.
  virtual Snapshot Read(const ReadLimits& limits, std::stop_token stop = {}) = 0;
  // Waits until `until` or until stopped. A clipboard that learns of a new
  // owner returns as soon as it does, so that content which is replaced
  // quickly is still read while its owner serves it. The default learns of
  // nothing and just waits.
  virtual void WaitForChange(std::chrono::steady_clock::time_point until, std::stop_token stop);
  // Puts the text (UTF-8) or the PNG image on the clipboard; true once the
  // clipboard holds it.
  [[nodiscard]] virtual bool WriteText(std::string_view text) = 0;
  [[nodiscard]] virtual bool WriteImage(std::string_view png) = 0;
};

// The X11 CLIPBOARD selection on the named display ($DISPLAY when empty).
// With skip_unchanged, a read reports "unchanged" without asking the owner
// when the server has announced no new owner since the last complete read.
// Writes fork a serving process: call them where no other thread uses Xlib.
std::unique_ptr<Clipboard> NewSystemClipboard(std::string display_name = "",
                                              bool skip_unchanged = true);

}  // namespace darv::clipboard
