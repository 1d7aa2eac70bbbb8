// One live SSH connection and the remote commands that run over it. Internal
// to the ssh package: Client (client.h) and Inspection (inspect.h) use it.
//
// libssh lets only one thread at a time touch a session and its channels, so
// every libssh call on the session and its channels is made under sessionMu_
// with the session in non-blocking mode; the lock is never held while
// waiting. A caller whose call could not finish waits for the socket to
// become readable (one waiter polls, the rest sleep on a condition variable)
// and tries again, and any thread's call dispatches incoming packets to every
// channel. Concurrent commands therefore run as concurrent channels, each
// advancing as its data arrives.
//
// The parts, one file each: dial.cpp opens a connection (the private key,
// TCP connect, handshake, host-key check, authentication); connection.cpp holds the lock
// and the waiting, the liveness probe and closing; channel.cpp runs one
// command on a channel of its own, or keeps one running (LiveCommand).
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/files.h"

namespace darv::ssh {

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

// Reads and parses an unencrypted private key (OpenSSH or PEM format).
// Errors: "unable to read private key: <cause>", and "unable to parse private
// key: " followed by "ssh: this private key is passphrase protected", "ssh: no
// key found", "ssh: unable to parse key" or "ssh: key file too large".
[[nodiscard]] base::Result<KeyPtr> loadPrivateKey(const std::string& path);

struct DialParams {
  std::string host;  // as configured; brackets of an IPv6 literal allowed
  std::string port;
  std::string user;
  std::chrono::milliseconds timeout{10000};  // TCP connect and handshake
};

// Which step of a command failed; the callers turn it into their own text.
// kConnect is the Client's: no connection could be had for the command.
enum class RunPhase { kConnect, kOpen, kStart, kWrite, kCloseStdin, kWait };

struct RunError {
  RunPhase phase;
  base::Error error;
  std::string stderr_text;  // what the command wrote to standard error so far
  // The connection was found dead (and closed) on the way: nothing more
  // runs on it. Before kStart this means the command never ran.
  bool lost = false;
  // The command was stopped at its time bound.
  bool timed_out = false;
  // The host runs no commands for the account, only its SFTP server.
  bool sftp_only = false;
};

// e's error, followed by ", stderr: <what the host said>" when it said
// anything.
base::Error withHostStderr(const RunError& e);

// The error of a command that writes to its standard input, in the usual
// texts: "failed to create session: ...", "failed to start command: ...",
// "<write_prefix>: ...", "failed to close stdin: ...", or
// "command failed: <error>, stderr: <text>".
base::Error WriteErrorFor(const RunError& e, std::string_view write_prefix);

struct RunOutput {
  std::string out;  // empty when RunOptions::on_stdout took it
  std::string err;
};

// How a command runs, beyond its command line and its time bound.
struct RunOptions {
  // Fed to the command's standard input, which then ends; without it the
  // input ends at once.
  std::optional<std::string_view> input;
  // The command may end before it has read all of its input (it reports
  // itself what it took): the rest is dropped instead of failing the run.
  bool input_may_end_early = false;
  // Receives standard output as it arrives, in order, on the calling thread
  // and outside the session lock; the output is then not collected. What it
  // was given stays given when the run fails later. Returning false stops
  // the command ("stopped by the caller").
  std::function<bool(std::string_view chunk)> on_stdout;
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the TCP connection ("failed to dial: ..." on failure) and runs the
  // key exchange; `verify` is then given the host's key type and base64 blob
  // and may refuse it. Then authenticates with the key. Handshake failures
  // read "failed to create SSH connection: ...".
  using HostKeyVerifier =
      std::function<base::Status(const std::string& type, const std::string& base64)>;
  [[nodiscard]] static base::Result<std::shared_ptr<Connection>> Open(
      const DialParams& p, ssh_key key, const HostKeyVerifier& verify);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // How long a host may stay silent while it owes an answer (to a probe, a
  // channel open or a command start) before the connection counts as lost.
  static constexpr std::chrono::seconds kLivenessBound{5};

