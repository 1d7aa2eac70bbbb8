// A Wayland compositor's selection as a Clipboard: one data-control
// connection, reads of the current offer through pipes, waits that end on
// the compositor's announcement of a new selection, and writes served by a
// detached process.
#include <cstdint>
#include <utility>

#include "clipboard/wayland_internal.h"

namespace darv::clipboard {
namespace {

using wayland::Clock;
using wayland::Got;

// The text types in the order of preference, as sources name them.
constexpr const char* kTextMimes[] = {kMimeTextUtf8, "UTF8_STRING", "text/plain"};
// A source that answered with nothing may not have been ready: it is asked
// again (once per poll interval) up to this many times in all.
constexpr int kMaxEmptyReads = 3;

class WaylandClipboard : public Clipboard {
 public:
  explicit WaylandClipboard(std::string display) : display_(std::move(display)) {}

  base::Status Init() override;
  base::Status Health() const override;
  Pacing pacing() const override { return Pacing::kChanges; }
  Snapshot Read(const ReadLimits& limits, std::stop_token stop) override;
  void WaitForChange(Clock::time_point until, std::stop_token stop) override;
  bool WriteText(std::string_view text) override {
    return write(text, {kMimeTextUtf8, "UTF8_STRING"});
  }
  bool WriteImage(std::string_view png) override { return write(png, {kMimePng}); }

 private:
  bool connected() const { return conn_ && !conn_->broken(); }
  // Whether a read would find something not read yet.
  bool due() const { return conn_->selection_serial() != read_serial_ || again_; }
  bool write(std::string_view data, std::vector<std::string> mimes);

  const std::string display_;
  std::unique_ptr<wayland::Connection> conn_;
  uint64_t read_serial_ = 0;  // the selection the last read was of
  bool again_ = false;        // the last read is worth repeating
  int empty_reads_ = 0;       // of the selection read_serial_
  uint64_t secrets_ = 0;      // secrets found, to tell each from the last
  StopWake wake_;
};

base::Status WaylandClipboard::Init() {
  if (connected()) return {};
  conn_.reset();
  auto c = wayland::Connection::Open(display_);
  if (!c) return base::Fail(c.error());
  conn_ = std::move(*c);
  read_serial_ = 0;
  again_ = false;
  return {};
}

base::Status WaylandClipboard::Health() const {
  if (conn_ && conn_->broken()) return base::Fail(conn_->error());
  return {};
}

Snapshot WaylandClipboard::Read(const ReadLimits& limits, std::stop_token stop) {
  if (!connected() || !wake_.ready()) return {};
  // Takes the events that arrived since the last wait, without blocking.
  if (!conn_->pump({}, Clock::now())) return {};
  Snapshot s;
  if (!due()) {
    s.unchanged = true;
    return s;
  }
  const uint64_t serial = conn_->selection_serial();
  if (serial != read_serial_) empty_reads_ = 0;
  read_serial_ = serial;
  again_ = false;
  const wayland::Offer* offer = conn_->selection();
  if (offer == nullptr) return s;  // an empty selection
  if (offer->secret_hint) {
    // Never read: the offer alone says that it is a secret.
    s.secret = true;
    s.secret_id = std::to_string(++secrets_);
    return s;
  }

  auto on_stop = wake_.arm(stop);
  const auto deadline = Clock::now() + kReadTimeout;
  std::string data;
  // Reads one type; true when the read is over for this selection (taken,
  // or not worth going on with).
  auto settled = [&](Got got) {
    switch (got) {
      case Got::kData:
      case Got::kTooLarge:
        return false;  // the caller looks at what came
      case Got::kEmpty:
        again_ = ++empty_reads_ < kMaxEmptyReads;
        return false;
      case Got::kTimeout:
        // A source that stalled has had its bound; it is not asked again
        // until the selection changes.
      case Got::kSuperseded:
      case Got::kStopped:
      case Got::kBroken:
        return true;
    }
    return true;
  };

  if (offer->has(kMimePng)) {
    Got got = wayland::readOffer(*conn_, *offer, kMimePng, limits.max_image, deadline, stop, wake_,
                                 &data);
    if (got == Got::kData) {
      again_ = false;
      s.image = std::move(data);
      return s;
    }
    if (settled(got)) return s;
    // No image we can hold: the text, if any, counts, unless the selection
    // changed meanwhile (the next read is then of the new one).
    if (conn_->selection_serial() != serial) return s;
  }
  for (const char* mime : kTextMimes) {
    if (!offer->has(mime)) continue;
    Got got =
        wayland::readOffer(*conn_, *offer, mime, limits.max_text, deadline, stop, wake_, &data);
    if (got == Got::kData) {
      again_ = false;
      s.text = std::move(data);
    } else if (got == Got::kTooLarge) {
      again_ = false;
      s.text_too_long = true;
    } else {
      settled(got);
    }
    break;
  }
  return s;
}

void WaylandClipboard::WaitForChange(Clock::time_point until, std::stop_token stop) {
  if (!connected() || !wake_.ready()) {
    Clipboard::WaitForChange(until, std::move(stop));
    return;
  }
  // A stop request wakes the poll through the eventfd, so the wait needs no
  // wake-ups of its own: an idle clipboard costs nothing.
  auto on_stop = wake_.arm(stop);
  while (!due() && !stop.stop_requested() && Clock::now() < until) {
    pollfd p{wake_.fd(), POLLIN, 0};
    if (!conn_->pump({&p, 1}, until)) return;
    if ((p.revents & POLLIN) != 0) wake_.clear(stop);
  }
}

bool WaylandClipboard::write(std::string_view data, std::vector<std::string> mimes) {
  return startServingProcess(
      [&](ServeReport& report) { return wayland::serveSelection(display_, data, mimes, report); });
}

}  // namespace

std::unique_ptr<Clipboard> NewWaylandClipboard(std::string display) {
  return std::make_unique<WaylandClipboard>(std::move(display));
}

}  // namespace darv::clipboard
