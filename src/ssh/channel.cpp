// A command run once on a channel of its own (Connection::Run): open the
// channel, start the command, feed its standard input and end it, collect
// its output, and wait for its exit status; the steps a kept command
// (live_command.cpp) takes too.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "ssh/channel.h"
#include "ssh/connection.h"

namespace darv::ssh {
namespace {

using Clock = Connection::Clock;

constexpr auto kOpenRetryBound = std::chrono::seconds(3);
constexpr auto kOpenRetryMaxPause = std::chrono::milliseconds(100);
// Bytes moved per libssh call, so that no call holds the session lock long.
constexpr size_t kIoChunk = 64 * 1024;
constexpr const char* kSilentText = "ssh: the host stopped answering";

}  // namespace

base::Error withHostStderr(const RunError& e) {
  std::string_view err = e.stderr_text;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.remove_suffix(1);
  while (!err.empty() && (err.front() == '\n' || err.front() == ' ')) err.remove_prefix(1);
  if (err.empty()) return e.error;
  return base::Error(fmt::format("{}, stderr: {}", e.error.message(), err));
}

base::Error WriteErrorFor(const RunError& e, std::string_view write_prefix) {
  switch (e.phase) {
    case RunPhase::kConnect:
      return base::Error::Wrap(e.error, "reconnect failed");
    case RunPhase::kOpen:
      return base::Error::Wrap(e.error, "failed to create session");
    case RunPhase::kStart:
      return base::Error::Wrap(e.error, "failed to start command");
    case RunPhase::kWrite:
      return base::Error::Wrap(e.error, write_prefix);
    case RunPhase::kCloseStdin:
      return base::Error::Wrap(e.error, "failed to close stdin");
    case RunPhase::kWait:
      break;
  }
  return base::Error(
      fmt::format("command failed: {}, stderr: {}", e.error.message(), e.stderr_text));
}

Connection::Channel::~Channel() {
  {
    std::lock_guard lk(conn_.sessionMu_);
    if (ch_ != nullptr) ssh_channel_free(ch_);
  }
  if (slot_) conn_.giveSlot(opened_);
}

RunError Connection::Channel::failure(RunPhase phase, std::string text, std::string stderr_text) {
  return RunError{phase, base::Error(std::move(text)), std::move(stderr_text)};
}

RunError Connection::Channel::lost(RunPhase phase, std::string text, std::string stderr_text) {
  RunError e = failure(phase, std::move(text), std::move(stderr_text));
  e.lost = true;
  return e;
}

std::string Connection::Channel::timedOutText(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) {
    return fmt::format("remote command timed out after {}s", timeout.count() / 1000);
  }
  return fmt::format("remote command timed out after {}ms", timeout.count());
}

tl::expected<void, RunError> Connection::Channel::step(RunPhase phase,
                                                       const std::function<int()>& call,
                                                       Clock::time_point deadline) {
  int rc = SSH_ERROR;
  std::string error;
  // The host answers requests at once: a whole liveness bound of silence
  // means it is gone, whatever the command's own bound.
  const Drive d = conn_.drive(
      [&] {
        rc = call();
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) error = conn_.errorTextLocked();
        return true;
      },
      deadline, kLivenessBound);
  switch (d) {
    case Drive::kDone:
      if (rc == SSH_OK) return {};
      {
        std::lock_guard lk(conn_.sessionMu_);
        if (!ssh_is_connected(conn_.session_)) return tl::unexpected(lost(phase, error));
      }
      return tl::unexpected(failure(phase, error));
    case Drive::kClosed:
      return tl::unexpected(lost(phase, kClosedText));
    case Drive::kSilent:
      (void)conn_.Close();
      return tl::unexpected(lost(phase, kSilentText));
    case Drive::kDeadline:
      break;
  }
  // The command's bound is shorter than the liveness bound: the host gets
  // the probe's chance before the connection is given up.
  if (!conn_.Probe()) {
    (void)conn_.Close();
    return tl::unexpected(lost(phase, kSilentText));
  }
  return tl::unexpected(failure(phase, "ssh: no answer before the command's time bound"));
}

