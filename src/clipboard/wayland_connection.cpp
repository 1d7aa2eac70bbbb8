// The connection to a compositor: globals, the data-control binding, the
// seat's data device with its offers, sources, and the bounded event loop.
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "clipboard/wayland_internal.h"
#include "ext-data-control-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace darv::clipboard::wayland {
namespace {

// The opcodes this code sends, the same in both protocols: every request
// and event goes through wl_proxy calls with the protocol's interfaces, not
// through either protocol's typed wrappers.
constexpr uint32_t kManagerCreateDataSource = 0;
constexpr uint32_t kManagerGetDataDevice = 1;
constexpr uint32_t kManagerDestroy = 2;
constexpr uint32_t kDeviceSetSelection = 0;
constexpr uint32_t kDeviceDestroy = 1;
constexpr uint32_t kSourceOffer = 0;
constexpr uint32_t kSourceDestroy = 1;
constexpr uint32_t kOfferReceive = 0;
constexpr uint32_t kOfferDestroy = 1;
static_assert(kManagerCreateDataSource == EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE &&
              kManagerCreateDataSource == ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
static_assert(kManagerGetDataDevice == EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE &&
              kManagerGetDataDevice == ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(kManagerDestroy == EXT_DATA_CONTROL_MANAGER_V1_DESTROY &&
              kManagerDestroy == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(kDeviceSetSelection == EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION &&
              kDeviceSetSelection == ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(kDeviceDestroy == EXT_DATA_CONTROL_DEVICE_V1_DESTROY &&
              kDeviceDestroy == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(kSourceOffer == EXT_DATA_CONTROL_SOURCE_V1_OFFER &&
              kSourceOffer == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER);
static_assert(kSourceDestroy == EXT_DATA_CONTROL_SOURCE_V1_DESTROY &&
              kSourceDestroy == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
static_assert(kOfferReceive == EXT_DATA_CONTROL_OFFER_V1_RECEIVE &&
              kOfferReceive == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(kOfferDestroy == EXT_DATA_CONTROL_OFFER_V1_DESTROY &&
              kOfferDestroy == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);

// The events of both protocols, in their order, with their arguments as
// libwayland passes them (objects as proxies).
struct DeviceListener {
  void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*finished)(void* data, wl_proxy* device);
  void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct OfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mime);
};
struct SourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mime, int32_t fd);
  void (*cancelled)(void* data, wl_proxy* source);
};

// A source set never lists more than a few types; an offer that lists
// thousands is not worth remembering beyond these.
constexpr size_t kMaxMimeTypes = 256;

template <class Listener>
void listen(wl_proxy* proxy, const Listener* listener, void* data) {
  wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(listener)),
                        data);
}

void destroyWith(wl_proxy* proxy, uint32_t opcode) {
  wl_proxy_marshal_flags(proxy, opcode, nullptr, wl_proxy_get_version(proxy),
                         WL_MARSHAL_FLAG_DESTROY);
}

int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::string shown(const std::string& display) {
  return display.empty() ? "$WAYLAND_DISPLAY" : display;
}

}  // namespace

const Protocol kExtDataControl{
    "ext_data_control_manager_v1",          1,
    &ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
    &ext_data_control_source_v1_interface,  &ext_data_control_offer_v1_interface};
const Protocol kWlrDataControl{
    "zwlr_data_control_manager_v1",          2,
    &zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
    &zwlr_data_control_source_v1_interface,  &zwlr_data_control_offer_v1_interface};

const Protocol* chooseProtocol(const std::vector<std::string>& globals) {
  for (const Protocol* p : kProtocols) {
    if (std::find(globals.begin(), globals.end(), p->manager_name) != globals.end()) return p;
  }
  return nullptr;
}

bool Offer::has(std::string_view mime) const {
  return std::find(mime_types.begin(), mime_types.end(), mime) != mime_types.end();
}

void DisplayCloser::operator()(wl_display* d) const { wl_display_disconnect(d); }

// A source this client set, with whom to tell of its events.
struct Connection::Source {
  wl_proxy* proxy;
  SourceEvents* events;
};

// The listeners, as members so that they reach the connection's state.
struct Connection::Listeners {
  static void global(void* data, wl_registry*, uint32_t name, const char* interface,
                     uint32_t version) {
    static_cast<Connection*>(data)->globals_.push_back(Global{name, interface, version});
  }
  static void globalRemove(void* data, wl_registry*, uint32_t name) {
    auto* c = static_cast<Connection*>(data);
    std::erase_if(c->globals_, [name](const Global& g) { return g.name == name; });
    if (name == c->seat_name_ || name == c->manager_name_) {
      c->fail(base::Error(fmt::format(
          "the compositor of Wayland display \"{}\" withdrew the seat or the data-control manager",
          c->name_)));
    }
  }
  static void dataOffer(void* data, wl_proxy*, wl_proxy* offer) {
    auto* c = static_cast<Connection*>(data);
    auto o = std::make_unique<Offer>();
    o->proxy = offer;
    listen(offer, &kOffer, o.get());
    c->offers_.push_back(std::move(o));
  }
  static void selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* c = static_cast<Connection*>(data);
    // The previous selection's offer is done with once a new one comes, and
    // so is any offer that was introduced but never announced.
    const Offer* now = nullptr;
    for (auto& o : c->offers_) {
      if (o->proxy == offer) {
        now = o.get();
      } else {
        destroyWith(o->proxy, kOfferDestroy);
        o.reset();
      }
    }
    std::erase(c->offers_, nullptr);
    c->selection_ = now;
    ++c->selection_serial_;
  }
  static void finished(void* data, wl_proxy*) {
    auto* c = static_cast<Connection*>(data);
    c->fail(base::Error(fmt::format(
        "the data device of Wayland display \"{}\" was finished (its seat is gone)", c->name_)));
  }
  static void primarySelection(void* data, wl_proxy*, wl_proxy* offer) {
    // The primary selection is not archived.
    if (offer != nullptr) static_cast<Connection*>(data)->dropOffer(offer);
  }
  static void offerMime(void* data, wl_proxy*, const char* mime) {
    auto* o = static_cast<Offer*>(data);
    // The hint is looked for in every type offered, however many come
    // before it: a source cannot push it out of what is kept.
    if (std::string_view(mime) == kMimeSecretHint) o->secret_hint = true;
    if (o->mime_types.size() < kMaxMimeTypes) o->mime_types.emplace_back(mime);
  }
  static void send(void* data, wl_proxy*, const char* mime, int32_t fd) {
    static_cast<Source*>(data)->events->onSend(mime, base::UniqueFd(fd));
  }
  static void cancelled(void* data, wl_proxy*) {
    static_cast<Source*>(data)->events->onCancelled();
  }

