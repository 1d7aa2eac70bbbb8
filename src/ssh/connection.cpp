#include "ssh/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "ssh/known_hosts.h"

// ssh_send_keepalive is declared with the server API but serves clients too.
#include <libssh/server.h>

namespace darv::ssh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr auto kOpenRetryBound = std::chrono::seconds(3);
constexpr auto kOpenRetryMaxPause = std::chrono::milliseconds(100);
// Longest a probe waits on a connection that keeps receiving data.
constexpr auto kProbeBusyCap = std::chrono::seconds(60);
constexpr size_t kIoChunk = 64 * 1024;  // bytes moved per libssh call, so no call hogs sessionMu_

std::once_flag g_ssh_init;

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// TCP connect with a deadline, TCP_NODELAY set (small channel exchanges must
// not wait for delayed ACKs). Error texts follow the usual "dial tcp" form.
base::Result<base::UniqueFd> Dial(const DialParams& p) {
  const std::string addr = p.host + ":" + p.port;
  const std::string host = StripBrackets(p.host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), p.port.c_str(), &hints, &res);
  if (gai != 0) {
    return base::Failf("dial tcp: lookup {}: {}", host, gai_strerror(gai));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  const auto deadline = Clock::now() + p.timeout;
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = fmt::format("dial tcp {}: socket: {}", addr, base::ErrnoText(errno));
      continue;
    }
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = fmt::format("dial tcp {}: connect: {}", addr, base::ErrnoText(errno));
        continue;
      }
      pollfd pf{fd.get(), POLLOUT, 0};
      int n;
      do {
        n = poll(&pf, 1, MillisLeft(deadline));
      } while (n < 0 && errno == EINTR);
      if (n == 0) return base::Failf("dial tcp {}: i/o timeout", addr);
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (n < 0 || err != 0) {
        last = fmt::format("dial tcp {}: connect: {}", addr, base::ErrnoText(n < 0 ? errno : err));
        continue;
      }
    }
    return fd;
  }
  return base::Fail(last);
}

struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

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

base::Result<std::shared_ptr<Connection>> Connection::Open(const DialParams& p, ssh_key key,
                                                           const HostKeyVerifier& verify) {
  std::call_once(g_ssh_init, [] { ssh_init(); });
  auto fd = Dial(p);
  if (!fd) return base::FailWrap(fd.error(), "failed to dial");

  std::shared_ptr<Connection> c(new Connection());
  c->socket_ = std::move(*fd);
  auto fail = [](std::string_view why) {
    return base::FailWrap(base::Error(std::string(why)), "failed to create SSH connection");
  };
  // libssh closes the descriptor it is given; it gets its own duplicate so
  // that ours stays valid for polling and shutdown until this object dies.
  int dup_fd = fcntl(c->socket_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return fail(base::ErrnoText(errno));

  std::lock_guard io(c->sessionMu_);
  c->session_ = ssh_new();
  if (c->session_ == nullptr) {
    close(dup_fd);
    return fail("ssh: cannot allocate session");
  }
  ssh_session s = c->session_;
  socket_t sock = dup_fd;
  long timeout_sec =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(p.timeout).count());
  int no = 0, yes = 1;
  const std::string host = StripBrackets(p.host);
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    close(dup_fd);
    return fail(ssh_get_error(s));
  }
  // The user's own ssh configuration and known_hosts files are not ours to
  // read: host keys are checked against the state directory's file.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT_STR, p.port.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, p.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_sec);
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_set_blocking(s, 1);
  if (ssh_connect(s) != SSH_OK) return fail(ssh_get_error(s));

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) return fail("ssh: no host key");
  KeyPtr server_owner(server_key);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server_key, &b64) != SSH_OK) return fail("ssh: bad host key");
  std::string blob64(b64);
  ssh_string_free_char(b64);
  auto type = KeyTypeOfBlob(blob64);
  if (!type) return fail("ssh: bad host key");
  if (auto ok = verify(*type, blob64); !ok) {
    return fail("ssh: handshake failed: " + ok.error().message());
  }

  int rc = ssh_userauth_publickey(s, nullptr, key);
  if (rc != SSH_AUTH_SUCCESS) {
    std::string why = rc == SSH_AUTH_ERROR ? ssh_get_error(s) : "publickey refused";
    return fail("ssh: handshake failed: ssh: unable to authenticate: " + why);
  }
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, &c->byteCounter_, nullptr);
  return c;
}

