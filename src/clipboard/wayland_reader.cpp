// Reading an offer: a pipe whose write end goes to the offer's source, read
// with the event loop running beside it, every wait bounded.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "clipboard/wayland_internal.h"

namespace darv::clipboard::wayland {
namespace {

// The most one read(2) takes from the pipe.
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

Got readOffer(Connection& c, const Offer& offer, const char* mime, size_t max,
              Clock::time_point deadline, const std::stop_token& stop, StopWake& wake,
              std::string* out) {
  out->clear();
  int fds[2];
  // Without a pipe nothing can be read this time; the caller may try again.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Got::kEmpty;
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  // Only our end is non-blocking: the source's end shares its flags with
  // whatever it is given, and sources write as if to a blocking pipe (one
  // that got EAGAIN would take it for the end of the reader).
  if (::fcntl(rd.get(), F_SETFL, O_NONBLOCK) != 0) return Got::kEmpty;
  const uint64_t serial = c.selection_serial();
  // The request carries a duplicate of the write end: ours closes now, so
  // that the source's close is the end of the data.
  c.receive(offer, mime, wr.get());
  wr.reset();

  auto last = Clock::now();  // of the request, then of the latest bytes
  for (;;) {
    if (stop.stop_requested()) return Got::kStopped;
    // The offer read from is gone: its source may well never answer now.
    if (c.selection_serial() != serial) return Got::kSuperseded;
    auto step = std::min(deadline, last + kDataTimeout);
    if (Clock::now() >= step) return Got::kTimeout;
    pollfd p[2] = {{rd.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (!c.pump(p, step)) return Got::kBroken;
    if ((p[1].revents & POLLIN) != 0) wake.clear(stop);
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    for (;;) {
      size_t had = out->size();
      out->resize(had + kReadChunk);
      ssize_t n = ::read(rd.get(), out->data() + had, kReadChunk);
      out->resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        if (out->size() > max) {
          // Closing the pipe tells the source to stop writing.
          std::string().swap(*out);
          return Got::kTooLarge;
        }
        last = Clock::now();
        continue;
      }
      if (n == 0) return out->empty() ? Got::kEmpty : Got::kData;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // A broken transfer: what came is not the whole content.
      out->clear();
      return Got::kEmpty;
    }
  }
}

}  // namespace darv::clipboard::wayland
