// One remote command on a channel of its own: the steps every command takes
// (open the channel, start the command, feed its standard input, collect
// its output, learn how it ended), shared by a command run once
// (Connection::Run, channel.cpp) and one kept running (LiveCommand,
// live_command.cpp). Not part of the package's interface (client.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ssh/connection.h"

namespace darv::ssh {

// Holds one of the connection's channel slots and the channel for as long as
// it lives; frees the channel under the session lock.
class Connection::Channel {
 public:
  explicit Channel(Connection& conn) : conn_(conn) {}
  ~Channel();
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
  // The whole of a command run once: its input written and ended, its
  // output collected (or handed to opts.on_stdout), its exit status.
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
  static constexpr const char* kClosedText = "ssh: connection closed";

  // How far the exchange has got; advanced under the session lock.
  struct Progress {
    // The input, written in order, piece by piece: the piece being written,
    // and how much of it is.
    std::span<const std::string_view> input;
    size_t piece = 0, written = 0;
    // The input ends once written (a command run once); a kept command's
    // stays open for the next request.
    bool end_input = true;
    bool input_may_end_early = false;
    bool input_done = false;               // written and ended, or given up
    bool more_input = false;               // the last round left input the window takes
    bool to_sink = false;                  // standard output goes to `pending`, for the sink
    bool stream_done[2] = {false, false};  // standard output, standard error
    // A write-side failure, reported unless the command itself failed.
    std::optional<RunError> write_error;
    std::optional<std::string> broken;  // why the session broke, if it did
    int exit_status = -1;
    bool over = false;  // the command ended or the session broke
    RunOutput out;
    std::string pending;  // standard output not yet handed to the sink

    bool allWritten() const { return piece == input.size(); }
    // Past the pieces written whole (and empty ones).
    void skipWritten() {
      while (piece < input.size() && written == input[piece].size()) {
        ++piece;
        written = 0;
      }
    }
  };

  static RunError failure(RunPhase phase, std::string text, std::string stderr_text = {});
  static RunError lost(RunPhase phase, std::string text, std::string stderr_text = {});
  // "remote command timed out after <timeout>".
  static std::string timedOutText(std::chrono::milliseconds timeout);

  // Calls `call` (a libssh request on the channel) until it no longer
  // answers SSH_AGAIN, while the host is heard from. On failure the error
  // says why, and lost when the connection is gone.
  tl::expected<void, RunError> step(RunPhase phase, const std::function<int()>& call,
                                    Clock::time_point deadline);
  // One round of a command run once: true once it is over (the command
  // ended or the session broke). REQUIRES: conn_.sessionMu_ held, as for
  // the three below.
  bool advanceLocked(Progress& p);
  // The one writer of a command's input: writes what the channel's window
  // takes of p.input (a bounded amount per call), and ends the input once
  // it is written when p.end_input says so. True when more could be
  // written at once.
  bool feedLocked(Progress& p);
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

}  // namespace darv::ssh
