// The X11 CLIPBOARD selection as a Clipboard: one display connection, a
// Reader on it, owner changes announced by XFixes, and writes served by a
// detached process. A server that goes away leaves the clipboard lost, not
// the process ended: Xlib's exit on a broken connection is replaced by the
// display's exit handler (libX11 1.8), and Init connects anew.
#include <poll.h>

#include <optional>
#include <thread>
#include <utility>

#include "clipboard/x11_internal.h"

namespace darv::clipboard {
namespace {

using x11::Clock;

class X11Clipboard : public Clipboard {
 public:
  X11Clipboard(std::string name, bool skip_unchanged)
      : name_(std::move(name)), skip_unchanged_(skip_unchanged) {}

  base::Status Init() override;
  base::Status Health() const override;
  Snapshot Read(const ReadLimits& limits, std::stop_token stop) override;
  bool WriteText(std::string_view text) override {
    return write(text, {"UTF8_STRING", kMimeTextUtf8});
  }
  bool WriteImage(std::string_view png) override { return write(png, {kMimePng}); }
  void WaitForChange(Clock::time_point until, std::stop_token stop) override;
  void ExcludeApps(std::vector<std::string> names) override {
    excluded_ = std::move(names);
    if (reader_) reader_->excludeApps(excluded_);
  }

 private:
  bool changedSinceLastRead();
  void noteOwner(const XEvent& ev);
  bool write(std::string_view data, std::vector<std::string> targets);
  bool usable() const { return dpy_ && !lost_; }
  static void onLost(Display*, void* self) { static_cast<X11Clipboard*>(self)->lost_ = true; }

  const std::string name_;
  std::string shown_;  // the display's name, for messages
  const bool skip_unchanged_;
  x11::DisplayPtr dpy_;
  x11::Atoms a_{};
  std::optional<x11::Reader> reader_;  // set by Init, on dpy_
  std::vector<std::string> excluded_;  // given to each reader
  bool xfixes_ = false;                // owner changes are reported as events
  int xfixes_event_ = 0;
  // The last read got content or found no owner, and no new owner has been
  // announced since: the next read may report "unchanged".
  bool complete_ = false;
  bool announced_ = false;  // WaitForChange took an owner-change event
  // The owner that the latest owner-change event named, when it named one
  // (a new owner, or None), since the last read.
  std::optional<Window> announcedOwner_;
  bool lost_ = false;  // the server closed the connection
  StopWake wake_;
};

base::Status X11Clipboard::Init() {
  if (usable()) return {};
  // A lost connection is closed first: Xlib frees it without a word to the
  // server that is gone.
  reader_.reset();
  dpy_.reset();
  lost_ = false;
  complete_ = false;
  announced_ = false;
  announcedOwner_.reset();
  // Process-wide, as Xlib's own handlers are.
  XSetErrorHandler(x11::ignoreXError);
  XSetIOErrorHandler(x11::quietIOError);
  // The name comes from the session ($DISPLAY, which the entry point reads).
  if (name_.empty()) return base::Fail("cannot open X display: DISPLAY is not set");
  shown_ = name_;
  // A busy server can turn a connection away for a moment (its client table
  // or listen queue full): a few quick tries, well under a second in all.
  Display* d = nullptr;
  for (int attempt = 0; attempt < 5 && d == nullptr; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt));
    d = XOpenDisplay(name_.c_str());
  }
  if (d == nullptr) return base::Failf("cannot open X display \"{}\"", name_);
  dpy_.reset(d);
  XSetIOErrorExitHandler(d, onLost, this);
  a_ = x11::Atoms::intern(d);
  reader_.emplace(d, a_);
  reader_->excludeApps(excluded_);
  int event_base = 0, error_base = 0;
  if (skip_unchanged_ && XFixesQueryExtension(d, &event_base, &error_base)) {
    xfixes_ = true;
    xfixes_event_ = event_base;
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), a_.clipboard,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  }
  XFlush(d);
  return {};
}

base::Status X11Clipboard::Health() const {
  if (lost_) return base::Failf("lost the connection to X display \"{}\"", shown_);
  return {};
}

Snapshot X11Clipboard::Read(const ReadLimits& limits, std::stop_token stop) {
  if (!usable()) return {};
  // With owner changes reported as events, content read completely before
  // and not replaced since need not be read again: it would give the same
  // outcome, and large images would be copied for nothing on every tick.
  bool changed = changedSinceLastRead();
  if (lost_) return {};
  if (!changed && complete_) {
    Snapshot s;
    s.unchanged = true;
    return s;
  }
  auto outcome = reader_->read(limits, stop, changed ? announcedOwner_ : std::nullopt);
  announcedOwner_.reset();
  if (lost_) return {};
  complete_ = outcome.complete;
  return std::move(outcome.snapshot);
}

bool X11Clipboard::changedSinceLastRead() {
  if (!xfixes_) return true;
  bool changed = std::exchange(announced_, false);
  const auto notify = [&](const XEvent& e) {
    return e.type == xfixes_event_ + XFixesSelectionNotify;
  };
  if (changed) {
    // Just announced: later announcements that Xlib holds name the newest
    // owner; one still unread is seen by the next wait.
    x11::takeQueued(dpy_.get(), notify, [&](const XEvent& e) { noteOwner(e); });
    return true;
  }
  XEvent ev;
  while (XCheckTypedEvent(dpy_.get(), xfixes_event_ + XFixesSelectionNotify, &ev)) {
    changed = true;
    noteOwner(ev);
  }
  return changed;
}

void X11Clipboard::noteOwner(const XEvent& ev) {
  // Only a new owner is named for sure; a window destroyed or a client gone
  // leaves the server to be asked.
  const auto& e = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
  if (e.subtype == XFixesSetSelectionOwnerNotify) {
    announcedOwner_ = e.owner;
  } else {
    announcedOwner_.reset();
  }
}

void X11Clipboard::WaitForChange(Clock::time_point until, std::stop_token stop) {
  if (lost_) return;
  if (!dpy_ || !xfixes_) {
    Clipboard::WaitForChange(until, std::move(stop));
    return;
  }
  if (!wake_.ready()) {
    Clipboard::WaitForChange(until, std::move(stop));
    return;
  }
  auto on_stop = wake_.arm(stop);
  Display* d = dpy_.get();
  // While owner changes are announced and the last read was complete, a
  // read before the next announcement could only find the content as it
  // was: the beat need not wake the monitor for it.
  if (complete_) until = Clock::time_point::max();
  XEvent ev;
  for (;;) {
    // Takes what the server has sent, without blocking; other events stay
    // queued for the next read to discard.
    if (XCheckTypedEvent(d, xfixes_event_ + XFixesSelectionNotify, &ev)) {
      announced_ = true;
      noteOwner(ev);
      return;
    }
    if (lost_) return;
    auto now = Clock::now();
    if (now >= until || stop.stop_requested()) return;
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    auto wait = std::min<Clock::duration>(until - now, std::chrono::minutes(1));
    ::poll(p, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if ((p[1].revents & POLLIN) != 0) wake_.clear(stop);
  }
}

bool X11Clipboard::write(std::string_view data, std::vector<std::string> targets) {
  return startServingProcess(
      [&](ServeReport& report) { return x11::serveSelection(name_, data, targets, report); });
}

}  // namespace

std::unique_ptr<Clipboard> NewX11Clipboard(std::string display_name, bool skip_unchanged) {
  return std::make_unique<X11Clipboard>(std::move(display_name), skip_unchanged);
}

}  // namespace darv::clipboard
