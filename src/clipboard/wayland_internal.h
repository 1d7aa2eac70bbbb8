// The Wayland backend's parts, one file each: the connection with its
// data-control binding, selection tracking and bounded event loop (here and
// wayland_connection.cpp), the pipe reads of an offer (wayland_reader.cpp),
// the serving source that holds written content (wayland_server.cpp), and
// the Clipboard that ties them together (wayland_clipboard.cpp).
//
// A client of the data-control protocols needs no surface and no focus: the
// compositor announces every new selection of the seat to it as an offer
// (the MIME types it has), and reads go through a pipe whose write end the
// offer's source gets. Nothing here blocks without a bound: every wait is a
// poll on the display's descriptor with a deadline.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "clipboard/backend.h"
#include "clipboard/clipboard.h"

struct wl_display;
struct wl_interface;
struct wl_proxy;

namespace darv::clipboard::wayland {

using Clock = std::chrono::steady_clock;

// How long the compositor may take to answer a round trip (the globals, the
// current selection, a new source taken): it answers at once unless hung.
inline constexpr auto kRoundTripTimeout = std::chrono::seconds(5);

// One of the two data-control protocols. Their messages are the same, in
// the same order with the same arguments; they differ only in the names of
// their interfaces. So this table is all that tells them apart, and every
// request and event goes through the same code for both.
struct Protocol {
  const char* manager_name;  // the global's interface name
  uint32_t max_version;      // the highest version this code speaks
  const wl_interface* manager;
  const wl_interface* device;
  const wl_interface* source;
  const wl_interface* offer;
};
extern const Protocol kExtDataControl;
extern const Protocol kWlrDataControl;
// In the order of preference: the standard protocol first (newer KWin
// offers only that one), the wlroots one (sway, Hyprland, older KWin) else.
inline const Protocol* const kProtocols[] = {&kExtDataControl, &kWlrDataControl};

// The protocol to use among the globals a compositor announces (interface
// names), or null when it offers neither.
const Protocol* chooseProtocol(const std::vector<std::string>& globals);

// A selection as another client offers it. Valid until the next selection
// event: the connection destroys it then.
struct Offer {
  wl_proxy* proxy = nullptr;
  std::vector<std::string> mime_types;  // the first kMaxMimeTypes offered
  // The password-manager hint was offered, wherever it stood in the list.
  bool secret_hint = false;

  bool has(std::string_view mime) const;
};

// What a source that this client set as the selection is asked to do.
class SourceEvents {
 public:
  virtual ~SourceEvents() = default;
  // A reader wants the data as mime through fd (now the callee's).
  virtual void onSend(std::string_view mime, base::UniqueFd fd) = 0;
  // Another client took the selection: no more sends will come.
  virtual void onCancelled() = 0;
};

struct DisplayCloser {
  void operator()(wl_display* d) const;
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayCloser>;

enum class Offers { kUnreachable, kNoDataControl, kDataControl };

// A data-control client of one compositor: the seat's data device, the
// current selection, and sources this client sets. Used by one thread.
class Connection {
 public:
  // Connects to the display (a socket name in $XDG_RUNTIME_DIR, or an
  // absolute path; $WAYLAND_DISPLAY when empty), binds the first seat and
  // the preferred data-control manager, gets the seat's data device and
  // waits (bounded) until the compositor has announced the current
  // selection. Fails when any of that cannot be had.
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> Open(const std::string& display);
  // What the compositor offers a clipboard manager, for the choice of
  // backend: connects and lists the globals (a bounded wait). detail gets
  // why the display cannot be reached, or the protocol it offers.
  static Offers Probe(const std::string& display, std::string* detail);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Protocol& protocol() const { return *protocol_; }
  // The display as the user named it, for messages.
  const std::string& name() const { return name_; }

  // The current selection, or null when it is empty; and a count of
  // selection events, which grows with every new selection.
  const Offer* selection() const { return selection_; }
  uint64_t selection_serial() const { return selection_serial_; }

  // One round of the event loop: sends the queued requests, waits until
  // the compositor sends events, one of fds is ready (its revents are set)
  // or the deadline passes, and dispatches the events. False once the
  // connection is broken.
  bool pump(std::span<pollfd> fds, Clock::time_point deadline);
  // Waits until the compositor has handled every request sent so far.
  // False on a broken connection or at the deadline.
  bool roundTrip(Clock::time_point deadline);
  bool broken() const { return broken_; }
  // What broke the connection.
  const base::Error& error() const { return error_; }

  // Asks the offer's source to write mime to fd; the request is sent by the
  // next pump.
  void receive(const Offer& offer, const char* mime, int fd);
  // Sets the selection to a new source offering mime_types. events must
  // outlive the connection.
  void setSelection(const std::vector<std::string>& mime_types, SourceEvents* events);

 private:
  struct Listeners;
  struct Global {
    uint32_t name;
    std::string interface;
    uint32_t version;
  };
  struct Source;

  Connection() = default;
  // Connects and gathers the globals.
  base::Status connect(const std::string& display);
  // Binds the seat and the manager and makes the data device.
  base::Status bind();
  const Global* global(const char* interface) const;
  void fail(base::Error e);
  void dropOffer(wl_proxy* proxy);

  std::string name_;
  DisplayPtr display_;
  wl_proxy* registry_ = nullptr;
  std::vector<Global> globals_;
  const Protocol* protocol_ = nullptr;
  uint32_t seat_name_ = 0;  // of the globals in use, to notice their removal
  uint32_t manager_name_ = 0;
  uint32_t version_ = 0;  // of the manager and what it makes
  wl_proxy* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  std::vector<std::unique_ptr<Offer>> offers_;  // introduced and not yet destroyed
  const Offer* selection_ = nullptr;            // one of offers_, or null
  uint64_t selection_serial_ = 0;
  std::vector<std::unique_ptr<Source>> sources_;
  bool broken_ = false;
  base::Error error_;
};

// How a read of one MIME type ended.
enum class Got {
  kData,        // out holds the content
  kEmpty,       // the source closed its end without writing
  kTooLarge,    // more than the limit; nothing kept
  kTimeout,     // no bytes for kDataTimeout, or the whole read took too long
  kSuperseded,  // a new selection came while reading: this one is gone
  kStopped,     // stop was requested
  kBroken,      // the connection broke
};

// Reads the offer (the current selection) as mime through a pipe: at most
// max bytes, each chunk within kDataTimeout of the last (the first within
// kDataTimeout of the request), all before deadline. The connection's
// events keep being dispatched meanwhile, so a stalled source never stalls
// the event loop. wake (armed by the caller) ends the wait on stop.
Got readOffer(Connection& c, const Offer& offer, const char* mime, size_t max,
              Clock::time_point deadline, const std::stop_token& stop, StopWake& wake,
              std::string* out);

// The serving source, run in the process that startServingProcess starts:
// sets the selection of the display ($WAYLAND_DISPLAY when empty) to data
// offered as each of mime_types, reports through report once the
// compositor has taken it (or cannot), and writes the data to every reader
// until another client takes the selection and the last transfer has ended.
// Returns the exit status for the process.
int serveSelection(const std::string& display, std::string_view data,
                   const std::vector<std::string>& mime_types, ServeReport& report);

}  // namespace darv::clipboard::wayland
