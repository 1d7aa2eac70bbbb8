// The connection's core: the one lock around libssh, how callers wait for
// the socket without holding it, the liveness probe and closing.
#include "ssh/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"

// ssh_send_keepalive is declared with the server API but serves clients too.
#include <libssh/server.h>

namespace darv::ssh {
namespace {

using Clock = Connection::Clock;

constexpr auto kPollSlice = std::chrono::milliseconds(50);
// Longest a probe waits on a connection that keeps receiving data.
constexpr auto kProbeBusyCap = std::chrono::seconds(60);

}  // namespace

bool Connection::takeSlot(Clock::time_point deadline, bool wait) {
  std::unique_lock lk(slotsMu_);
  auto free = [&] { return slotsUsed_ < slotLimit_ || closed_.load(); };
  if (!free()) {
    if (!wait) return false;
    if (reclaimer_) {
      lk.unlock();
      reclaimer_();
      lk.lock();
    }
    if (!slotsCv_.wait_until(lk, deadline, free)) return false;
  }
  ++slotsUsed_;
  return true;
}

void Connection::giveSlot(bool opened) {
  {
    std::lock_guard lk(slotsMu_);
    --slotsUsed_;
    if (opened) {
      --channelsOpen_;
      lastClosed_ = Clock::now();
    }
  }
  slotsCv_.notify_all();
}

void Connection::noteOpened() {
  std::lock_guard lk(slotsMu_);
  ++channelsOpen_;
}

void Connection::learnLimit(int open) {
  const int limit = std::max(1, open);
  std::lock_guard lk(slotsMu_);
  if (limit >= slotLimit_) return;
  slotLimit_ = limit;
  base::Logf("[INFO] The archive host allows {} SSH session{} at a time; darv waits for a free one",
             limit, limit == 1 ? "" : "s");
}

int Connection::SessionLimit() const {
  std::lock_guard lk(slotsMu_);
  return slotLimit_;
}

bool Connection::ClosedWithin(Clock::duration d) const {
  std::lock_guard lk(slotsMu_);
  return lastClosed_ != Clock::time_point{} && Clock::now() - lastClosed_ < d;
}

int Connection::SessionsOpen() const {
  std::lock_guard lk(slotsMu_);
  return channelsOpen_;
}

Connection::~Connection() {
  std::lock_guard lk(sessionMu_);
  if (session_ != nullptr) {
    if (!closed_.load()) ssh_disconnect(session_);
    ssh_free(session_);
  }
}

base::Status Connection::Close() {
  if (closed_.exchange(true)) return {};
  // Only the socket is shut down here: operations in flight still hold their
  // channels, which die with the session when the last user lets go.
  if (shutdown(socket_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::Fail(base::ErrnoText(errno));
  }
  {
    std::lock_guard lk(progressMu_);
    ++progressEpoch_;
    progressCv_.notify_all();
  }
  { std::lock_guard lk(slotsMu_); }
  slotsCv_.notify_all();
  return {};
}

bool Connection::alive() {
  if (closed_.load()) return false;
  std::lock_guard lk(sessionMu_);
  return ssh_is_connected(session_) != 0;
}

bool Connection::HeardWithin(std::chrono::milliseconds d) {
  if (!alive()) return false;
  return Clock::now() - Clock::time_point(Clock::duration(lastHeard_.load())) < d;
}

void Connection::noteProgressLocked() {
  writePending_.store((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0);
  if (byteCounter_.in_bytes == seenInBytes_) return;
  seenInBytes_ = byteCounter_.in_bytes;
  lastHeard_.store(Clock::now().time_since_epoch().count());
  std::lock_guard lk(progressMu_);
  ++progressEpoch_;
  progressCv_.notify_all();
}

std::string Connection::errorTextLocked() {
  const char* e = ssh_get_error(session_);
  return e != nullptr && *e != '\0' ? e : "ssh: connection lost";
}

void Connection::waitForProgress(uint64_t seen, Clock::time_point deadline) {
  std::unique_lock lk(progressMu_);
  if (progressEpoch_ != seen) return;
  auto slice = std::min<Clock::duration>(kPollSlice, deadline - Clock::now());
  if (slice <= Clock::duration::zero()) return;
  if (!polling_) {
    polling_ = true;
    lk.unlock();
    pollfd pf{socket_.get(), static_cast<short>(POLLIN | (writePending_.load() ? POLLOUT : 0)), 0};
    poll(
        &pf, 1,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1);
    lk.lock();
    polling_ = false;
    ++progressEpoch_;
    progressCv_.notify_all();
  } else {
    progressCv_.wait_for(lk, slice, [&] { return progressEpoch_ != seen; });
  }
}

Connection::Drive Connection::drive(const std::function<bool()>& step, Clock::time_point deadline,
                                    Clock::duration silence) {
  const auto started = Clock::now();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(progressMu_);
      seen = progressEpoch_;
    }
    bool was_closed = closed_.load();
    {
      std::lock_guard lk(sessionMu_);
      bool done = step();
      noteProgressLocked();
      if (done) return Drive::kDone;
    }
    if (was_closed) return Drive::kClosed;
    const auto now = Clock::now();
    if (now >= deadline) return Drive::kDeadline;
    auto until = deadline;
    if (silence > Clock::duration::zero()) {
      const auto heard = Clock::time_point(Clock::duration(lastHeard_.load()));
      const auto quiet_end = std::max(started, heard) + silence;
      if (now >= quiet_end) return Drive::kSilent;
      until = std::min(until, quiet_end);
    }
    waitForProgress(seen, until);
  }
}

bool Connection::Probe() {
  std::lock_guard probe(probeMu_);
  if (closed_.load()) return false;
  {
    std::lock_guard lk(sessionMu_);
    // Sends the request with want-reply set and leaves libssh's one global
    // request slot pending; it discards the outcome itself.
    ssh_send_keepalive(session_);
    noteProgressLocked();
  }
  bool alive = false;
  auto answer = [&] {
    // With a global request pending, this call sends nothing: it only
    // processes input and reports how the pending request ended (should
    // the answer already have come, it asks a question of its own that
    // the host answers just the same).
    int rc = ssh_channel_cancel_forward(session_, nullptr, 0);
    if (rc == SSH_AGAIN) return false;
    alive = rc == SSH_OK ||
            (ssh_get_error_code(session_) == SSH_REQUEST_DENIED && ssh_is_connected(session_));
    return true;
  };
  // The answer queues behind whatever the channels have in flight, so on a
  // connection busy with a large transfer it can take longer than the
  // liveness bound. A host that keeps sending (window adjustments, output)
  // is alive: the wait goes on while bytes arrive, up to a cap. Only a whole
  // bound of silence counts as a lost connection.
  return drive(answer, Clock::now() + kProbeBusyCap, kLivenessBound) == Drive::kDone && alive;
}

}  // namespace darv::ssh