  static constexpr wl_registry_listener kRegistry{global, globalRemove};
  static constexpr DeviceListener kDevice{dataOffer, selection, finished, primarySelection};
  static constexpr OfferListener kOffer{offerMime};
  static constexpr SourceListener kSource{send, cancelled};
};

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& display) {
  std::unique_ptr<Connection> c(new Connection());
  if (auto st = c->connect(display); !st) return base::Fail(st.error());
  if (auto st = c->bind(); !st) return base::Fail(st.error());
  return c;
}

Offers Connection::Probe(const std::string& display, std::string* detail) {
  Connection c;
  if (auto st = c.connect(display); !st) {
    *detail = st.error().message();
    return Offers::kUnreachable;
  }
  std::vector<std::string> names;
  for (const auto& g : c.globals_) names.push_back(g.interface);
  const Protocol* p = chooseProtocol(names);
  if (p == nullptr) {
    *detail = fmt::format(
        "the compositor of Wayland display \"{}\" offers no data-control protocol", c.name_);
    return Offers::kNoDataControl;
  }
  *detail = fmt::format("{} on {}", p->manager_name, c.name_);
  return Offers::kDataControl;
}

base::Status Connection::connect(const std::string& display) {
  name_ = shown(display);
  errno = 0;
  display_.reset(wl_display_connect(display.empty() ? nullptr : display.c_str()));
  if (!display_) {
    return base::Failf("cannot connect to Wayland display \"{}\": {}", name_,
                       std::strerror(errno != 0 ? errno : ENOENT));
  }
  registry_ = reinterpret_cast<wl_proxy*>(wl_display_get_registry(display_.get()));
  listen(registry_, &Listeners::kRegistry, this);
  if (!roundTrip(Clock::now() + kRoundTripTimeout)) {
    return base::Failf("Wayland display \"{}\" did not list its globals: {}", name_,
                       broken_ ? error_.message() : "no answer");
  }
  return {};
}

const Connection::Global* Connection::global(const char* interface) const {
  for (const auto& g : globals_) {
    if (g.interface == interface) return &g;
  }
  return nullptr;
}

base::Status Connection::bind() {
  std::vector<std::string> names;
  for (const auto& g : globals_) names.push_back(g.interface);
  protocol_ = chooseProtocol(names);
  if (protocol_ == nullptr) {
    return base::Failf("the compositor of Wayland display \"{}\" offers no data-control protocol",
                       name_);
  }
  const Global* seat = global(wl_seat_interface.name);
  if (seat == nullptr) return base::Failf("Wayland display \"{}\" has no seat", name_);
  const Global* manager = global(protocol_->manager_name);
  seat_name_ = seat->name;
  manager_name_ = manager->name;
  version_ = std::min(manager->version, protocol_->max_version);
  // Copies: a removal while waiting below would take the entries away.
  const uint32_t seat_global = seat->name, manager_global = manager->name;
  auto* registry = reinterpret_cast<wl_registry*>(registry_);
  seat_ = static_cast<wl_proxy*>(wl_registry_bind(registry, seat_global, &wl_seat_interface, 1));
  manager_ = static_cast<wl_proxy*>(
      wl_registry_bind(registry, manager_global, protocol_->manager, version_));
  device_ = wl_proxy_marshal_flags(manager_, kManagerGetDataDevice, protocol_->device, version_, 0,
                                   nullptr, seat_);
  listen(device_, &Listeners::kDevice, this);
  // The compositor announces the current selection to a new device at once.
  if (!roundTrip(Clock::now() + kRoundTripTimeout)) {
    return base::Failf("Wayland display \"{}\" did not set up a data device: {}", name_,
                       broken_ ? error_.message() : "no answer");
  }
  return {};
}