Connection::~Connection() {
  std::lock_guard io(sessionMu_);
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
  std::lock_guard lk(progressMu_);
  ++progressEpoch_;
  progressCv_.notify_all();
  return {};
}

bool Connection::alive() {
  if (closed_.load()) return false;
  std::lock_guard io(sessionMu_);
  return ssh_is_connected(session_) != 0;
}

void Connection::noteProgressLocked() {
  writePending_.store((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0);
  if (byteCounter_.in_bytes == seenInBytes_) return;
  seenInBytes_ = byteCounter_.in_bytes;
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

template <class Fn>
bool Connection::drive(Fn&& fn, Clock::time_point deadline) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(progressMu_);
      seen = progressEpoch_;
    }
    bool was_closed = closed_.load();
    {
      std::lock_guard io(sessionMu_);
      bool done = fn();
      noteProgressLocked();
      if (done) return true;
    }
    if (was_closed || Clock::now() >= deadline) return false;
    waitForProgress(seen, deadline);
  }
}

bool Connection::Probe(std::chrono::milliseconds bound) {
  if (closed_.load()) return false;
  const auto started = Clock::now();
  uint64_t in_before;
  {
    std::lock_guard io(sessionMu_);
    // Sends the request with want-reply set and leaves libssh's one global
    // request slot pending; it discards the outcome itself.
    ssh_send_keepalive(session_);
    noteProgressLocked();
    in_before = byteCounter_.in_bytes;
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
  // connection busy with a large transfer it can take longer than `bound`.
  // A host that keeps sending (window adjustments, output) is alive: the
  // wait goes on while bytes arrive, one `bound` at a time, up to a cap.
  // Only a whole `bound` of silence counts as a lost connection.
  const auto cap = started + kProbeBusyCap;
  for (;;) {
    const auto deadline = std::min(Clock::now() + bound, cap);
    if (drive(answer, deadline)) return alive;
    if (closed_.load() || Clock::now() >= cap) return false;
    std::lock_guard io(sessionMu_);
    if (byteCounter_.in_bytes == in_before) return false;
    in_before = byteCounter_.in_bytes;
  }
}

namespace {

struct ChannelGuard {
  std::mutex& mu;
  ssh_channel ch;
  ~ChannelGuard() {
    std::lock_guard io(mu);
    if (ch != nullptr) ssh_channel_free(ch);
  }
};

struct SlotGuard {
  std::counting_semaphore<64>& sem;
  ~SlotGuard() { sem.release(); }
};

}  // namespace

tl::expected<RunOutput, RunError> Connection::Run(const std::string& cmd,
                                                  std::optional<std::string_view> input) {
  const auto forever = Clock::time_point::max();
  auto failure = [](RunPhase ph, std::string text, std::string err = {}) {
    return tl::unexpected<RunError>(RunError{ph, base::Error(std::move(text)), std::move(err)});
  };
  channelSlots_.acquire();
  SlotGuard slot{channelSlots_};

  ChannelGuard guard{sessionMu_, nullptr};
  int rc = SSH_ERROR;
  std::string err_text;
  auto step = [&](auto call) {
    bool done = drive(
        [&] {
          rc = call();
          if (rc == SSH_AGAIN) return false;
          if (rc != SSH_OK) err_text = errorTextLocked();
          return true;
        },
        forever);
    if (!done) {
      rc = SSH_ERROR;
      err_text = "ssh: connection closed";
    }
    return rc == SSH_OK;
  };
  // The host counts a session against its limit (MaxSessions, 10 by
  // default) until it has cleaned up after the close, which can lag behind
  // the next open; a refused open is therefore retried for a little while.
  const auto open_deadline = Clock::now() + kOpenRetryBound;
  for (auto pause = std::chrono::milliseconds(5);;
       pause = std::min(pause * 2, kOpenRetryMaxPause)) {
    {
      std::lock_guard io(sessionMu_);
      if (guard.ch != nullptr) ssh_channel_free(guard.ch);
      guard.ch = nullptr;
      if (closed_.load()) return failure(RunPhase::kOpen, "ssh: connection closed");
      guard.ch = ssh_channel_new(session_);
      if (guard.ch == nullptr) return failure(RunPhase::kOpen, errorTextLocked());
    }
    ssh_channel open_ch = guard.ch;
    if (step([&] { return ssh_channel_open_session(open_ch); })) break;
    bool alive;
    {
      std::lock_guard io(sessionMu_);
      alive = ssh_is_connected(session_) && !closed_.load();
    }
    if (!alive || Clock::now() + pause > open_deadline) return failure(RunPhase::kOpen, err_text);
    std::this_thread::sleep_for(pause);
  }
  ssh_channel ch = guard.ch;
  if (!step([&] { return ssh_channel_request_exec(ch, cmd.c_str()); })) {
    return failure(RunPhase::kStart, err_text);
  }

  RunOutput out;
  size_t pos = 0;
  bool eof_sent = !input.has_value();
  bool streams_done[2] = {false, false};
  std::optional<RunError> first_error;  // a write-side failure, reported unless the command failed
  bool broken = false;
  int exit_status = -1;
  std::string broken_text;
  char buf[16 * 1024];

  bool finished = drive(
      [&] {
        if (input && pos < input->size() && !first_error) {
          uint32_t win = ssh_channel_window_size(ch);
          if (win > 0) {
            size_t n = std::min<size_t>({win, kIoChunk, input->size() - pos});
            int w = ssh_channel_write(ch, input->data() + pos, static_cast<uint32_t>(n));
            if (w < 0) {
              first_error = RunError{RunPhase::kWrite, base::Error(errorTextLocked()), {}};
            } else {
              pos += static_cast<size_t>(w);
            }
          }
        }
        // After a failed write the input still ends, so that a command that
        // is still reading can finish and report its own status.
        if (!eof_sent && (first_error || pos == input->size())) {
          if (ssh_channel_send_eof(ch) != SSH_OK && !first_error) {
            first_error = RunError{RunPhase::kCloseStdin, base::Error(errorTextLocked()), {}};
          }
          eof_sent = true;
        }
        for (int is_err = 0; is_err < 2; ++is_err) {
          size_t moved = 0;
          while (!streams_done[is_err] && moved < kIoChunk * 4) {
            int avail = ssh_channel_poll(ch, is_err);
            if (avail == SSH_EOF) {
              streams_done[is_err] = true;
            } else if (avail < 0) {
              broken = true;
              broken_text = errorTextLocked();
              return true;
            } else if (avail == 0) {
              if (ssh_channel_is_closed(ch)) streams_done[is_err] = true;
              break;
            } else {
              int r = ssh_channel_read(ch, buf, std::min<uint32_t>(sizeof buf, avail), is_err);
              if (r < 0) {
                broken = true;
                broken_text = errorTextLocked();
                return true;
              }
              (is_err ? out.err : out.out).append(buf, static_cast<size_t>(r));
              moved += static_cast<size_t>(r);
            }
          }
        }
        if (!(streams_done[0] && streams_done[1])) return false;
        exit_status = ssh_channel_get_exit_status(ch);
        if (exit_status != -1) return true;
        if (!ssh_channel_is_closed(ch)) return false;
        if (!ssh_is_connected(session_)) {
          broken = true;
          broken_text = errorTextLocked();
        }
        return true;
      },
      forever);

  if (!finished || broken) {
    if (first_error) {
      first_error->stderr_text = out.err;
      return tl::unexpected<RunError>(std::move(*first_error));
    }
    return failure(RunPhase::kWait, finished ? broken_text : "ssh: connection closed", out.err);
  }
  if (exit_status == -1) {
    return failure(RunPhase::kWait,
                   "wait: remote command exited without exit status or exit signal", out.err);
  }
  if (exit_status != 0) {
    return failure(RunPhase::kWait, fmt::format("Process exited with status {}", exit_status),
                   out.err);
  }
  if (first_error) {
    first_error->stderr_text = out.err;
    return tl::unexpected<RunError>(std::move(*first_error));
  }
  return out;
}

}  // namespace darv::ssh