  // Sends "keepalive@openssh.com" with want-reply and waits for the answer;
  // success or failure reply both count as alive. Gives up after
  // kLivenessBound without any incoming bytes (a busy connection gets
  // longer, up to 60 s). One probe at a time; others wait for it.
  bool Probe();
  // Not closed, not seen failing, and bytes came in within `d` (no I/O).
  bool HeardWithin(std::chrono::milliseconds d);

  // Shuts the TCP connection down so that calls in flight fail promptly.
  // Returns the close error of the SSH layer (none once closed before).
  base::Status Close();
  bool closed() const { return closed_.load(); }
  // Not closed, and libssh has not seen the connection fail (no I/O).
  bool alive();

  // Runs cmd in a new channel: feeds the input (when given) and then ends
  // the command's standard input, collects standard output and error, and
  // waits for the exit status. A status other than 0 is an error.
  //
  // Everything, the wait for a free channel included, must be over within
  // `timeout`. A command still running then is sent TERM and its channel is
  // closed, and the run fails (kWait, "... timed out after ..."); when the
  // host does not answer a probe either, the connection is closed and the
  // error says lost. A host silent for kLivenessBound while it owes the
  // channel open or the start its answer is taken for lost at once.
  tl::expected<RunOutput, RunError> Run(const std::string& cmd, std::chrono::milliseconds timeout,
                                        const RunOptions& opts = {});

  // Output for RunOptions::on_stdout waits for it in pieces of at most
  // kStreamChunk: while the sink is busy nothing more is read from the
  // channel, and the channel's window holds the host back, so a transfer of
  // any size needs no more memory than that. kStreamBound bounds a transfer
  // that lasts as long as its reader takes.
  static constexpr size_t kStreamChunk = 64 * 1024;
  static constexpr std::chrono::hours kStreamBound{6};

 private:
  class Channel;  // one command's channel (channel.h)
  friend class LiveCommand;

 private:
  // How a drive() ended.
  enum class Drive { kDone, kClosed, kDeadline, kSilent };

  Connection() = default;
  // Calls `step` under sessionMu_ until it reports done (returns true),
  // waiting for the socket between tries. Ends early when the connection
  // is closed, the deadline passes, or (with a `silence` above zero) no
  // byte came in for that long since the later of the start and the last
  // byte heard.
  Drive drive(const std::function<bool()>& step, Clock::time_point deadline,
              Clock::duration silence = Clock::duration::zero());
  // Waits, polling the socket or for the thread that polls it, until
  // progressEpoch_ moves on from `seen`: at most one poll slice, and never
  // past the deadline.
  void waitForProgress(uint64_t seen, Clock::time_point deadline);
  void noteProgressLocked();      // REQUIRES: sessionMu_ held
  std::string errorTextLocked();  // REQUIRES: sessionMu_ held

  // libssh keeps one global request pending at a time; a probe holds this
  // lock from its request to its answer.
  std::mutex probeMu_;

  // Every libssh call on session_ and its channels; also guards the fields
  // that libssh updates from within those calls.
  std::mutex sessionMu_;
  ssh_session session_ = nullptr;     // guarded by sessionMu_
  ssh_counter_struct byteCounter_{};  // guarded by sessionMu_; libssh adds the socket's byte counts
  uint64_t seenInBytes_ = 0;          // guarded by sessionMu_
  // When bytes last came in (Clock ticks); written under sessionMu_, read
  // without it.
  std::atomic<Clock::rep> lastHeard_{0};
  base::UniqueFd socket_;  // our handle on the socket (libssh owns a dup); set once by Open

  // Lets waiters learn that packets were read, without taking sessionMu_.
  std::mutex progressMu_;
  std::condition_variable progressCv_;
  uint64_t progressEpoch_ = 0;  // guarded by progressMu_; bumped whenever packets were read
  bool polling_ = false;        // guarded by progressMu_; one waiter polls the socket
  // libssh holds output the socket did not take yet; the poller then also
  // waits for the socket to become writable, so that a retry flushes it.
  std::atomic<bool> writePending_{false};

  std::atomic<bool> closed_{false};

