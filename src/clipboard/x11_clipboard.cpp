// The X11 CLIPBOARD selection.
//
// Reading: ask the owner for TARGETS, then for image/png only when it is
// offered (some owners answer any target with their data, so asking blindly
// would read a text as an "image"), else for UTF8_STRING. Large content comes
// in INCR chunks. Every wait for the owner is bounded, and after a time-out
// the requestor window is replaced so that a late answer cannot be taken for
// the answer to a later request.
//
// Writing: a detached process owns the selection and serves it until another
// owner takes over, so the content stays pasteable after the writer exits.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "clipboard/backend.h"
#include "clipboard/clipboard.h"

// Xlib defines Status as a macro, which would hide base::Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef Status

namespace darv::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the owner may take to list its targets: every owner answers that
// at once, so one that does not is taken as hung.
constexpr auto kTargetsTimeout = 1000ms;
// GetProperty requests ask for this many 32-bit units (1 MiB) at a time, so
// that Xlib never holds more than that beside the content.
constexpr long kPropertyChunkLongs = 256 * 1024;
constexpr long kPeekLongs = 16 * 1024;  // 64 KiB
constexpr size_t kMaxTargetsBytes = 64 * 1024;

// The serving process: how long it may take to own the selection, how long
// an INCR transfer may stall before it is dropped, and the largest chunk.
constexpr auto kAcquireTimeout = 5s;
constexpr auto kTransferStall = 10s;
constexpr size_t kMaxServeChunk = 256 * 1024;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The default Xlib error handler ends the process; a request that fails
// (typically on a window that a peer destroyed meanwhile) is no reason to.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

struct Atoms {
  Atom clipboard, targets, timestamp, incr, utf8, text_plain, png, hint, property, net_wm_pid;

  static Atoms Intern(Display* d) {
    const char* names[] = {"CLIPBOARD",   "TARGETS", "TIMESTAMP",     "INCR",      "UTF8_STRING",
                           kMimeTextUtf8, kMimePng,  kMimeSecretHint, "DARV_CLIP", "_NET_WM_PID"};
    Atom a[std::size(names)];
    XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, a);
    return Atoms{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]};
  }
};

// Waits until an event that pred accepts is queued and takes it; false at
// the deadline or on stop. Events that pred does not accept stay queued.
template <class Pred>
bool WaitEvent(Display* d, Pred& pred, XEvent* ev, Clock::time_point deadline,
               const std::stop_token& stop) {
  Bool (*check)(Display*, XEvent*, XPointer) = [](Display*, XEvent* e, XPointer arg) -> Bool {
    return (*reinterpret_cast<Pred*>(arg))(*e) ? True : False;
  };
  for (;;) {
    if (XCheckIfEvent(d, ev, check, reinterpret_cast<XPointer>(&pred))) return true;
    auto now = Clock::now();
    if (now >= deadline || stop.stop_requested()) return false;
    auto wait = std::min<Clock::duration>(deadline - now, 100ms);
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }
}

// Removes every queued event that pred accepts.
template <class Pred>
void DiscardEvents(Display* d, Pred pred) {
  XEvent ev;
  while (WaitEvent(d, pred, &ev, Clock::time_point::min(), std::stop_token())) {
  }
}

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
  enum class Got { kData, kRefused, kTooLarge, kTimeout };
  struct Property {
    std::string bytes;  // format 8: the bytes; format 32: an array of long
    Atom type = None;
    int format = 0;
  };

  Got convert(Atom target, size_t max, Property* out, Clock::duration step_timeout,
              Clock::time_point deadline, const std::stop_token& stop);
  bool readProperty(std::string* out, Atom* type, int* format, long offset);
  bool changedSinceLastRead();
  void newRequestor();
  bool write(std::string_view data, std::vector<std::string> targets);

  const std::string name_;
  const bool skip_unchanged_;
  DisplayPtr dpy_;
  Atoms a_{};
  Window win_ = None;    // the requestor window that receives answers
  bool xfixes_ = false;  // owner changes are reported as events
  int xfixes_event_ = 0;
  // The last read got content or found no owner, and no new owner has been
  // announced since: the next read may report "unchanged".
  bool complete_ = false;
  bool announced_ = false;  // WaitForChange took an owner-change event
  base::UniqueFd wake_;     // written when a wait is to stop
};

