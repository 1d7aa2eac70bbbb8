// Opening a connection: the private key, the TCP connect with its bound, the
// SSH handshake, the host-key check and public-key authentication.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ssh/client.h"
#include "ssh/connection.h"
#include "ssh/known_hosts.h"

namespace darv::ssh {
namespace {

using Clock = Connection::Clock;

std::once_flag g_ssh_init;

constexpr std::string_view kHandshakeFailed = "failed to create SSH connection";

// A private key is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxKeyFile = 1 << 20;

// Refuses every passphrase request (without it key loading could prompt on
// the terminal) and notes that one was made.
int RefusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

base::Result<KeyPtr> ParsePrivateKey(const std::string& data) {
  if (data.size() > kMaxKeyFile) return base::Fail("ssh: key file too large");
  if (data.find("-----BEGIN") == std::string::npos) return base::Fail("ssh: no key found");
  if (data.find('\0') != std::string::npos) return base::Fail("ssh: unable to parse key");
  bool asked = false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(data.c_str(), nullptr, RefusePassphrase, &asked, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (asked) return base::Fail("ssh: this private key is passphrase protected");
    return base::Fail("ssh: unable to parse key");
  }
  return KeyPtr(key);
}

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

}  // namespace

bool Client::Reachable(std::chrono::milliseconds bound) const {
  return Dial({config_.Host, config_.Port, config_.User, bound}).has_value();
}

namespace {

// Gives the host's key to `verify` as its type name and base64 blob.
base::Status VerifyHostKey(ssh_session s, const Connection::HostKeyVerifier& verify) {
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) return base::Fail("ssh: no host key");
  KeyPtr server_owner(server_key);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server_key, &b64) != SSH_OK) {
    return base::Fail("ssh: bad host key");
  }
  std::unique_ptr<char, decltype(&ssh_string_free_char)> b64_owner(b64, ssh_string_free_char);
  const std::string blob64(b64);
  auto type = KeyTypeOfBlob(blob64);
  if (!type) return base::Fail("ssh: bad host key");
  if (auto ok = verify(*type, blob64); !ok) {
    return base::Fail("ssh: handshake failed: " + ok.error().message());
  }
  return {};
}

base::Status Authenticate(ssh_session s, ssh_key key) {
  int rc = ssh_userauth_publickey(s, nullptr, key);
  if (rc == SSH_AUTH_SUCCESS) return {};
  std::string why = rc == SSH_AUTH_ERROR ? ssh_get_error(s) : "publickey refused";
  return base::Fail("ssh: handshake failed: ssh: unable to authenticate: " + why);
}

}  // namespace

base::Result<KeyPtr> loadPrivateKey(const std::string& path) {
  auto data = base::ReadWholeFile(path, kMaxKeyFile + 1);
  if (!data) return base::FailWrap(data.error(), "unable to read private key");
  auto key = ParsePrivateKey(*data);
  if (!key) return base::FailWrap(key.error(), "unable to parse private key");
  return key;
}

base::Result<std::shared_ptr<Connection>> Connection::Open(const DialParams& p, ssh_key key,
                                                           const HostKeyVerifier& verify) {
  std::call_once(g_ssh_init, [] { ssh_init(); });
  auto fd = Dial(p);
  if (!fd) return base::FailWrap(fd.error(), "failed to dial");

  std::shared_ptr<Connection> c(new Connection());
  c->socket_ = std::move(*fd);
  auto fail = [](std::string_view why) {
    return base::FailWrap(base::Error(std::string(why)), kHandshakeFailed);
  };
  // libssh closes the descriptor it is given; it gets its own duplicate so
  // that ours stays valid for polling and shutdown until this object dies.
  base::UniqueFd libssh_fd(fcntl(c->socket_.get(), F_DUPFD_CLOEXEC, 0));
  if (!libssh_fd) return fail(base::ErrnoText(errno));

  std::lock_guard lk(c->sessionMu_);
  c->session_ = ssh_new();
  if (c->session_ == nullptr) return fail("ssh: cannot allocate session");
  ssh_session s = c->session_;
  socket_t sock = libssh_fd.get();
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) return fail(ssh_get_error(s));
  // The session owns the duplicate from here on: ssh_connect takes it over
  // and ssh_free closes it.
  libssh_fd.release();

  long timeout_sec =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(p.timeout).count());
  int no = 0, yes = 1;
  const std::string host = StripBrackets(p.host);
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
  // AES-GCM first: with the processor's AES instructions libgcrypt seals an
  // image's bytes several times faster than ChaCha20-Poly1305. The rest of
  // libssh's own list follows, so every host still finds a cipher it has.
  constexpr const char* kCiphers =
      "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
      "aes256-ctr,aes192-ctr,aes128-ctr";
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  ssh_set_blocking(s, 1);
  if (ssh_connect(s) != SSH_OK) return fail(ssh_get_error(s));
  if (auto st = VerifyHostKey(s, verify); !st) return base::FailWrap(st.error(), kHandshakeFailed);
  if (auto st = Authenticate(s, key); !st) return base::FailWrap(st.error(), kHandshakeFailed);
  // From here every call is non-blocking and made under sessionMu_.
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, &c->byteCounter_, nullptr);
  return c;
}

}  // namespace darv::ssh
