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
constexpr const char* kSilentText = "ssh: the host stopped answering";

RunError Failure(RunPhase phase, std::string text, std::string stderr_text = {}) {
  return RunError{phase, base::Error(std::move(text)), std::move(stderr_text)};
}

RunError Lost(RunPhase phase, std::string text, std::string stderr_text = {}) {
  RunError e = Failure(phase, std::move(text), std::move(stderr_text));
  e.lost = true;
  return e;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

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

// Holds one of the connection's channel slots and the channel for as long as
// it lives; frees the channel under the session lock.
class Connection::Channel {
 public:
  explicit Channel(Connection& conn) : conn_(conn) {}
  ~Channel() {
    {
      std::lock_guard lk(conn_.sessionMu_);
      if (ch_ != nullptr) ssh_channel_free(ch_);
    }
    if (slot_) conn_.giveSlot(opened_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The steps of a command, each failing with the error that Run reports
  // for it.
  // Waits for a free channel slot until the deadline, or with
  // wait_for_slot false not at all.
  [[nodiscard]] tl::expected<void, RunError> open(Clock::time_point deadline,
                                                  bool wait_for_slot = true);
  [[nodiscard]] tl::expected<void, RunError> start(const std::string& cmd,
                                                   Clock::time_point deadline);
  tl::expected<RunOutput, RunError> exchange(const RunOptions& opts, Clock::time_point deadline,
                                             std::chrono::milliseconds timeout);
  // One turn with a command that keeps running (LiveCommand::Exchange);
  // `unread` tells whether the command was done with the reply before it had
  // all of the request.
  tl::expected<void, RunError> converse(std::span<const std::string_view> request,
                                        const std::function<bool(std::string_view)>& reply,
                                        Clock::time_point deadline,
                                        std::chrono::milliseconds timeout, bool& unread);
  // The channel is open and the command has not ended its output.
  // REQUIRES: conn_.sessionMu_ held.
  bool runningLocked() const {
    return ch_ != nullptr && ssh_channel_is_open(ch_) && !ssh_channel_is_eof(ch_);
  }
  // Ends the command's input and closes the channel.
  void finishLocked() {
    if (ch_ == nullptr || ssh_channel_is_closed(ch_)) return;
    ssh_channel_send_eof(ch_);
    ssh_channel_close(ch_);
  }

 private:
  // How far the exchange has got; advanced under the session lock.
  struct Progress {
    std::optional<std::string_view> input;
    bool input_may_end_early = false;
    bool to_sink = false;  // standard output goes to `pending`, for the sink
    size_t written = 0;
    bool input_done = false;               // written and ended, or given up
    bool stream_done[2] = {false, false};  // standard output, standard error
    // A write-side failure, reported unless the command itself failed.
    std::optional<RunError> write_error;
    std::optional<std::string> broken;  // why the session broke, if it did
    int exit_status = -1;
    bool over = false;  // the command ended or the session broke
    RunOutput out;
    std::string pending;  // standard output not yet handed to the sink
  };

  // Calls `call` (a libssh request on the channel) until it no longer
  // answers SSH_AGAIN, while the host is heard from. On failure the error
  // says why, and lost when the connection is gone.
  tl::expected<void, RunError> step(RunPhase phase, const std::function<int()>& call,
                                    Clock::time_point deadline);
  // One round of the exchange: true once it is over (the command ended or
  // the session broke). REQUIRES: conn_.sessionMu_ held, as for the three
  // below.
  bool advanceLocked(Progress& p);
  void feedLocked(Progress& p);
  // Reads what has arrived on both streams; false when the session broke.
  bool drainLocked(Progress& p);
  // Signals the command to end and closes the channel.
  void stopLocked();
  // Stops the command and gives the error; with check_host, when the host
  // does not answer a probe either, the connection is closed and the error
  // marked lost.
  RunError stopped(std::string text, std::string stderr_text, bool check_host);

  Connection& conn_;
  bool slot_ = false;         // holds one of conn_'s session slots
  bool opened_ = false;       // the host opened the channel
  ssh_channel ch_ = nullptr;  // owned; libssh calls on it under conn_.sessionMu_
};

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
        if (!ssh_is_connected(conn_.session_)) return tl::unexpected(Lost(phase, error));
      }
      return tl::unexpected(Failure(phase, error));
    case Drive::kClosed:
      return tl::unexpected(Lost(phase, kClosedText));
    case Drive::kSilent:
      (void)conn_.Close();
      return tl::unexpected(Lost(phase, kSilentText));
    case Drive::kDeadline:
      break;
  }
  // The command's bound is shorter than the liveness bound: the host gets
  // the probe's chance before the connection is given up.
  if (!conn_.Probe()) {
    (void)conn_.Close();
    return tl::unexpected(Lost(phase, kSilentText));
  }
  return tl::unexpected(Failure(phase, "ssh: no answer before the command's time bound"));
}