base::Status X11Clipboard::Init() {
  if (dpy_) return {};
  XSetErrorHandler(IgnoreXError);  // process-wide, as Xlib's handler is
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
  a_ = Atoms::Intern(d);
  newRequestor();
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

void X11Clipboard::newRequestor() {
  Display* d = dpy_.get();
  Window old = win_;
  if (old != None) XDestroyWindow(d, old);
  win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, win_, PropertyChangeMask);
  XFlush(d);
  if (old != None) DiscardEvents(d, [old](const XEvent& e) { return e.xany.window == old; });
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
  if (!wake_) {
    wake_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      Clipboard::WaitForChange(until, std::move(stop));
      return;
    }
  }
  // A stop request wakes the poll below through the eventfd, so the wait
  // needs no periodic wake-ups of its own.
  std::stop_callback on_stop(stop, [fd = wake_.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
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
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    auto wait = std::min<Clock::duration>(until - now, std::chrono::minutes(1));
    ::poll(p, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if ((p[1].revents & POLLIN) != 0 && !stop.stop_requested()) {
      // Left over from an earlier wait's stop: cleared, so it wakes no one.
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
    }
  }
}

// Reads the property of the requestor window from offset (in 32-bit units)
// to its end, appending it to out, and deletes it (which asks an INCR sender
// for the next chunk).
bool X11Clipboard::readProperty(std::string* out, Atom* type, int* format, long offset) {
  Display* d = dpy_.get();
  for (;;) {
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, win_, a_.property, offset, kPropertyChunkLongs, False,
                           AnyPropertyType, type, format, &n, &after, &data) != Success) {
      return false;
    }
    size_t unit = *format == 8 ? 1 : *format == 16 ? sizeof(short) : sizeof(long);
    if (data != nullptr) {
      out->append(reinterpret_cast<const char*>(data), n * unit);
      XFree(data);
    }
    offset += static_cast<long>(n) * *format / 32;
    if (after == 0 || n == 0) break;
  }
  XDeleteProperty(d, win_, a_.property);
  XFlush(d);
  return true;
}

X11Clipboard::Got X11Clipboard::convert(Atom target, size_t max, Property* out,
                                        Clock::duration step_timeout, Clock::time_point deadline,
                                        const std::stop_token& stop) {
  Display* d = dpy_.get();
  out->bytes.clear();
  out->type = None;
  out->format = 0;
  Window win = win_;
  // Whatever is still queued for the window predates this request.
  DiscardEvents(d, [win](const XEvent& e) { return e.xany.window == win; });
  XDeleteProperty(d, win, a_.property);
  XConvertSelection(d, a_.clipboard, target, a_.property, win, CurrentTime);
  XFlush(d);

  auto step = [&] { return std::min(deadline, Clock::now() + step_timeout); };
  XEvent ev;
  auto notified = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == win &&
           e.xselection.selection == a_.clipboard;
  };
  if (!WaitEvent(d, notified, &ev, step(), stop)) return Got::kTimeout;
  if (ev.xselection.property == None || ev.xselection.target != target) return Got::kRefused;

  // The first request takes up to kPeekLongs: most content comes whole with
  // it, and what is larger is measured before it is read.
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, win, a_.property, 0, kPeekLongs, False, AnyPropertyType, &type, &format,
                         &n, &after, &data) != Success) {
    return Got::kRefused;
  }
  std::unique_ptr<unsigned char, int (*)(void*)> held(data, XFree);
  if (type == None) return Got::kRefused;

  // Keeps what the first request returned and reads the rest, if any; the
  // property is deleted either way.
  auto take = [&] {
    // Xlib hands format-32 items over as longs, format-16 ones as shorts.
    const size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    const unsigned long server_unit = static_cast<unsigned long>(format) / 8;
    if (out->bytes.empty()) out->bytes.reserve((n + after / server_unit) * unit);
    if (data != nullptr) out->bytes.append(reinterpret_cast<const char*>(data), n * unit);
    held.reset();
    out->type = type;
    out->format = format;
    if (after > 0) {
      return readProperty(&out->bytes, &out->type, &out->format,
                          static_cast<long>(n * server_unit / 4));
    }
    XDeleteProperty(d, win, a_.property);
    XFlush(d);
    return true;
  };
  auto server_bytes = [&] { return after + n * static_cast<unsigned long>(format) / 8; };

  if (type != a_.incr) {
    if (server_bytes() > max) {
      XDeleteProperty(d, win, a_.property);
      XFlush(d);
      return Got::kTooLarge;
    }
    return take() ? Got::kData : Got::kRefused;
  }
  long incr_size = 0;
  if (data != nullptr && format == 32 && n == 1) incr_size = *reinterpret_cast<long*>(data);
  held.reset();

  // INCR: the owner sends chunks, each after the previous one was deleted,
  // and ends with an empty one. Property events queued so far are from
  // before the transfer.
  DiscardEvents(
      d, [win](const XEvent& e) { return e.type == PropertyNotify && e.xany.window == win; });
  if (incr_size > 0) out->bytes.reserve(std::min(static_cast<size_t>(incr_size), max));
  XDeleteProperty(d, win, a_.property);
  XFlush(d);
  bool too_large = false;
  auto new_value = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == win &&
           e.xproperty.atom == a_.property && e.xproperty.state == PropertyNewValue;
  };
  for (;;) {
    if (!WaitEvent(d, new_value, &ev, step(), stop)) return Got::kTimeout;
    data = nullptr;
    if (XGetWindowProperty(d, win, a_.property, 0, kPeekLongs, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) != Success) {
      return Got::kRefused;
    }
    held.reset(data);
    if (type == None || type == a_.incr) continue;  // not a chunk
    if (server_bytes() == 0) {                      // the closing empty chunk
      XDeleteProperty(d, win, a_.property);
      XFlush(d);
      break;
    }
    if (too_large || out->bytes.size() + server_bytes() > max) {
      // Let the owner finish, but keep nothing.
      too_large = true;
      held.reset();
      std::string().swap(out->bytes);
      XDeleteProperty(d, win, a_.property);
      XFlush(d);
      continue;
    }
    if (!take()) return Got::kRefused;
  }
  return too_large ? Got::kTooLarge : Got::kData;
}

