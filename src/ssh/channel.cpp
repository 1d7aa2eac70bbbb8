// One remote command on a channel of its own: open the channel, start the
// command, feed its standard input and end it, collect its output, and wait
// for its exit status.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "ssh/connection.h"

namespace darv::ssh {
namespace {

using Clock = Connection::Clock;

constexpr auto kOpenRetryBound = std::chrono::seconds(3);
constexpr auto kOpenRetryMaxPause = std::chrono::milliseconds(100);
// Bytes moved per libssh call, so that no call holds the session lock long.
constexpr size_t kIoChunk = 64 * 1024;
constexpr const char* kClosedText = "ssh: connection closed";

RunError Failure(RunPhase phase, std::string text, std::string stderr_text = {}) {
  return RunError{phase, base::Error(std::move(text)), std::move(stderr_text)};
}

}  // namespace

base::Error WriteErrorFor(const RunError& e, std::string_view write_prefix) {
  switch (e.phase) {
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

// Holds one of the connection's channel slots and the channel for as long as
// it lives; frees the channel under the session lock.
class Connection::Channel {
 public:
  explicit Channel(Connection& conn) : conn_(conn) { conn_.channelSlots_.acquire(); }
  ~Channel() {
    {
      std::lock_guard lk(conn_.sessionMu_);
      if (ch_ != nullptr) ssh_channel_free(ch_);
    }
    conn_.channelSlots_.release();
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The three steps of a command, each failing with the error that Run
  // reports for it.
  [[nodiscard]] tl::expected<void, RunError> open(Clock::time_point deadline);
  [[nodiscard]] tl::expected<void, RunError> start(const std::string& cmd,
                                                   Clock::time_point deadline);
  // With a sink, standard output goes there (see Connection::RunStreaming).
  tl::expected<RunOutput, RunError> exchange(std::optional<std::string_view> input,
                                             Clock::time_point deadline,
                                             const OutputSink* sink = nullptr);

 private:
  // How far the exchange has got; advanced under the session lock.
  struct Progress {
    std::optional<std::string_view> input;
    size_t written = 0;
    bool eof_sent = false;
    bool stream_done[2] = {false, false};  // standard output, standard error
    // A write-side failure, reported unless the command itself failed.
    std::optional<RunError> write_error;
    std::optional<std::string> broken;  // why the session broke, if it did
    int exit_status = -1;
    RunOutput out;
    // Standard output waiting for the sink has reached kStreamChunk: none
    // is read until the sink has taken it.
    bool hold_output = false;
    bool streaming = false;
  };

  // Calls `call` (a libssh request on the channel) until it no longer
  // answers SSH_AGAIN; true on SSH_OK, else stepError_ says why.
  bool step(const std::function<int()>& call, Clock::time_point deadline);
  // One round of the exchange: true once it is over (the command ended or
  // the session broke). REQUIRES: conn_.sessionMu_ held, as for the two below.
  bool advanceLocked(Progress& p);
  void feedLocked(Progress& p);
  // Reads what has arrived on both streams; false when the session broke.
  bool drainLocked(Progress& p);

  Connection& conn_;
  ssh_channel ch_ = nullptr;  // owned; libssh calls on it under conn_.sessionMu_
  std::string stepError_;
};

bool Connection::Channel::step(const std::function<int()>& call, Clock::time_point deadline) {
  int rc = SSH_ERROR;
  bool done = conn_.drive(
      [&] {
        rc = call();
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) stepError_ = conn_.errorTextLocked();
        return true;
      },
      deadline);
  if (!done) {
    stepError_ = kClosedText;
    return false;
  }
  return rc == SSH_OK;
}

tl::expected<void, RunError> Connection::Channel::open(Clock::time_point deadline) {
  // The host counts a session against its limit (MaxSessions, 10 by
  // default) until it has cleaned up after the close, which can lag behind
  // the next open; a refused open is therefore retried for a little while.
  const auto retry_until = std::min(Clock::now() + kOpenRetryBound, deadline);
  for (auto pause = std::chrono::milliseconds(5);;
       pause = std::min(pause * 2, kOpenRetryMaxPause)) {
    {
      std::lock_guard lk(conn_.sessionMu_);
      if (ch_ != nullptr) ssh_channel_free(ch_);
      ch_ = nullptr;
      if (conn_.closed_.load()) return tl::unexpected(Failure(RunPhase::kOpen, kClosedText));
      ch_ = ssh_channel_new(conn_.session_);
      if (ch_ == nullptr) return tl::unexpected(Failure(RunPhase::kOpen, conn_.errorTextLocked()));
    }
    if (step([&] { return ssh_channel_open_session(ch_); }, deadline)) return {};
    bool alive;
    {
      std::lock_guard lk(conn_.sessionMu_);
      alive = ssh_is_connected(conn_.session_) && !conn_.closed_.load();
    }
    if (!alive || Clock::now() + pause > retry_until) {
      return tl::unexpected(Failure(RunPhase::kOpen, stepError_));
    }
    std::this_thread::sleep_for(pause);
  }
}

tl::expected<void, RunError> Connection::Channel::start(const std::string& cmd,
                                                        Clock::time_point deadline) {
  if (step([&] { return ssh_channel_request_exec(ch_, cmd.c_str()); }, deadline)) return {};
  return tl::unexpected(Failure(RunPhase::kStart, stepError_));
}

void Connection::Channel::feedLocked(Progress& p) {
  if (p.eof_sent) return;
  const std::string_view input = *p.input;
  if (p.written < input.size() && !p.write_error) {
    uint32_t win = ssh_channel_window_size(ch_);
    if (win > 0) {
      size_t n = std::min<size_t>({win, kIoChunk, input.size() - p.written});
      int w = ssh_channel_write(ch_, input.data() + p.written, static_cast<uint32_t>(n));
      if (w < 0) {
        p.write_error = Failure(RunPhase::kWrite, conn_.errorTextLocked());
      } else {
        p.written += static_cast<size_t>(w);
      }
    }
  }
  // After a failed write the input still ends, so that a command that is
  // still reading can finish and report its own status.
  if (p.write_error || p.written == input.size()) {
    if (ssh_channel_send_eof(ch_) != SSH_OK && !p.write_error) {
      p.write_error = Failure(RunPhase::kCloseStdin, conn_.errorTextLocked());
    }
    p.eof_sent = true;
  }
}

bool Connection::Channel::drainLocked(Progress& p) {
  char buf[16 * 1024];
  for (int is_err = 0; is_err < 2; ++is_err) {
    size_t moved = 0;
    while (!p.stream_done[is_err] && moved < kIoChunk * 4) {
      if (!is_err && p.streaming && p.out.out.size() >= kStreamChunk) {
        p.hold_output = true;
        break;
      }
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
        if (!is_err && p.streaming) {
          want = std::min<uint32_t>(want, static_cast<uint32_t>(kStreamChunk - p.out.out.size()));
        }
        int r = ssh_channel_read(ch_, buf, want, is_err);
        if (r < 0) {
          p.broken = conn_.errorTextLocked();
          return false;
        }
        (is_err ? p.out.err : p.out.out).append(buf, static_cast<size_t>(r));
        moved += static_cast<size_t>(r);
      }
    }
  }
  return true;
}

bool Connection::Channel::advanceLocked(Progress& p) {
  feedLocked(p);
  if (!drainLocked(p)) return true;
  if (!(p.stream_done[0] && p.stream_done[1])) return false;
  p.exit_status = ssh_channel_get_exit_status(ch_);
  if (p.exit_status != -1) return true;
  if (!ssh_channel_is_closed(ch_)) return false;
  if (!ssh_is_connected(conn_.session_)) p.broken = conn_.errorTextLocked();
  return true;
}

tl::expected<RunOutput, RunError> Connection::Channel::exchange(
    std::optional<std::string_view> input, Clock::time_point deadline, const OutputSink* sink) {
  Progress p;
  p.input = input;
  p.eof_sent = !input.has_value();
  p.streaming = sink != nullptr;
  bool over = false;
  bool finished;
  for (;;) {
    finished = conn_.drive(
        [&] {
          p.hold_output = false;
          over = advanceLocked(p);
          return over || p.hold_output;
        },
        deadline);
    if (sink != nullptr && finished && !p.broken && !p.out.out.empty()) {
      bool more = (*sink)(p.out.out);
      p.out.out.clear();
      if (!more) {
        return tl::unexpected(Failure(RunPhase::kWait, "output no longer wanted", p.out.err));
      }
    }
    if (!finished || over) break;
  }
  auto write_failure = [&] {
    p.write_error->stderr_text = p.out.err;
    return tl::unexpected(std::move(*p.write_error));
  };
  if (!finished || p.broken) {
    if (p.write_error) return write_failure();
    return tl::unexpected(Failure(RunPhase::kWait, finished ? *p.broken : kClosedText, p.out.err));
  }
  if (p.exit_status == -1) {
    return tl::unexpected(Failure(RunPhase::kWait,
                                  "wait: remote command exited without exit status or exit signal",
                                  p.out.err));
  }
  if (p.exit_status != 0) {
    return tl::unexpected(Failure(
        RunPhase::kWait, fmt::format("Process exited with status {}", p.exit_status), p.out.err));
  }
  if (p.write_error) return write_failure();
  return std::move(p.out);
}

tl::expected<RunOutput, RunError> Connection::RunStreaming(const std::string& cmd,
                                                           const OutputSink& sink) {
  const auto deadline = Clock::time_point::max();
  Channel channel(*this);
  if (auto st = channel.open(deadline); !st) return tl::unexpected(std::move(st.error()));
  if (auto st = channel.start(cmd, deadline); !st) return tl::unexpected(std::move(st.error()));
  return channel.exchange(std::nullopt, deadline, &sink);
}

tl::expected<RunOutput, RunError> Connection::Run(const std::string& cmd,
                                                  std::optional<std::string_view> input) {
  // A command runs until it ends or the connection is closed.
  const auto deadline = Clock::time_point::max();
  Channel channel(*this);  // waits for a free slot
  if (auto st = channel.open(deadline); !st) return tl::unexpected(std::move(st.error()));
  if (auto st = channel.start(cmd, deadline); !st) return tl::unexpected(std::move(st.error()));
  return channel.exchange(input, deadline);
}

}  // namespace darv::ssh