Connection::~Connection() {
  for (auto& o : offers_) destroyWith(o->proxy, kOfferDestroy);
  for (auto& s : sources_) destroyWith(s->proxy, kSourceDestroy);
  if (device_ != nullptr) destroyWith(device_, kDeviceDestroy);
  if (manager_ != nullptr) destroyWith(manager_, kManagerDestroy);
  if (seat_ != nullptr) wl_proxy_destroy(seat_);  // version 1 has no release request
  if (registry_ != nullptr) wl_proxy_destroy(registry_);
  if (display_ && !broken_) wl_display_flush(display_.get());
}

void Connection::fail(base::Error e) {
  if (broken_) return;
  broken_ = true;
  error_ = std::move(e);
}

void Connection::dropOffer(wl_proxy* proxy) {
  for (auto& o : offers_) {
    if (o->proxy != proxy) continue;
    if (selection_ == o.get()) selection_ = nullptr;
    destroyWith(o->proxy, kOfferDestroy);
    o.reset();
  }
  std::erase(offers_, nullptr);
}

bool Connection::pump(std::span<pollfd> fds, Clock::time_point deadline) {
  if (broken_) return false;
  wl_display* d = display_.get();
  auto broke = [&] {
    int err = wl_display_get_error(d);
    std::string why;
    if (err == EPROTO) {
      const wl_interface* iface = nullptr;
      uint32_t id = 0;
      uint32_t code = wl_display_get_protocol_error(d, &iface, &id);
      why = fmt::format("protocol error {} on {}", code, iface != nullptr ? iface->name : "?");
    } else {
      why = std::strerror(err != 0 ? err : EPIPE);
    }
    fail(base::Error(fmt::format("lost the connection to Wayland display \"{}\": {}", name_, why)));
    return false;
  };
  while (wl_display_prepare_read(d) != 0) {
    if (wl_display_dispatch_pending(d) < 0) return broke();
  }
  short want = POLLIN;
  if (wl_display_flush(d) < 0) {
    if (errno != EAGAIN) {
      wl_display_cancel_read(d);
      return broke();
    }
    want |= POLLOUT;  // the socket is full: wake when it drains
  }
  std::vector<pollfd> all;
  all.reserve(fds.size() + 1);
  all.push_back(pollfd{wl_display_get_fd(d), want, 0});
  all.insert(all.end(), fds.begin(), fds.end());
  int r = ::poll(all.data(), all.size(), pollTimeout(deadline));
  if (r < 0) {
    for (auto& p : all) p.revents = 0;  // interrupted: the caller loops
  }
  if ((all[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    if (wl_display_read_events(d) < 0) return broke();
  } else {
    wl_display_cancel_read(d);
  }
  for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i + 1].revents;
  if (wl_display_dispatch_pending(d) < 0) return broke();
  return !broken_;
}

bool Connection::roundTrip(Clock::time_point deadline) {
  if (broken_) return false;
  bool done = false;
  wl_callback* cb = wl_display_sync(display_.get());
  static constexpr wl_callback_listener kDone{
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(cb, &kDone, &done);
  while (!done && pump({}, deadline) && Clock::now() < deadline) {
  }
  wl_callback_destroy(cb);
  return done && !broken_;
}

void Connection::receive(const Offer& offer, const char* mime, int fd) {
  wl_proxy_marshal_flags(offer.proxy, kOfferReceive, nullptr, wl_proxy_get_version(offer.proxy), 0,
                         mime, fd);
}

void Connection::setSelection(const std::vector<std::string>& mime_types, SourceEvents* events) {
  wl_proxy* proxy = wl_proxy_marshal_flags(manager_, kManagerCreateDataSource, protocol_->source,
                                           version_, 0, nullptr);
  sources_.push_back(std::make_unique<Source>(Source{proxy, events}));
  listen(proxy, &Listeners::kSource, sources_.back().get());
  for (const auto& m : mime_types) {
    wl_proxy_marshal_flags(proxy, kSourceOffer, nullptr, version_, 0, m.c_str());
  }
  wl_proxy_marshal_flags(device_, kDeviceSetSelection, nullptr, version_, 0, proxy);
}

}  // namespace darv::clipboard::wayland
