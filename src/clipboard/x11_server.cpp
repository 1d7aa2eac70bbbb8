// The serving owner of written content: owns the CLIPBOARD selection and
// answers every requestor, in INCR chunks when the data is large, until
// another owner takes over.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "clipboard/x11_internal.h"

namespace darv::clipboard::x11 {
namespace {

// How long the serving process may take to own the selection, how long an
// INCR transfer may stall before it is dropped, and the largest chunk.
constexpr auto kAcquireTimeout = std::chrono::seconds(5);
constexpr auto kTransferStall = std::chrono::seconds(10);
constexpr size_t kMaxServeChunk = 256 * 1024;

// A lost connection leaves nothing to serve.
int dieOnIOError(Display*) { ::_exit(0); }

struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  size_t offset;
  Clock::time_point last;
};

}  // namespace

int serveSelection(const std::string& display, std::string_view data,
                   const std::vector<std::string>& target_names, ServeReport& report) {
  DisplayPtr connection(display.empty() ? nullptr : XOpenDisplay(display.c_str()));
  Display* d = connection.get();
  if (d == nullptr) {
    report.send(false);
    return 1;
  }
  XSetErrorHandler(ignoreXError);
  XSetIOErrorHandler(dieOnIOError);
  Atoms a = Atoms::intern(d);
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
  if (!waitEvent(d, stamped, &ev, Clock::now() + kAcquireTimeout, std::stop_token())) {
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

}  // namespace darv::clipboard::x11