tl::expected<void, RunError> Connection::Channel::open(Clock::time_point deadline,
                                                       bool wait_for_slot) {
  auto take = [&]() -> tl::expected<void, RunError> {
    if (!conn_.takeSlot(deadline, wait_for_slot)) {
      return tl::unexpected(
          Failure(RunPhase::kOpen, wait_for_slot ? "ssh: no free channel before the time bound"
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
      if (conn_.closed_.load()) return tl::unexpected(Lost(RunPhase::kOpen, kClosedText));
      ch_ = ssh_channel_new(conn_.session_);
      if (ch_ == nullptr) return tl::unexpected(Failure(RunPhase::kOpen, conn_.errorTextLocked()));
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

void Connection::Channel::feedLocked(Progress& p) {
  if (p.input_done) return;
  // The command ended before it took all of its input: nobody reads the rest.
  auto ended_early = [&] {
    return p.input_may_end_early && ssh_channel_is_closed(ch_) && ssh_is_connected(conn_.session_);
  };
  if (ended_early()) {
    p.input_done = true;
    return;
  }
  const std::string_view input = *p.input;
  if (p.written < input.size() && !p.write_error) {
    uint32_t win = ssh_channel_window_size(ch_);
    if (win > 0) {
      size_t n = std::min<size_t>({win, kIoChunk, input.size() - p.written});
      int w = ssh_channel_write(ch_, input.data() + p.written, static_cast<uint32_t>(n));
      if (w < 0) {
        if (ended_early()) {
          p.input_done = true;
          return;
        }
        p.write_error = Failure(RunPhase::kWrite, conn_.errorTextLocked());
      } else {
        p.written += static_cast<size_t>(w);
      }
    }
  }
  // After a failed write the input still ends, so that a command that is
  // still reading can finish and report its own status.
  if (p.write_error || p.written == input.size()) {
    if (ssh_channel_send_eof(ch_) != SSH_OK && !p.write_error && !ended_early()) {
      p.write_error = Failure(RunPhase::kCloseStdin, conn_.errorTextLocked());
    }
    p.input_done = true;
  }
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
  feedLocked(p);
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
    return Failure(RunPhase::kWait, std::move(text), std::move(stderr_text));
  (void)conn_.Close();
  return Lost(RunPhase::kWait, std::move(text), std::move(stderr_text));
}

tl::expected<RunOutput, RunError> Connection::Channel::exchange(const RunOptions& opts,
                                                                Clock::time_point deadline,
                                                                std::chrono::milliseconds timeout) {
  Progress p;
  // Without input of its own the command's input ends at once: a command
  // that reads it (a host that serves SFTP for every command does) sees its
  // end instead of waiting for the time bound.
  p.input = opts.input.value_or(std::string_view());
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
          return p.over || !p.pending.empty();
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
    return tl::unexpected(stopped("remote command timed out after " + DurationText(timeout),
                                  std::move(p.out.err), true));
  }
  if (d == Drive::kClosed || p.broken) {
    // A write that failed because the connection went: the error is the
    // write's, and the connection is gone all the same.
    if (p.write_error) {
      p.write_error->lost = true;
      return write_failure();
    }
    return tl::unexpected(
        Lost(RunPhase::kWait, d == Drive::kClosed ? kClosedText : *p.broken, p.out.err));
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

tl::expected<void, RunError> Connection::Channel::converse(
    std::span<const std::string_view> request, const std::function<bool(std::string_view)>& reply,
    Clock::time_point deadline, std::chrono::milliseconds timeout, bool& unread) {
  size_t piece = 0, written = 0;  // the piece being written, and how much of it is
  auto all_written = [&] { return piece == request.size(); };
  auto skip_written = [&] {
    while (piece < request.size() && written == request[piece].size()) {
      ++piece;
      written = 0;
    }
  };
  skip_written();
  Progress p;  // its output side: what the command printed, and how it ended
  std::optional<RunError> write_error;
  auto round = [&] {
    bool more_to_write = false;
    if (!all_written() && !write_error && !ssh_channel_is_closed(ch_)) {
      for (size_t moved = 0; !all_written() && moved < kIoChunk * 4;) {
        const uint32_t win = ssh_channel_window_size(ch_);
        if (win == 0) break;
        const std::string_view rest = request[piece].substr(written);
        const size_t n = std::min<size_t>({win, kIoChunk, rest.size()});
        const int w = ssh_channel_write(ch_, rest.data(), static_cast<uint32_t>(n));
        if (w < 0) {
          write_error = Failure(RunPhase::kWrite, conn_.errorTextLocked());
          break;
        }
        if (w == 0) break;
        written += static_cast<size_t>(w);
        moved += static_cast<size_t>(w);
        skip_written();
      }
      // Window left for more: come straight back rather than wait for input.
      more_to_write = !all_written() && !write_error && ssh_channel_window_size(ch_) > 0;
    }
    drainLocked(p);
    // Standard output ended: the command is gone.
    return p.stream_done[0] || p.broken || write_error || !p.out.out.empty() || more_to_write;
  };
  std::string& err = p.out.err;
  for (;;) {
    const Drive d = conn_.drive(round, deadline);
    if (!p.out.out.empty()) {
      std::string chunk;
      chunk.swap(p.out.out);
      if (reply(chunk)) {
        unread = !all_written();
        return {};
      }
    }
    if (d == Drive::kDeadline) {
      RunError e =
          stopped("remote command timed out after " + DurationText(timeout), std::move(err), true);
      e.timed_out = true;
      return tl::unexpected(std::move(e));
    }
    if (d == Drive::kClosed || p.broken) {
      return tl::unexpected(
          Lost(RunPhase::kWait, d == Drive::kClosed ? kClosedText : *p.broken, std::move(err)));
    }
    if (write_error) {
      std::lock_guard lk(conn_.sessionMu_);
      write_error->lost = !ssh_is_connected(conn_.session_);
      write_error->stderr_text = std::move(err);
      return tl::unexpected(std::move(*write_error));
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
    return tl::unexpected(Failure(
        RunPhase::kWait, "wait: remote command exited without exit status or exit signal", err));
  }
  return tl::unexpected(
      Failure(RunPhase::kWait, fmt::format("Process exited with status {}", status), err));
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
