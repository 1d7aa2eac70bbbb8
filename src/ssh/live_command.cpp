// A command kept running on a channel of its own (LiveCommand): each turn
// writes a request to its input, which stays open, and reads its reply.
#include <algorithm>

#include <fmt/format.h>

#include "ssh/channel.h"
#include "ssh/connection.h"

namespace darv::ssh {
namespace {

using Clock = Connection::Clock;

}  // namespace

tl::expected<void, RunError> Connection::Channel::converse(
    std::span<const std::string_view> request, const std::function<bool(std::string_view)>& reply,
    Clock::time_point deadline, std::chrono::milliseconds timeout, bool& unread) {
  Progress p;
  p.input = request;
  p.end_input = false;
  p.skipWritten();
  auto round = [&] {
    const bool more_input = feedLocked(p);
    drainLocked(p);
    // Standard output ended: the command is gone.
    return p.stream_done[0] || p.broken || p.write_error || !p.out.out.empty() || more_input;
  };
  std::string& err = p.out.err;
  for (;;) {
    const Drive d = conn_.drive(round, deadline);
    if (!p.out.out.empty()) {
      std::string chunk;
      chunk.swap(p.out.out);
      if (reply(chunk)) {
        unread = !p.allWritten();
        return {};
      }
    }
    if (d == Drive::kDeadline) {
      RunError e = stopped(timedOutText(timeout), std::move(err), true);
      e.timed_out = true;
      return tl::unexpected(std::move(e));
    }
    if (d == Drive::kClosed || p.broken) {
      return tl::unexpected(
          lost(RunPhase::kWait, d == Drive::kClosed ? kClosedText : *p.broken, std::move(err)));
    }
    if (p.write_error) {
      std::lock_guard lk(conn_.sessionMu_);
      p.write_error->lost = !ssh_is_connected(conn_.session_);
      p.write_error->stderr_text = std::move(err);
      return tl::unexpected(std::move(*p.write_error));
    }
    if (p.stream_done[0]) break;
  }
  // The command is gone before its reply was complete: how it ended, once
  // the host has said so (it does right after the end of the output).
  int status = -1;
  conn_.drive(
      [&] {
        status = ssh_channel_get_exit_status(ch_);
        return status != -1 || ssh_channel_is_closed(ch_) || !ssh_is_connected(conn_.session_);
      },
      std::min(deadline, Clock::now() + kLivenessBound));
  if (status == -1) {
    return tl::unexpected(failure(
        RunPhase::kWait, "wait: remote command exited without exit status or exit signal", err));
  }
  return tl::unexpected(
      failure(RunPhase::kWait, fmt::format("Process exited with status {}", status), err));
}

LiveCommand::LiveCommand(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)), ch_(std::make_unique<Connection::Channel>(*conn_)) {}

LiveCommand::~LiveCommand() {
  std::lock_guard lk(conn_->sessionMu_);
  ch_->finishLocked();
}

tl::expected<std::unique_ptr<LiveCommand>, RunError> LiveCommand::Start(
    std::shared_ptr<Connection> conn, const std::string& cmd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<LiveCommand> c(new LiveCommand(std::move(conn)));
  if (auto st = c->ch_->open(deadline, false); !st) return tl::unexpected(std::move(st.error()));
  if (auto st = c->ch_->start(cmd, deadline); !st) return tl::unexpected(std::move(st.error()));
  return c;
}

tl::expected<void, RunError> LiveCommand::Exchange(
    std::span<const std::string_view> request, const std::function<bool(std::string_view)>& reply,
    std::chrono::milliseconds timeout) {
  bool unread = false;
  auto r = ch_->converse(request, reply, Clock::now() + timeout, timeout, unread);
  spoiled_ = spoiled_ || !r || unread;
  return r;
}

bool LiveCommand::Usable() {
  if (spoiled_ || conn_->closed()) return false;
  std::lock_guard lk(conn_->sessionMu_);
  return ssh_is_connected(conn_->session_) && ch_->runningLocked();
}

}  // namespace darv::ssh
