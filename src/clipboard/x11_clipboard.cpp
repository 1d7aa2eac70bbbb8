// The X11 CLIPBOARD selection as a Clipboard: one display connection, a
// Reader on it, owner changes announced by XFixes, and writes served by a
// detached process.
#include <poll.h>

#include <cstdlib>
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
  Snapshot Read(const ReadLimits& limits, std::stop_token stop) override;
  bool WriteText(std::string_view text) override {
    return write(text, {"UTF8_STRING", kMimeTextUtf8});
  }
  bool WriteImage(std::string_view png) override { return write(png, {kMimePng}); }
  void WaitForChange(Clock::time_point until, std::stop_token stop) override;

 private:
  bool changedSinceLastRead();
  bool write(std::string_view data, std::vector<std::string> targets);

  const std::string name_;
  const bool skip_unchanged_;
  x11::DisplayPtr dpy_;
  x11::Atoms a_{};
  std::optional<x11::Reader> reader_;  // set by Init, on dpy_
  bool xfixes_ = false;                // owner changes are reported as events
  int xfixes_event_ = 0;
  // The last read got content or found no owner, and no new owner has been
  // announced since: the next read may report "unchanged".
  bool complete_ = false;
  bool announced_ = false;  // WaitForChange took an owner-change event
  StopWake wake_;
};

base::Status X11Clipboard::Init() {
  if (dpy_) return {};
  XSetErrorHandler(x11::ignoreXError);  // process-wide, as Xlib's handler is
  const char* env = std::getenv("DISPLAY");
  std::string shown = !name_.empty() ? name_ : env != nullptr ? env : "";
  if (shown.empty()) return base::Fail("cannot open X display: DISPLAY is not set");
  // A busy server can turn a connection away for a moment (its client table
  // or listen queue full): a few quick tries, well under a second in all.
  Display* d = nullptr;
  for (int attempt = 0; attempt < 5 && d == nullptr; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt));
    d = XOpenDisplay(shown.c_str());
  }
  if (d == nullptr) return base::Failf("cannot open X display \"{}\"", shown);
  dpy_.reset(d);
  a_ = x11::Atoms::intern(d);
  reader_.emplace(d, a_);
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

Snapshot X11Clipboard::Read(const ReadLimits& limits, std::stop_token stop) {
  if (!dpy_) return {};
  // With owner changes reported as events, content read completely before
  // and not replaced since need not be read again: it would give the same
  // outcome, and large images would be copied for nothing on every tick.
  if (!changedSinceLastRead() && complete_) {
    Snapshot s;
    s.unchanged = true;
    return s;
  }
  auto outcome = reader_->read(limits, stop);
  complete_ = outcome.complete;
  return std::move(outcome.snapshot);
}

bool X11Clipboard::changedSinceLastRead() {
  if (!xfixes_) return true;
  bool changed = std::exchange(announced_, false);
  XEvent ev;
  while (XCheckTypedEvent(dpy_.get(), xfixes_event_ + XFixesSelectionNotify, &ev)) changed = true;
  return changed;
}

void X11Clipboard::WaitForChange(Clock::time_point until, std::stop_token stop) {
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
  XEvent ev;
  for (;;) {
    // Takes what the server has sent, without blocking; other events stay
    // queued for the next read to discard.
    if (XCheckTypedEvent(d, xfixes_event_ + XFixesSelectionNotify, &ev)) {
      announced_ = true;
      return;
    }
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
