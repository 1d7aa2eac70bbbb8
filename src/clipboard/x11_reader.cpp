// Reading the CLIPBOARD selection: TARGETS first, then the image or the
// text, each whole or in INCR chunks, every wait bounded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "clipboard/x11_internal.h"
// After the header above, which tames Xlib's macros.
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

namespace darv::clipboard::x11 {
namespace {

// How long the owner may take to list its targets: every owner answers that
// at once, so one that does not is taken as hung.
constexpr auto kTargetsTimeout = std::chrono::milliseconds(1000);
// GetProperty requests ask for this many 32-bit units (1 MiB) at a time, so
// that Xlib never holds more than that beside the content.
constexpr long kPropertyChunkLongs = 256 * 1024;
constexpr long kPeekLongs = 16 * 1024;  // 64 KiB
constexpr size_t kMaxTargetsBytes = 64 * 1024;

}  // namespace

Reader::Reader(Display* d, const Atoms& atoms) : dpy_(d), a_(atoms) { newRequestor(); }

void Reader::newRequestor() {
  Display* d = dpy_;
  Window old = win_;
  if (old != None) XDestroyWindow(d, old);
  win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, win_, PropertyChangeMask);
  XFlush(d);
  if (old != None) discardEvents(d, [old](const XEvent& e) { return e.xany.window == old; });
}

// Reads the property of the requestor window from offset (in 32-bit units)
// to its end, appending it to out, and deletes it (which asks an INCR sender
// for the next chunk). The requests go through the display's XCB connection:
// Xlib would copy each reply once more into a buffer of its own, and for an
// image that copy (with the fresh pages it fills) is a good part of what
// reading it costs.
bool Reader::readProperty(std::string* out, Atom* type, int* format, long offset) {
  Display* d = dpy_;
  xcb_connection_t* c = XGetXCBConnection(d);
  for (;;) {
    auto cookie = xcb_get_property(c, 0, static_cast<xcb_window_t>(win_),
                                   static_cast<xcb_atom_t>(a_.property), XCB_GET_PROPERTY_TYPE_ANY,
                                   static_cast<uint32_t>(offset), kPropertyChunkLongs);
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_get_property_reply_t, void (*)(void*)> reply(
        xcb_get_property_reply(c, cookie, &error), std::free);
    std::free(error);
    if (!reply) return false;
    *type = reply->type;
    *format = reply->format;
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const auto bytes = static_cast<size_t>(xcb_get_property_value_length(reply.get()));
    // Xlib hands format-32 items over as longs, format-16 ones as shorts:
    // so does this, for the callers that read them.
    if (*format == 32) {
      for (size_t i = 0; i + 4 <= bytes; i += 4) {
        uint32_t v = 0;
        std::memcpy(&v, value + i, 4);
        const long wide = static_cast<long>(v);
        out->append(reinterpret_cast<const char*>(&wide), sizeof wide);
      }
    } else if (*format == 16) {
      for (size_t i = 0; i + 2 <= bytes; i += 2) {
        uint16_t v = 0;
        std::memcpy(&v, value + i, 2);
        const auto wide = static_cast<short>(v);
        out->append(reinterpret_cast<const char*>(&wide), sizeof wide);
      }
    } else {
      out->append(value, bytes);
    }
    offset += static_cast<long>(bytes / 4);
    if (reply->bytes_after == 0 || bytes == 0) break;
  }
  XDeleteProperty(d, win_, a_.property);
  XFlush(d);
  return true;
}

Reader::Got Reader::convert(Atom target, size_t max, Property* out, Clock::duration step_timeout,
                            Clock::time_point deadline, const std::stop_token& stop) {
  Display* d = dpy_;
  out->bytes.clear();
  out->type = None;
  out->format = 0;
  Window win = win_;
  // Whatever core event is still queued predates this request: late answers
  // to requests that timed out, property events of our own deletes. Owner
  // changes (an extension's events) stay for the clipboard to see.
  discardEvents(d, [](const XEvent& e) { return e.type < LASTEvent; });
  XDeleteProperty(d, win, a_.property);
  XConvertSelection(d, a_.clipboard, target, a_.property, win, CurrentTime);
  XFlush(d);

  auto step = [&] { return std::min(deadline, Clock::now() + step_timeout); };
  XEvent ev;
  auto notified = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == win &&
           e.xselection.selection == a_.clipboard;
  };
  if (!waitEvent(d, notified, &ev, step(), stop)) return Got::kTimeout;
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
  // flush: send the delete at once (an INCR owner waits for it to send the
  // next chunk); otherwise it goes with the next request.
  auto take = [&](bool flush) {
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
    if (flush) XFlush(d);
    return true;
  };
  auto server_bytes = [&] { return after + n * static_cast<unsigned long>(format) / 8; };

  if (type != a_.incr) {
    if (server_bytes() > max) {
      XDeleteProperty(d, win, a_.property);
      XFlush(d);
      return Got::kTooLarge;
    }
    return take(false) ? Got::kData : Got::kRefused;
  }
  long incr_size = 0;
  if (data != nullptr && format == 32 && n == 1) incr_size = *reinterpret_cast<long*>(data);
  held.reset();

  // INCR: the owner sends chunks, each after the previous one was deleted,
  // and ends with an empty one. Property events queued so far are from
  // before the transfer.
  discardEvents(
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
    if (!waitEvent(d, new_value, &ev, step(), stop)) return Got::kTimeout;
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
    if (!take(true)) return Got::kRefused;
  }
  return too_large ? Got::kTooLarge : Got::kData;
}

Reader::Outcome Reader::read(const ReadLimits& limits, const std::stop_token& stop,
                             std::optional<Window> owner) {
  Outcome out;
  Snapshot& s = out.snapshot;
  Display* d = dpy_;
  auto timed_out = [&] {
    newRequestor();
    return Outcome{};
  };
  const Window w = owner ? *owner : XGetSelectionOwner(d, a_.clipboard);
  if (w == None) {
    out.complete = true;
    return out;
  }
  if (!excluded_.empty()) {
    if (std::string app = excludedOwner(w); !app.empty()) {
      s.excluded_app = std::move(app);
      s.excluded_id = std::to_string(w);
      out.complete = true;
      return out;
    }
  }
  auto deadline = Clock::now() + kReadTimeout;
  Property prop;

  std::vector<Atom> targets;
  bool listed = false;  // the owner told which targets it offers
  // A list that could not be read whole may hold the password-manager hint
  // where it was not seen: the content counts as a secret, and is not read.
  auto unseen_list = [&](bool complete) {
    const Window held = owner ? *owner : XGetSelectionOwner(d, a_.clipboard);
    s.secret = true;
    s.secret_id = "unread targets of " + std::to_string(held);
    out.complete = complete;
    return out;
  };
  switch (convert(a_.targets, kMaxTargetsBytes, &prop, kTargetsTimeout, deadline, stop)) {
    case Got::kData:
      if ((prop.type == XA_ATOM || prop.type == a_.targets) && prop.format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(prop.bytes.data());
        targets.assign(atoms, atoms + prop.bytes.size() / sizeof(unsigned long));
        listed = true;
      }
      break;
    case Got::kTimeout:
      if (stop.stop_requested()) return timed_out();
      // Asked again on the next read: the owner may answer then.
      newRequestor();
      return unseen_list(false);
    case Got::kTooLarge:
      return unseen_list(true);
    case Got::kRefused:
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
          out.complete = true;
          return out;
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
  out.complete = !s.text.empty() || s.text_too_long;
  return out;
}

}  // namespace darv::clipboard::x11
