// A compositor reduced to what a clipboard manager sees, for the cases sway
// cannot show: one seat and, with --ext, the selection through
// ext-data-control-v1 (newer KWin offers only that one); without it no
// data-control protocol at all (as GNOME's compositor). --wlr-global also
// announces a wlroots data-control manager that nobody may bind, to show
// which one a client prefers.
//
//   clipboard_test_compositor SOCKET_PATH [--ext] [--wlr-global]
//
// Serves until SIGTERM. The selection is relayed as a compositor does: a
// source set by one client is announced to every data device as a new
// offer, reads are passed to the source as send events, and the previous
// source is cancelled.
#include <signal.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ext-data-control-v1-server.h"
#include "wlr-data-control-unstable-v1-server.h"

namespace {

struct Source {
  wl_resource* resource;
  std::vector<std::string> mimes;
};

struct State {
  wl_display* display = nullptr;
  std::vector<wl_resource*> devices;
  Source* selection = nullptr;
  std::vector<Source*> sources;
};
State state;

Source* SourceOf(wl_resource* r) { return static_cast<Source*>(wl_resource_get_user_data(r)); }

void DestroyResource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

// An offer's user data is its source while that is the selection, else null.
void OfferReceive(wl_client*, wl_resource* offer, const char* mime, int32_t fd) {
  auto* src = static_cast<Source*>(wl_resource_get_user_data(offer));
  if (src != nullptr && src == state.selection) {
    ext_data_control_source_v1_send_send(src->resource, mime, fd);
  }
  close(fd);
}
const struct ext_data_control_offer_v1_interface kOfferImpl = {OfferReceive, DestroyResource};

// Announces the selection to one device: a new offer, its types, then the
// selection event (null when empty).
void Announce(wl_resource* device) {
  wl_client* client = wl_resource_get_client(device);
  if (state.selection == nullptr) {
    ext_data_control_device_v1_send_selection(device, nullptr);
    return;
  }
  wl_resource* offer = wl_resource_create(client, &ext_data_control_offer_v1_interface,
                                          wl_resource_get_version(device), 0);
  wl_resource_set_implementation(offer, &kOfferImpl, state.selection, nullptr);
  ext_data_control_device_v1_send_data_offer(device, offer);
  for (const auto& m : state.selection->mimes)
    ext_data_control_offer_v1_send_offer(offer, m.c_str());
  ext_data_control_device_v1_send_selection(device, offer);
}

void SetSelection(Source* src) {
  if (state.selection != nullptr && state.selection != src) {
    ext_data_control_source_v1_send_cancelled(state.selection->resource);
  }
  state.selection = src;
  for (wl_resource* d : state.devices) Announce(d);
}

void SourceOffer(wl_client*, wl_resource* r, const char* mime) {
  SourceOf(r)->mimes.emplace_back(mime);
}
const struct ext_data_control_source_v1_interface kSourceImpl = {SourceOffer, DestroyResource};
void SourceGone(wl_resource* r) {
  Source* src = SourceOf(r);
  std::erase(state.sources, src);
  if (state.selection == src) SetSelection(nullptr);
  delete src;
}

void DeviceSetSelection(wl_client*, wl_resource*, wl_resource* source) {
  SetSelection(source != nullptr ? SourceOf(source) : nullptr);
}
void DeviceSetPrimary(wl_client*, wl_resource*, wl_resource* source) {
  // No primary selection here: the source is refused at once.
  if (source != nullptr) ext_data_control_source_v1_send_cancelled(source);
}
const struct ext_data_control_device_v1_interface kDeviceImpl = {DeviceSetSelection,
                                                                 DestroyResource, DeviceSetPrimary};
void DeviceGone(wl_resource* r) { std::erase(state.devices, r); }

void CreateSource(wl_client* client, wl_resource* manager, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &ext_data_control_source_v1_interface,
                                      wl_resource_get_version(manager), id);
  auto* src = new Source{r, {}};
  state.sources.push_back(src);
  wl_resource_set_implementation(r, &kSourceImpl, src, SourceGone);
}
void GetDevice(wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
  wl_resource* r = wl_resource_create(client, &ext_data_control_device_v1_interface,
                                      wl_resource_get_version(manager), id);
  wl_resource_set_implementation(r, &kDeviceImpl, nullptr, DeviceGone);
  state.devices.push_back(r);
  Announce(r);
}
const struct ext_data_control_manager_v1_interface kManagerImpl = {CreateSource, GetDevice,
                                                                   DestroyResource};

void BindManager(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &ext_data_control_manager_v1_interface,
                                      static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kManagerImpl, nullptr, nullptr);
}
// A manager nobody is meant to bind: binding it is a fault of the client.
void BindWlr(wl_client* client, void*, uint32_t, uint32_t) {
  wl_client_post_implementation_error(client, "the wlroots manager is announced only");
}

// The seat has no input devices: clients only name it.
void SeatRelease(wl_client*, wl_resource* r) { wl_resource_destroy(r); }
void SeatGet(wl_client* client, wl_resource*, uint32_t) {
  wl_client_post_implementation_error(client, "this seat has no input devices");
}
const struct wl_seat_interface kSeatImpl = {SeatGet, SeatGet, SeatGet, SeatRelease};
void BindSeat(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kSeatImpl, nullptr, nullptr);
  wl_seat_send_capabilities(r, 0);
}

int Stop(int, void* display) {
  wl_display_terminate(static_cast<wl_display*>(display));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH [--ext] [--wlr-global]\n", argv[0]);
    return 2;
  }
  bool ext = false, wlr = false;
  for (int i = 2; i < argc; ++i) {
    ext |= std::strcmp(argv[i], "--ext") == 0;
    wlr |= std::strcmp(argv[i], "--wlr-global") == 0;
  }
  state.display = wl_display_create();
  if (wl_display_add_socket(state.display, argv[1]) != 0) {
    std::perror("wl_display_add_socket");
    return 1;
  }
  wl_global_create(state.display, &wl_seat_interface, 1, nullptr, BindSeat);
  if (ext) {
    wl_global_create(state.display, &ext_data_control_manager_v1_interface, 1, nullptr,
                     BindManager);
  }
  if (wlr) {
    wl_global_create(state.display, &zwlr_data_control_manager_v1_interface, 2, nullptr, BindWlr);
  }
  wl_event_loop* loop = wl_display_get_event_loop(state.display);
  wl_event_loop_add_signal(loop, SIGTERM, Stop, state.display);
  wl_event_loop_add_signal(loop, SIGINT, Stop, state.display);
  wl_display_run(state.display);
  wl_display_destroy_clients(state.display);
  wl_display_destroy(state.display);
  return 0;
}