Snapshot X11Clipboard::Read(const ReadLimits& limits, std::stop_token stop) {
  Snapshot s;
  if (!dpy_) return s;
  Display* d = dpy_.get();
  // With owner changes reported as events, content read completely before
  // and not replaced since need not be read again: it would give the same
  // outcome, and large images would be copied for nothing on every tick.
  if (!changedSinceLastRead() && complete_) {
    s.unchanged = true;
    return s;
  }
  complete_ = false;
  // Late answers to requests that timed out, and property events of our
  // own deletes, are of no use any more.
  DiscardEvents(d, [](const XEvent&) { return true; });
  auto timed_out = [&] {
    newRequestor();
    return Snapshot{};
  };
  if (XGetSelectionOwner(d, a_.clipboard) == None) {
    complete_ = true;
    return s;
  }
  auto deadline = Clock::now() + kReadTimeout;
  Property prop;

  std::vector<Atom> targets;
  bool listed = false;  // the owner told which targets it offers
  switch (convert(a_.targets, kMaxTargetsBytes, &prop, kTargetsTimeout, deadline, stop)) {
    case Got::kData:
      if ((prop.type == XA_ATOM || prop.type == a_.targets) && prop.format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(prop.bytes.data());
        targets.assign(atoms, atoms + prop.bytes.size() / sizeof(unsigned long));
        listed = true;
      }
      break;
    case Got::kTimeout:
      return timed_out();
    case Got::kRefused:
    case Got::kTooLarge:
      break;  // an owner that does not list its targets: try text only
  }
  auto offers = [&](Atom a) {
    return std::find(targets.begin(), targets.end(), a) != targets.end();
  };
  s.secret = listed && offers(a_.hint);

  if (listed && offers(a_.png)) {
    switch (convert(a_.png, limits.max_image, &prop, kDataTimeout, deadline, stop)) {
      case Got::kData:
        if (prop.type == a_.png && prop.format == 8 && !prop.bytes.empty()) {
          s.image = std::move(prop.bytes);
          complete_ = true;
          return s;
        }
        break;
      case Got::kTimeout:
        return timed_out();
      case Got::kRefused:
      case Got::kTooLarge:
        break;  // no image we can hold: the text, if any, counts
    }
  }
  if (!listed || offers(a_.utf8)) {
    switch (convert(a_.utf8, limits.max_text, &prop, kDataTimeout, deadline, stop)) {
      case Got::kData:
        if ((prop.type == a_.utf8 || prop.type == XA_STRING) && prop.format == 8) {
          s.text = std::move(prop.bytes);
        }
        break;
      case Got::kTooLarge:
        s.text_too_long = true;
        break;
      case Got::kTimeout:
        return timed_out();
      case Got::kRefused:
        break;
    }
  }
  // An owner that gave nothing may not have been ready yet: ask again on the
  // next read rather than trust that nothing changed.
  complete_ = !s.text.empty() || s.text_too_long;
  return s;
}

// ---- writing: the serving process ----

int DieOnIOError(Display*) { ::_exit(0); }

struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  size_t offset;
  Clock::time_point last;
};

// Owns the selection and serves it until another owner takes it, in the
// process that startServingProcess starts; reports once it owns the
// selection or cannot.
int Serve(const std::string& name, std::string_view data,
          const std::vector<std::string>& target_names, ServeReport& report) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) {
    report.send(false);
    return 1;
  }
  XSetErrorHandler(IgnoreXError);
  XSetIOErrorHandler(DieOnIOError);
  Atoms a = Atoms::Intern(d);
  std::vector<Atom> offered;
  for (const auto& t : target_names) offered.push_back(XInternAtom(d, t.c_str(), False));

  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  // Setting a property yields the server time that ownership is taken at;
  // _NET_WM_PID also tells who serves the selection.
  long pid = ::getpid();
  XChangeProperty(d, w, a.net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XFlush(d);
  XEvent ev;
  auto stamped = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == w;
  };
  if (!WaitEvent(d, stamped, &ev, Clock::now() + kAcquireTimeout, std::stop_token())) {
    report.send(false);
    return 1;
  }
  Time owned_at = ev.xproperty.time;
  XSetSelectionOwner(d, a.clipboard, w, owned_at);
  if (XGetSelectionOwner(d, a.clipboard) != w) {
    report.send(false);
    return 1;
  }
  report.send(true);

  long max_request = XMaxRequestSize(d) * 4 - 1024;
  size_t chunk = std::min(kMaxServeChunk, static_cast<size_t>(std::max(max_request, 4096L)));
  std::vector<Transfer> transfers;
  bool owned = true;
  auto is_offered = [&](Atom t) {
    return std::find(offered.begin(), offered.end(), t) != offered.end();
  };
  auto finish = [&](size_t i) {
    Window r = transfers[i].requestor;
    transfers.erase(transfers.begin() + static_cast<long>(i));
    bool busy = std::any_of(transfers.begin(), transfers.end(),
                            [r](const Transfer& t) { return t.requestor == r; });
    if (!busy) XSelectInput(d, r, NoEventMask);
  };

  while (owned || !transfers.empty()) {
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      if (ev.type == SelectionClear && ev.xselectionclear.window == w &&
          ev.xselectionclear.selection == a.clipboard) {
        owned = false;
      } else if (ev.type == SelectionRequest) {
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        Atom prop = r.property != None ? r.property : r.target;  // pre-ICCCM requestors
        bool valid =
            owned && r.selection == a.clipboard && (r.time == CurrentTime || r.time >= owned_at);
        if (valid && r.target == a.targets) {
          std::vector<long> list{static_cast<long>(a.targets), static_cast<long>(a.timestamp)};
          for (Atom t : offered) list.push_back(static_cast<long>(t));
          XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()),
                          static_cast<int>(list.size()));
          reply.property = prop;
        } else if (valid && r.target == a.timestamp) {
          long t = static_cast<long>(owned_at);
          XChangeProperty(d, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&t), 1);
          reply.property = prop;
        } else if (valid && is_offered(r.target)) {
          if (data.size() > chunk) {
            XSelectInput(d, r.requestor, PropertyChangeMask);
            long size = static_cast<long>(data.size());
            XChangeProperty(d, r.requestor, prop, a.incr, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            transfers.push_back(Transfer{r.requestor, prop, r.target, 0, Clock::now()});
          } else {
            XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
          }
          reply.property = prop;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (size_t i = 0; i < transfers.size(); ++i) {
          Transfer& t = transfers[i];
          if (t.requestor != ev.xproperty.window || t.property != ev.xproperty.atom) continue;
          size_t n = std::min(chunk, data.size() - t.offset);
          XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data() + t.offset),
                          static_cast<int>(n));
          t.offset += n;
          t.last = Clock::now();
          if (n == 0) finish(i);  // that was the closing empty chunk
          break;
        }
      }
    }
    auto now = Clock::now();
    for (size_t i = transfers.size(); i-- > 0;) {
      if (now - transfers[i].last > kTransferStall) finish(i);
    }
    XFlush(d);
    if (!owned && transfers.empty()) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 1000);
  }
  return 0;
}

bool X11Clipboard::write(std::string_view data, std::vector<std::string> targets) {
  return startServingProcess(
      [&](ServeReport& report) { return Serve(name_, data, targets, report); });
}

}  // namespace

std::unique_ptr<Clipboard> NewSystemClipboard(std::string display_name, bool skip_unchanged) {
  return std::make_unique<X11Clipboard>(std::move(display_name), skip_unchanged);
}

}  // namespace darv::clipboard
