// The serving source of written content: sets the selection and writes the
// data to every reader, several at a time, until another client takes the
// selection and the last transfer has ended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "clipboard/wayland_internal.h"

namespace darv::clipboard::wayland {
namespace {

// How long a transfer may stall before it is dropped, and the largest
// write; the wait of the event loop while nothing happens.
constexpr auto kTransferStall = std::chrono::seconds(10);
constexpr size_t kMaxWrite = 256 * 1024;
constexpr auto kIdleWait = std::chrono::seconds(1);

struct Transfer {
  base::UniqueFd fd;
  size_t offset = 0;
  Clock::time_point last;
};

class Serving : public SourceEvents {
 public:
  void onSend(std::string_view, base::UniqueFd fd) override {
    // Non-blocking: one slow reader must not hold up the others or the
    // event loop.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
    transfers.push_back(Transfer{std::move(fd), 0, Clock::now()});
  }
  void onCancelled() override { cancelled = true; }

  std::vector<Transfer> transfers;
  bool cancelled = false;
};

// Writes what the reader takes now; false once the transfer has ended
// (all written, or the reader went away).
bool advance(Transfer& t, std::string_view data) {
  while (t.offset < data.size()) {
    size_t n = std::min(kMaxWrite, data.size() - t.offset);
    ssize_t w = ::write(t.fd.get(), data.data() + t.offset, n);
    if (w > 0) {
      t.offset += static_cast<size_t>(w);
      t.last = Clock::now();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return w < 0 && errno == EAGAIN;
  }
  return false;
}

}  // namespace

int serveSelection(const std::string& display, std::string_view data,
                   const std::vector<std::string>& mime_types, ServeReport& report) {
  // A reader that closes its end early must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto opened = Connection::Open(display);
  if (!opened) {
    report.send(false);
    return 1;
  }
  Connection& c = **opened;
  Serving serving;
  c.setSelection(mime_types, &serving);
  // The compositor has taken the source once it has handled the request
  // without cancelling it.
  if (!c.roundTrip(Clock::now() + kRoundTripTimeout) || serving.cancelled) {
    report.send(false);
    return 1;
  }
  report.send(true);

  auto& transfers = serving.transfers;
  while (!serving.cancelled || !transfers.empty()) {
    std::vector<pollfd> fds;
    for (const auto& t : transfers) fds.push_back(pollfd{t.fd.get(), POLLOUT, 0});
    // A compositor that went away leaves nothing to serve.
    if (!c.pump(fds, Clock::now() + kIdleWait)) return 0;
    auto now = Clock::now();
    // Transfers added by this pump were not polled: try them too.
    for (size_t i = transfers.size(); i-- > 0;) {
      bool polled = i < fds.size();
      bool ready = !polled || fds[i].revents != 0;
      bool going = ready ? advance(transfers[i], data) : true;
      if (!going || now - transfers[i].last > kTransferStall) {
        transfers.erase(transfers.begin() + static_cast<long>(i));
      }
    }
  }
  return 0;
}

}  // namespace darv::clipboard::wayland
