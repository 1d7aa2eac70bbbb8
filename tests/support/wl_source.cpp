#include "support/wl_source.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "wlr-data-control-unstable-v1-client.h"

namespace darv::testing {

using Clock = std::chrono::steady_clock;

struct WlSource::State {
  WlSource* owner = nullptr;
  std::vector<std::pair<std::string, std::string>> types;
  WlSourceOptions opts;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  zwlr_data_control_source_v1* source = nullptr;
  std::vector<zwlr_data_control_offer_v1*> offers;  // of this client's own device
  std::vector<int> held;                            // pipes a hung source keeps open
  int wake = -1;  // an eventfd, written to stop the serving thread
  // Requests (descriptor, MIME type) the serving thread has yet to answer.
  std::vector<std::pair<int, std::string>> pending;

  ~State() {
    for (int fd : held) ::close(fd);
    for (const auto& p : pending) ::close(p.first);
    // Offers that were read but not yet handed out are proxies already:
    // handed out now, they are destroyed with the others.
    if (display != nullptr) wl_display_dispatch_pending(display);
    DropOffers(nullptr);
    if (source != nullptr) zwlr_data_control_source_v1_destroy(source);
    if (device != nullptr) zwlr_data_control_device_v1_destroy(device);
    if (manager != nullptr) zwlr_data_control_manager_v1_destroy(manager);
    if (seat != nullptr) wl_seat_destroy(seat);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
    if (wake >= 0) ::close(wake);
  }

  // One round of the event loop, bounded by timeout_ms; false once the
  // connection is broken.
  // An idle source sleeps until the compositor, or stop through wake,
  // wakes it.
  bool Pump(int timeout_ms) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    wl_display_flush(display);
    pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, timeout_ms) > 0 && p[0].revents != 0) {
      if (wl_display_read_events(display) < 0) return false;
    } else {
      wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0;
  }
  bool RoundTrip() {
    bool done = false;
    wl_callback* cb = wl_display_sync(display);
    static constexpr wl_callback_listener kDone{
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(cb, &kDone, &done);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done && Clock::now() < deadline && Pump(100)) {
    }
    wl_callback_destroy(cb);
    return done;
  }

  // Only the serving thread writes (with SIGPIPE blocked): requests that
  // come while the constructor waits are answered once it runs.
  void Answer() {
    std::vector<std::pair<int, std::string>> requests;
    requests.swap(pending);
    for (const auto& [fd, mime] : requests) Write(fd, mime);
  }
  void Write(int fd, const std::string& mime) {
    const std::string* data = nullptr;
    for (const auto& [m, d] : types) {
      if (m == mime) data = &d;
    }
    if (opts.never_write) {
      held.push_back(fd);
      return;
    }
    if (data == nullptr || opts.refuse > 0) {
      if (opts.refuse > 0) --opts.refuse;
      ::close(fd);
      return;
    }
    do {
      size_t off = 0;
      while (off < data->size() && !owner->stop_) {
        ssize_t n = ::write(fd, data->data() + off, data->size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (off < data->size()) break;  // the reader went away
    } while (opts.endless && !owner->stop_);
    ::close(fd);
  }

  static void OnGlobal(void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
    auto* s = static_cast<State*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && s->seat == nullptr) {
      s->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
      s->manager = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
    }
  }
  static void OnGlobalRemove(void*, wl_registry*, uint32_t) {}
  // This client's own device hears of every selection too. The offers are
  // of no use to a source; each goes once the next selection is announced
  // (one destroyed in its own data_offer event is never freed by libwayland
  // 1.21, as LeakSanitizer shows).
  static void OnDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* o) {
    static_cast<State*>(data)->offers.push_back(o);
  }
  static void OnSelection(void* data, zwlr_data_control_device_v1*,
                          zwlr_data_control_offer_v1* current) {
    static_cast<State*>(data)->DropOffers(current);
  }
  void DropOffers(zwlr_data_control_offer_v1* keep) {
    for (auto* o : offers) {
      if (o != keep) zwlr_data_control_offer_v1_destroy(o);
    }
    offers.clear();
    if (keep != nullptr) offers.push_back(keep);
  }
  static void OnFinished(void*, zwlr_data_control_device_v1*) {}
  static void OnPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void OnSend(void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
    auto* s = static_cast<State*>(data);
    s->owner->requests_++;
    s->pending.emplace_back(fd, mime);
  }
  static void OnCancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<State*>(data)->owner->cancelled_ = true;
  }

  static constexpr wl_registry_listener kRegistry{OnGlobal, OnGlobalRemove};
  static constexpr zwlr_data_control_device_v1_listener kDevice{OnDataOffer, OnSelection,
                                                                OnFinished, OnPrimary};
  static constexpr zwlr_data_control_source_v1_listener kSource{OnSend, OnCancelled};
};

WlSource::WlSource(const std::string& display,
                   std::vector<std::pair<std::string, std::string>> types, WlSourceOptions opts)
    : st_(std::make_unique<State>()) {
  State& s = *st_;
  s.owner = this;
  s.wake = ::eventfd(0, EFD_CLOEXEC);
  s.types = std::move(types);
  s.opts = opts;
  s.display = wl_display_connect(display.c_str());
  if (s.display == nullptr) throw std::runtime_error("WlSource: cannot connect to " + display);
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &State::kRegistry, &s);
  if (!s.RoundTrip() || s.seat == nullptr || s.manager == nullptr) {
    throw std::runtime_error("WlSource: no seat or data-control manager on " + display);
  }
  s.device = zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
  zwlr_data_control_device_v1_add_listener(s.device, &State::kDevice, &s);
  s.source = zwlr_data_control_manager_v1_create_data_source(s.manager);
  zwlr_data_control_source_v1_add_listener(s.source, &State::kSource, &s);
  for (const auto& [mime, data] : s.types)
    zwlr_data_control_source_v1_offer(s.source, mime.c_str());
  zwlr_data_control_device_v1_set_selection(s.device, s.source);
  if (!s.RoundTrip() || cancelled_) throw std::runtime_error("WlSource: selection not taken");
  thread_ = std::thread([this] { serve(); });
}

WlSource::~WlSource() {
  stop_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(st_->wake, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Disconnecting (in State's destructor) gives up the selection.
}

void WlSource::serve() {
  // A reader that goes away mid-write must end the write, not the test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stop_ && st_->Pump(-1)) st_->Answer();
}

}  // namespace darv::testing
