#include "support/x_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace darv::testing {
namespace {

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

struct Incr {
  Window requestor;
  Atom property;
  Atom type;
  const std::string* data;
  size_t offset;
};

}  // namespace

struct XOwner::State {
  Display* d = nullptr;
  Window w = 0;
  Time owned_at = 0;
  Atom clipboard = 0, targets = 0, incr = 0;
  std::vector<std::pair<Atom, std::string>> data;
  XOwnerOptions opts;
  std::vector<Incr> transfers;
};

XOwner::XOwner(const std::string& display, std::vector<std::pair<std::string, std::string>> targets,
               XOwnerOptions opts)
    : st_(std::make_unique<State>()) {
  XSetErrorHandler(IgnoreXError);
  State& s = *st_;
  s.opts = opts;
  s.d = XOpenDisplay(display.c_str());
  if (s.d == nullptr) throw std::runtime_error("XOwner: cannot open display " + display);
  s.clipboard = XInternAtom(s.d, "CLIPBOARD", False);
  s.targets = XInternAtom(s.d, "TARGETS", False);
  s.incr = XInternAtom(s.d, "INCR", False);
  for (auto& [name, bytes] : targets) {
    s.data.emplace_back(XInternAtom(s.d, name.c_str(), False), std::move(bytes));
  }
  s.w = XCreateSimpleWindow(s.d, DefaultRootWindow(s.d), 0, 0, 1, 1, 0, 0, 0);
  if (!opts.wm_instance.empty() || !opts.wm_class.empty()) {
    XClassHint hint{const_cast<char*>(opts.wm_instance.c_str()),
                    const_cast<char*>(opts.wm_class.c_str())};
    XSetClassHint(s.d, s.w, &hint);
  }
  XSelectInput(s.d, s.w, PropertyChangeMask);
  // A zero-length append yields a server timestamp to own the selection at.
  XChangeProperty(s.d, s.w, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(s.d);
  XEvent ev;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!XCheckWindowEvent(s.d, s.w, PropertyChangeMask, &ev)) {
    if (std::chrono::steady_clock::now() > deadline) {
      XCloseDisplay(s.d);
      throw std::runtime_error("XOwner: no timestamp from the server");
    }
    pollfd p{ConnectionNumber(s.d), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  s.owned_at = ev.xproperty.time;
  XSetSelectionOwner(s.d, s.clipboard, s.w, s.owned_at);
  if (XGetSelectionOwner(s.d, s.clipboard) != s.w) {
    XCloseDisplay(s.d);
    throw std::runtime_error("XOwner: could not own the clipboard");
  }
  thread_ = std::thread([this] { serve(); });
}

XOwner::~XOwner() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closing the connection gives up the selection.
  XCloseDisplay(st_->d);
}

void XOwner::serve() {
  State& s = *st_;
  bool owned = true;
  while (!stop_) {
    while (XPending(s.d) > 0) {
      XEvent ev;
      XNextEvent(s.d, &ev);
      if (ev.type == SelectionClear) {
        owned = false;
      } else if (ev.type == SelectionRequest) {
        ++requests_;
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        if (r.target != s.targets) ++data_requests_;
        if (s.opts.never_answer) continue;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        auto held = std::find_if(s.data.begin(), s.data.end(),
                                 [&](const auto& t) { return t.first == r.target; });
        if (!owned || r.property == None) {
          // refuse
        } else if (r.target == s.targets) {
          std::vector<long> list{static_cast<long>(s.targets)};
          for (const auto& t : s.data) list.push_back(static_cast<long>(t.first));
          XChangeProperty(s.d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()),
                          static_cast<int>(list.size()));
          reply.property = r.property;
        } else if (held != s.data.end() && s.opts.refuse_data > 0) {
          --s.opts.refuse_data;
        } else if (held != s.data.end()) {
          const std::string& bytes = held->second;
          if (bytes.size() > s.opts.chunk) {
            XSelectInput(s.d, r.requestor, PropertyChangeMask);
            long size = static_cast<long>(bytes.size());
            XChangeProperty(s.d, r.requestor, r.property, s.incr, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            s.transfers.push_back(Incr{r.requestor, r.property, r.target, &bytes, 0});
          } else {
            XChangeProperty(s.d, r.requestor, r.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
          }
          reply.property = r.property;
        }
        XSendEvent(s.d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        auto it = std::find_if(s.transfers.begin(), s.transfers.end(), [&](const Incr& t) {
          return t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom;
        });
        if (it == s.transfers.end()) continue;
        size_t n = std::min(s.opts.chunk, it->data->size() - it->offset);
        XChangeProperty(s.d, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                        static_cast<int>(n));
        it->offset += n;
        if (n == 0) s.transfers.erase(it);
      }
    }
    XFlush(s.d);
    pollfd p{ConnectionNumber(s.d), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

pid_t ClipboardOwnerPid(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return -1;
  pid_t pid = -1;
  Window owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  if (owner != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, owner, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      if (n == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
      XFree(data);
    }
  }
  XCloseDisplay(d);
  return pid;
}

}  // namespace darv::testing