  // The session budget. OpenSSH allows 10 sessions per connection by
  // default; staying below that makes the surplus wait here instead of
  // failing. A host that refuses a channel while others are open has a
  // lower limit (MaxSessions): it is learnt from the refusal, and from then
  // on a command waits for one of the sessions that the host allows.
  bool takeSlot(Clock::time_point deadline, bool wait);
  // opened: the slot's channel was open.
  void giveSlot(bool opened);
  void noteOpened();
  // A channel was refused while `open` others were open.
  void learnLimit(int open);
  mutable std::mutex slotsMu_;
  std::condition_variable slotsCv_;
  int slotLimit_ = kDefaultSessions;  // guarded by slotsMu_
  int slotsUsed_ = 0;                 // guarded by slotsMu_
  int channelsOpen_ = 0;              // guarded by slotsMu_; of slotsUsed_, those open
  Clock::time_point lastClosed_{};    // guarded by slotsMu_; when one of ours last closed
  std::function<void()> reclaimer_;

 public:
  static constexpr int kDefaultSessions = 8;
  // Called (on the waiting thread, with no lock held) when a command must
  // wait for a session: the owner lets go of the sessions it keeps idle
  // beyond what the limit leaves room for. Set once, before the connection
  // is shared.
  void SetSessionReclaimer(std::function<void()> f) { reclaimer_ = std::move(f); }
  // The sessions this connection keeps open at most at once.
  int SessionLimit() const;
  // Sessions open now (not counting those being opened).
  int SessionsOpen() const;
  // Whether a session of ours closed less than d ago: the host may still
  // count it against its limit.
  bool ClosedWithin(Clock::duration d) const;
};

// A command that keeps running on a channel of its own and is spoken to in
// turns: each exchange writes a request to its standard input and reads its
// standard output until the caller has the whole reply. One caller at a
// time. It holds one of the connection's channel slots for its whole life.
class LiveCommand {
 public:
  using Clock = Connection::Clock;

  // Opens a channel and starts cmd, within `timeout`; fails at once (kOpen,
  // "ssh: no free channel") rather than wait when every slot is taken. The
  // errors are Run's for those steps.
  static tl::expected<std::unique_ptr<LiveCommand>, RunError> Start(
      std::shared_ptr<Connection> conn, const std::string& cmd, std::chrono::milliseconds timeout);
  // Ends the command's input and closes its channel.
  ~LiveCommand();
  LiveCommand(const LiveCommand&) = delete;
  LiveCommand& operator=(const LiveCommand&) = delete;

  // Writes the pieces of `request` in order while handing standard output,
  // in order and outside the session lock, to `reply` until it returns true
  // (the reply is complete); that may come before the whole request was
  // taken. Within
  // `timeout`: past it the command is stopped as Run stops it (kWait,
  // "remote command timed out after ...", timed_out set; lost when the host
  // does not answer a probe either). A command that ends before the reply
  // is complete fails kWait with its exit status, a lost connection with
  // lost set. After any failure, or a request not wholly taken, the command
  // is no longer Usable.
  tl::expected<void, RunError> Exchange(std::span<const std::string_view> request,
                                        const std::function<bool(std::string_view)>& reply,
                                        std::chrono::milliseconds timeout);
  // Still running, its channel open and its connection alive, and every
  // exchange so far complete (no I/O).
  bool Usable();
  const std::shared_ptr<Connection>& connection() const { return conn_; }

 private:
  explicit LiveCommand(std::shared_ptr<Connection> conn);

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Connection::Channel> ch_;  // destroyed before conn_
  bool spoiled_ = false;                     // an exchange failed or left its request unread
};

// Runs body as a framedScript under /bin/sh, with the answer alone as its
// output. No start line (the login shell did not run /bin/sh), no end line
// (the answer was cut off) and a non-zero status are errors (kWait), with
// the body's own standard error. No start line from a host that answers
// every command with its SFTP server is kSftpOnlyText, sftp_only set.
tl::expected<RunOutput, RunError> runFramed(Connection& conn, std::string_view body,
                                            std::chrono::milliseconds timeout,
                                            const RunOptions& opts);

}  // namespace darv::ssh
