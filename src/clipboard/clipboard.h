// Access to the system clipboard: one read gives everything the monitor
// needs to decide about the current content, writes hand content over to
// the clipboard so that it stays pasteable after the writer exits.
//
// Two implementations: the X11 CLIPBOARD selection (NewX11Clipboard) and a
// Wayland compositor's selection through its data-control protocol
// (NewWaylandClipboard); ChooseClipboard picks one for the session. Tests
// bring in-memory ones of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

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
  // For a secret whose content was not read: tells this secret from the
  // next one (which offer it came in), so that each is reported once.
  std::string secret_id;
  // The owner is an application the user excluded (Clipboard::ExcludeApps):
  // the name it matched; nothing was read. excluded_id tells this owner's
  // content from the next one's, so that each is reported once.
  std::string excluded_app;
  std::string excluded_id;
  std::string image;  // PNG bytes
  std::string text;   // UTF-8 as the owner gave it (not validated)
};

struct ReadLimits {
  size_t max_text = 1 << 20;      // longer texts come back as text_too_long
  size_t max_image = 256u << 20;  // larger images read as no image
};

// How a monitor paces its reads of a clipboard.
enum class Pacing {
  // A read on every poll beat. A change that WaitForChange learns of brings
  // the next read forward, so that content replaced quickly is still read.
  kBeat,
  // A read only after WaitForChange has reported a change, and at most one
  // per poll interval: an idle clipboard costs no wake-ups at all, and a
  // burst of changes is read once, at its latest content.
  kChanges,
};

// One instance is used by one task at a time.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Connects to the clipboard; once the connection is lost (see Health),
  // connects anew. On failure every read is empty and every write fails.
  [[nodiscard]] virtual base::Status Init() = 0;
  // Fails once the connection that Init made is lost (the display server or
  // the compositor went away), saying what was lost; reads are then empty
  // and writes fail until Init succeeds again. Not a failed Init.
  [[nodiscard]] virtual base::Status Health() const { return {}; }
  virtual Pacing pacing() const { return Pacing::kBeat; }
  // Reads the clipboard: image (PNG) first, then text. Never blocks longer
  // than a bounded time; a read that times out, or is stopped, is empty.
  virtual Snapshot Read(const ReadLimits& limits, std::stop_token stop = {}) = 0;
  // Waits until `until` or until stopped. A clipboard that learns of a new
  // owner returns as soon as it does, so that content which is replaced
  // quickly is still read while its owner serves it; one whose connection is
  // lost returns at once. A clipboard paced by kChanges also returns when its
  // last read was incomplete and is worth repeating, and is waited on with
  // `until` at time_point::max(). The default learns of nothing and just
  // waits.
  virtual void WaitForChange(std::chrono::steady_clock::time_point until, std::stop_token stop);
  // Applications whose content is not read: names matched, without regard
  // to letter case, against the selection owner's WM_CLASS instance and
  // class and, when the owner gives its _NET_WM_PID, that process's name.
  // Only X11 can tell the owner; the default (Wayland's data-control
  // protocols say nothing of it) ignores the names. Call before reading.
  virtual void ExcludeApps(std::vector<std::string> names) { (void)names; }
  // Puts the text (UTF-8) or the PNG image on the clipboard; true once the
  // clipboard holds it.
  [[nodiscard]] virtual bool WriteText(std::string_view text) = 0;
  [[nodiscard]] virtual bool WriteImage(std::string_view png) = 0;
};

// The X11 CLIPBOARD selection on the named display: the session's x_display
// (see Session), never read here; with an empty name Init fails.
// With skip_unchanged, a read reports "unchanged" without asking the owner
// when the server has announced no new owner since the last complete read.
// Writes fork a serving process: call them where no other thread uses Xlib.
std::unique_ptr<Clipboard> NewX11Clipboard(std::string display_name = "",
                                           bool skip_unchanged = true);

// The selection of a Wayland compositor's first seat, through the
// data-control protocol it offers (ext-data-control-v1 where it has it,
// else wlr-data-control-unstable-v1). display is a socket name in
// $XDG_RUNTIME_DIR or an absolute path ($WAYLAND_DISPLAY when empty). Paced
// by kChanges: the compositor announces every new selection. Writes fork a
// serving process.
std::unique_ptr<Clipboard> NewWaylandClipboard(std::string display = "");

// The backends a session can be served by, as config.json names them.
enum class Backend { kAuto, kWayland, kX11 };
// "auto", "wayland" or "x11"; an error names anything else.
[[nodiscard]] base::Result<Backend> ParseBackend(std::string_view name);

// The displays of the session the program runs in ($WAYLAND_DISPLAY and
// $DISPLAY, read by the entry point); empty when there is none.
struct Session {
  std::string wayland_display;
  std::string x_display;
};

struct ChosenClipboard {
  std::unique_ptr<Clipboard> clipboard;  // never null; not yet initialised
  // The backend in use and why, for one log line: "wayland
  // (zwlr_data_control_manager_v1 on wayland-1)", "x11 on :0 (...)".
  std::string description;
};

// The clipboard for the session. kWayland and kX11 take that backend
// whatever the session has. kAuto takes Wayland when the session has a
// Wayland display whose compositor offers a data-control protocol, else X11
// (through XWayland on a compositor without one, as GNOME's); a Wayland
// display that cannot be reached is taken only when there is no X display
// either, so that a compositor that is still starting is connected to
// later. Asks the Wayland compositor what it offers (a bounded wait).
ChosenClipboard ChooseClipboard(Backend backend, const Session& session);

}  // namespace darv::clipboard
