// The X11 backend's parts, one file each: the display with its atoms and
// bounded event waits (here and x11_display.cpp), the Reader that takes the
// CLIPBOARD selection from its owner (x11_reader.cpp), the serving owner
// that holds written content (x11_server.cpp), and the Clipboard that ties
// them together (x11_clipboard.cpp).
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/backend.h"
#include "clipboard/clipboard.h"

// Xlib defines Status as a macro, which would hide base::Status: every X
// header this backend uses comes in here, before the macro goes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace darv::clipboard::x11 {

using Clock = std::chrono::steady_clock;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// For XSetErrorHandler. The default Xlib error handler ends the process; a
// request that fails (typically on a window that a peer destroyed
// meanwhile) is no reason to.
int ignoreXError(Display*, XErrorEvent*);
// For XSetIOErrorHandler: a lost connection is reported by the display's
// exit handler (XSetIOErrorExitHandler), not printed.
int quietIOError(Display*);

struct Atoms {
  Atom clipboard, targets, timestamp, incr, utf8, text_plain, png, hint, property, net_wm_pid;

  static Atoms intern(Display* d);
};

// Waits until an event that pred accepts is queued and takes it; false at
// the deadline, on stop, or when the server has closed the connection.
// Events that pred does not accept stay queued.
template <class Pred>
bool waitEvent(Display* d, Pred& pred, XEvent* ev, Clock::time_point deadline,
               const std::stop_token& stop) {
  Bool (*check)(Display*, XEvent*, XPointer) = [](Display*, XEvent* e, XPointer arg) -> Bool {
    return (*reinterpret_cast<Pred*>(arg))(*e) ? True : False;
  };
  for (bool first = true;; first = false) {
    // A check that finds nothing costs Xlib three reads of the socket. Right
    // after a request the answer is seldom in yet: with nothing queued, the
    // first look is a poll, which wakes when it comes. (Should Xlib already
    // hold it unqueued, the next check finds it at the end of the slice.)
    const auto now = Clock::now();
    const bool over = now >= deadline || stop.stop_requested();
    const bool poll_first = first && !over && XQLength(d) == 0;
    if (!poll_first && XCheckIfEvent(d, ev, check, reinterpret_cast<XPointer>(&pred))) return true;
    if (over) return false;
    auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    // A server that went away leaves nothing to wait for (and a socket that
    // polls readable for ever).
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return XCheckIfEvent(d, ev, check, reinterpret_cast<XPointer>(&pred));
    }
  }
}

// Takes every event that Xlib has queued and pred accepts, oldest first,
// and hands it to take; the others stay queued in their order. Only what
// Xlib has already read counts: a check of the connection, which finds
// nothing nearly always, costs Xlib three reads of its socket, and what is
// still on its way is seen by the next wait.
template <class Pred, class Take>
void takeQueued(Display* d, Pred pred, Take take) {
  const int queued = XEventsQueued(d, QueuedAlready);
  if (queued <= 0) return;
  std::vector<XEvent> kept;
  XEvent ev;
  for (int i = 0; i < queued; ++i) {
    XNextEvent(d, &ev);  // takes the queue's head without reading the socket
    if (pred(ev)) {
      take(ev);
    } else {
      kept.push_back(ev);
    }
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) XPutBackEvent(d, &*it);
}

// Removes every queued event that pred accepts.
template <class Pred>
void discardEvents(Display* d, Pred pred) {
  takeQueued(d, pred, [](const XEvent&) {});
}

// Reads the CLIPBOARD selection through a requestor window of its own: asks
// the owner for TARGETS, then for image/png only when it is offered (some
// owners answer any target with their data, so asking blindly would read a
// text as an "image"), else for UTF8_STRING. Large content comes in INCR
// chunks. Every wait for the owner is bounded, and after a time-out the
// requestor window is replaced so that a late answer cannot be taken for
// the answer to a later request.
class Reader {
 public:
  // The display stays the caller's and outlives the reader; the requestor
  // window goes with it.
  Reader(Display* d, const Atoms& atoms);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  struct Outcome {
    Snapshot snapshot;  // never "unchanged": that is the caller's to tell
    // The read got content or found no owner: the same content would give
    // the same outcome. False after a time-out, and when the owner gave
    // nothing (it may not have been ready yet).
    bool complete = false;
  };
  // owner: the selection's owner when the caller knows it (an owner change
  // that XFixes announced, the latest of them); otherwise the server is
  // asked.
  Outcome read(const ReadLimits& limits, const std::stop_token& stop,
               std::optional<Window> owner = std::nullopt);
  // Owners whose content read() does not read (Clipboard::ExcludeApps).
  void excludeApps(std::vector<std::string> names) { excluded_ = std::move(names); }

 private:
  enum class Got { kData, kRefused, kTooLarge, kTimeout };
  struct Property {
    std::string bytes;  // format 8: the bytes; format 32: an array of long
    Atom type = None;
    int format = 0;
  };

  Got convert(Atom target, size_t max, Property* out, Clock::duration step_timeout,
              Clock::time_point deadline, const std::stop_token& stop);
  bool readProperty(std::string* out, Atom* type, int* format, long offset);
  void newRequestor();
  // The excluded name the owner window answers to, or "" (x11_owner.cpp).
  std::string excludedOwner(Window owner) const;

  std::vector<std::string> excluded_;
  Display* const dpy_;
  const Atoms a_;
  Window win_ = None;  // the requestor window that receives answers
};

// The serving owner, run in the process that startServingProcess starts:
// owns the CLIPBOARD selection of the named display (none when empty) with
// the data offered under each of target_names, reports through report once
// it does (or cannot), and answers TARGETS, TIMESTAMP and those targets
// (INCR for large data) until another owner takes the selection and the
// last transfer has ended. Returns the exit status for the process.
int serveSelection(const std::string& display, std::string_view data,
                   const std::vector<std::string>& target_names, ServeReport& report);

}  // namespace darv::clipboard::x11