tl::expected<void, RunError> Connection::Channel::open(Clock::time_point deadline,
                                                       bool wait_for_slot) {
  auto take = [&]() -> tl::expected<void, RunError> {
    if (!conn_.takeSlot(deadline, wait_for_slot)) {
      return tl::unexpected(
          failure(RunPhase::kOpen, wait_for_slot ? "ssh: no free channel before the time bound"
                                                 : "ssh: no free channel"));
    }
    slot_ = true;
    return {};
  };
  if (auto st = take(); !st) return st;
  // The host counts a session against its limit (MaxSessions, 10 by
  // default) until it has cleaned up after the close, which can lag behind
  // the next open; a refused open is therefore retried for a little while.
  // One still refused while others of ours are open tells the host's limit:
  // the open then waits for one of them to close.
  auto retry_until = std::min(Clock::now() + kOpenRetryBound, deadline);
  for (auto pause = std::chrono::milliseconds(5);;
       pause = std::min(pause * 2, kOpenRetryMaxPause)) {
    {
      std::lock_guard lk(conn_.sessionMu_);
      if (ch_ != nullptr) ssh_channel_free(ch_);
      ch_ = nullptr;
      if (conn_.closed_.load()) return tl::unexpected(lost(RunPhase::kOpen, kClosedText));
      ch_ = ssh_channel_new(conn_.session_);
      if (ch_ == nullptr) return tl::unexpected(failure(RunPhase::kOpen, conn_.errorTextLocked()));
    }
    auto opened = step(
        RunPhase::kOpen, [&] { return ssh_channel_open_session(ch_); }, deadline);
    if (opened) {
      opened_ = true;
      conn_.noteOpened();
      return opened;
    }
    if (opened.error().lost) return opened;
    if (Clock::now() + pause <= retry_until) {
      std::this_thread::sleep_for(pause);
      continue;
    }
    // Still refused while others of ours are open: that is the host's limit.
    const int others = conn_.SessionsOpen();
    // None of ours open, but one closed a moment ago: the host may not have
    // let go of it yet, so the open is retried for a while after that.
    if (others == 0 && wait_for_slot && conn_.ClosedWithin(kOpenRetryBound) &&
        Clock::now() + pause <= deadline) {
      retry_until = std::min(Clock::now() + kOpenRetryBound, deadline);
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (others == 0 || !wait_for_slot) {
      if (others > 0) conn_.learnLimit(others);
      return opened;
    }
    conn_.learnLimit(others);
    conn_.giveSlot(false);
    slot_ = false;
    if (auto st = take(); !st) return st;
    retry_until = std::min(Clock::now() + kOpenRetryBound, deadline);
  }
}

tl::expected<void, RunError> Connection::Channel::start(const std::string& cmd,
                                                        Clock::time_point deadline) {
  return step(
      RunPhase::kStart, [&] { return ssh_channel_request_exec(ch_, cmd.c_str()); }, deadline);
}

bool Connection::Channel::feedLocked(Progress& p) {
  if (p.input_done) return false;
  // The command ended before it took all of its input: nobody reads the rest.
  auto ended_early = [&] {
    return p.input_may_end_early && ssh_channel_is_closed(ch_) && ssh_is_connected(conn_.session_);
  };
  if (ended_early()) {
    p.input_done = true;
    return false;
  }
  // A kept command that is gone takes nothing more; its output tells how it
  // ended.
  if (!p.end_input && ssh_channel_is_closed(ch_)) return false;
  for (size_t moved = 0; !p.allWritten() && !p.write_error && moved < kIoChunk * 4;) {
    const uint32_t win = ssh_channel_window_size(ch_);
    if (win == 0) break;
    const std::string_view rest = p.input[p.piece].substr(p.written);
    const size_t n = std::min<size_t>({win, kIoChunk, rest.size()});
    const int w = ssh_channel_write(ch_, rest.data(), static_cast<uint32_t>(n));
    if (w < 0) {
      if (ended_early()) {
        p.input_done = true;
        return false;
      }
      p.write_error = failure(RunPhase::kWrite, conn_.errorTextLocked());
      break;
    }
    if (w == 0) break;
    p.written += static_cast<size_t>(w);
    moved += static_cast<size_t>(w);
    p.skipWritten();
  }
  if (p.end_input && (p.write_error || p.allWritten())) {
    // After a failed write the input still ends, so that a command that is
    // still reading can finish and report its own status.
    if (ssh_channel_send_eof(ch_) != SSH_OK && !p.write_error && !ended_early()) {
      p.write_error = failure(RunPhase::kCloseStdin, conn_.errorTextLocked());
    }
    p.input_done = true;
    return false;
  }
  // Window left for more: come straight back rather than wait for the host.
  return !p.allWritten() && !p.write_error && ssh_channel_window_size(ch_) > 0;
}

bool Connection::Channel::drainLocked(Progress& p) {
  char buf[16 * 1024];
  for (int is_err = 0; is_err < 2; ++is_err) {
    std::string& sink = is_err ? p.out.err : (p.to_sink ? p.pending : p.out.out);
    size_t moved = 0;
    while (!p.stream_done[is_err] && moved < kIoChunk * 4) {
      // Output for a sink waits for it in pieces of at most kStreamChunk:
      // no more is read (the channel's window holds the host back) until
      // the sink has taken them.
      if (!is_err && p.to_sink && p.pending.size() >= kStreamChunk) break;
      int avail = ssh_channel_poll(ch_, is_err);
      if (avail == SSH_EOF) {
        p.stream_done[is_err] = true;
      } else if (avail < 0) {
        p.broken = conn_.errorTextLocked();
        return false;
      } else if (avail == 0) {
        if (ssh_channel_is_closed(ch_)) p.stream_done[is_err] = true;
        break;
      } else {
        uint32_t want = std::min<uint32_t>(sizeof buf, avail);
        if (!is_err && p.to_sink) {
          want = std::min<uint32_t>(want, static_cast<uint32_t>(kStreamChunk - p.pending.size()));
        }
        int r = ssh_channel_read(ch_, buf, want, is_err);
        if (r < 0) {
          p.broken = conn_.errorTextLocked();
          return false;
        }
        sink.append(buf, static_cast<size_t>(r));
        moved += static_cast<size_t>(r);
      }
    }
  }
  return true;
}

bool Connection::Channel::advanceLocked(Progress& p) {
  p.more_input = feedLocked(p);
  if (!drainLocked(p)) return true;
  if (!(p.stream_done[0] && p.stream_done[1])) return false;
  p.exit_status = ssh_channel_get_exit_status(ch_);
  if (p.exit_status != -1) return true;
  if (!ssh_channel_is_closed(ch_)) return false;
  if (!ssh_is_connected(conn_.session_)) p.broken = conn_.errorTextLocked();
  return true;
}

void Connection::Channel::stopLocked() {
  if (ch_ == nullptr || ssh_channel_is_closed(ch_)) return;
  // The host's shell and what it started form one process group there,
  // which OpenSSH signals as a whole; a command stuck in an open() of a
  // FIFO or on a hung disk would otherwise outlive its channel. Hosts that
  // refuse signals at least see the channel close.
  ssh_channel_request_send_signal(ch_, "TERM");
  ssh_channel_close(ch_);
}

RunError Connection::Channel::stopped(std::string text, std::string stderr_text, bool check_host) {
  {
    std::lock_guard lk(conn_.sessionMu_);
    stopLocked();
  }
  if (!check_host || conn_.Probe())
    return failure(RunPhase::kWait, std::move(text), std::move(stderr_text));
  (void)conn_.Close();
  return lost(RunPhase::kWait, std::move(text), std::move(stderr_text));
}

tl::expected<RunOutput, RunError> Connection::Channel::exchange(const RunOptions& opts,
                                                                Clock::time_point deadline,
                                                                std::chrono::milliseconds timeout) {
  // Without input of its own the command's input ends at once: a command
  // that reads it (a host that serves SFTP for every command does) sees its
  // end instead of waiting for the time bound.
  const std::string_view input = opts.input.value_or(std::string_view());
  Progress p;
  p.input = std::span(&input, 1);
  p.skipWritten();
  p.input_may_end_early = opts.input_may_end_early || !opts.input;
  p.to_sink = static_cast<bool>(opts.on_stdout);
  Drive d = Drive::kDone;
  while (!p.over) {
    // With a sink, the drive also pauses whenever output waits for it, so
    // that the sink runs outside the lock and the host is read no faster
    // than the sink takes it.
    d = conn_.drive(
        [&] {
          p.over = advanceLocked(p);
          return p.over || !p.pending.empty() || p.more_input;
        },
        deadline);
    if (!p.pending.empty()) {
      const std::string chunk = std::move(p.pending);
      p.pending.clear();
      if (!opts.on_stdout(chunk)) {
        return tl::unexpected(stopped("stopped by the caller", std::move(p.out.err), false));
      }
    }
    if (d != Drive::kDone) break;
  }
  auto write_failure = [&] {
    p.write_error->stderr_text = p.out.err;
    return tl::unexpected(std::move(*p.write_error));
  };
  if (d == Drive::kDeadline) {
    return tl::unexpected(stopped(timedOutText(timeout), std::move(p.out.err), true));
  }
  if (d == Drive::kClosed || p.broken) {
    // A write that failed because the connection went: the error is the
    // write's, and the connection is gone all the same.
    if (p.write_error) {
      p.write_error->lost = true;
      return write_failure();
    }
    return tl::unexpected(
        lost(RunPhase::kWait, d == Drive::kClosed ? kClosedText : *p.broken, p.out.err));
  }
  if (p.exit_status == -1) {
    return tl::unexpected(failure(RunPhase::kWait,
                                  "wait: remote command exited without exit status or exit signal",
                                  p.out.err));
  }
  if (p.exit_status != 0) {
    return tl::unexpected(failure(
        RunPhase::kWait, fmt::format("Process exited with status {}", p.exit_status), p.out.err));
  }
  if (p.write_error) return write_failure();
  return std::move(p.out);
}

tl::expected<RunOutput, RunError> Connection::Run(const std::string& cmd,
                                                  std::chrono::milliseconds timeout,
                                                  const RunOptions& opts) {
  const auto deadline = Clock::now() + timeout;
  Channel channel(*this);
  if (auto st = channel.open(deadline); !st) return tl::unexpected(std::move(st.error()));
  if (auto st = channel.start(cmd, deadline); !st) return tl::unexpected(std::move(st.error()));
  return channel.exchange(opts, deadline, timeout);
}

}  // namespace darv::ssh
