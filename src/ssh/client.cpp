#include "ssh/client.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/utf8.h"
#include "config/config.h"
#include "ssh/connection.h"
#include "ssh/internal.h"
#include "ssh/known_hosts.h"

namespace darv::ssh {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);

}  // namespace

Config ConfigFrom(const config::SSHConfig& c, std::string knownHostsPath) {
  Config out{c, std::move(knownHostsPath)};
  if (out.Port.empty()) out.Port = config::kDefaultSSHPort;
  if (out.BasePath.empty()) out.BasePath = config::kDefaultBasePath;
  return out;
}

Client::Client(Config cfg) : config_(std::move(cfg)) {}

Client::~Client() = default;

base::Status Client::Connect() {
  std::lock_guard lk(connMu_);
  return connectLocked();
}

base::Status Client::connectLocked() {
  base::Logf("[INFO] Connecting to {}@{}:{}", config_.User, config_.Host, config_.Port);
  auto key = loadPrivateKey(config_.KeyPath);
  if (!key) return base::Fail(key.error());

  const std::string& kh_path = config_.KnownHostsPath;
  if (kh_path.empty()) {
    return base::FailWrap(base::Error("$HOME is not defined"), "failed to get home directory");
  }
  // The state directory also holds the clipboard history: private to the user.
  if (auto st = base::MakeDirs(base::DirPath(kh_path), 0700); !st) {
    return base::FailWrap(st.error(), "failed to create .darv directory");
  }

  const std::string address = KnownHostsAddress(config_.Host, config_.Port);
  const std::string dial_address = config_.Host + ":" + config_.Port;
  Connection::HostKeyVerifier verify;
  auto existing = base::ReadWholeFile(kh_path);
  if (existing) {
    auto kh = KnownHosts::Parse(*existing, kh_path);
    if (!kh) return base::FailWrap(kh.error(), "failed to create known_hosts callback");
    verify = [kh = std::move(*kh), address](const std::string& type, const std::string& blob) {
      return kh.Check(address, type, blob);
    };
  } else if (existing.error().sys_errno() == ENOENT) {
    verify = [kh_path, address, dial_address](const std::string& type,
                                              const std::string& blob) -> base::Status {
      if (auto st = AppendKnownHost(kh_path, address, type, blob); !st) return st;
      base::Logf("[INFO] Added host key for {} to known_hosts", dial_address);
      return {};
    };
  } else {
    return base::FailWrap(existing.error(), "failed to create known_hosts callback");
  }

  DialParams params{config_.Host, config_.Port, config_.User, kConnectTimeout};
  auto conn = Connection::Open(params, key->get(), verify);
  if (!conn) return base::Fail(conn.error());
  // A command that waits for a session first takes one from the idle shells.
  (*conn)->SetSessionReclaimer([this, c = conn->get()] { trimIdleShells(*c); });
  if (auto st = resolveRemoteHome(**conn); !st) {
    (void)(*conn)->Close();
    return st;
  }
  setConnLocked(*conn);
  if (!staleSwept_) {
    staleSwept_ = true;
    removeStaleSpool(**conn);
  }
  base::Logf("[INFO] SSH connection established");
  return {};
}

base::Status Client::resolveRemoteHome(Connection& conn) {
  if (!homeDir_.empty()) return {};
  // Asked of /bin/sh, as every other command is: the login shell's own
  // start-up output never passes for the home.
  auto r = runFramed(conn, "printf '%s\\n' ~", config_.Bounds.Fixed, {});
  if (!r) {
    if (r.error().sftp_only) return base::Fail(withHostStderr(r.error()));
    std::string why = r.error().error.message();
    if (std::string_view err = base::TrimSpace(r.error().stderr_text); !err.empty()) {
      why += fmt::format(", stderr: {}", err);
    }
    base::Logf("[WARN] Failed to resolve remote home: {}", why);
    return {};
  }
  std::string home = r->out;
  if (home.ends_with('\n')) home.pop_back();
  if (home.empty() || home.front() != '/' || home.find('\n') != std::string::npos) {
    base::Logf("[WARN] Failed to resolve remote home: /bin/sh gave \"{}\"", home);
    return {};
  }
  homeDir_ = home;
  base::Logf("[INFO] Remote home directory: {}", homeDir_);
  return {};
}

void Client::removeStaleSpool(Connection& conn) {
  // darv's own temporary files (".batch.<16 hex>.part" in the base path,
  // ".<DD>.<16 hex>.<N>.part" beside a day folder) left by an interrupted
  // item or batch: an hour old is long past any command's bound.
  const std::string base = hostPath(config_.BasePath, homeDir_);
  const std::string body = fmt::format(
      "[ -d {0} ] || exit 0\n"
      "find {0} -maxdepth 3 -type f \\( -name '.batch.????????????????.part' -o "
      "-name '.??.????????????????.*.part' \\) -mmin +60 -exec rm -f -- {{}} + 2>/dev/null\n"
      ":\n",
      shellEscape(base));
  auto r = runFramed(conn, body, config_.Bounds.Fixed, {});
  if (!r) {
    base::Logf("[WARN] Stale temporary files not removed: {}", r.error().error.message());
  }
}

void Client::setConnLocked(std::shared_ptr<Connection> c) {
  conn_ = c;
  std::lock_guard lk(snapshotMu_);
  snapshot_ = std::move(c);
}

void Client::dropShells() {
  std::vector<std::unique_ptr<ArchiveShell>> shells;
  {
    std::lock_guard lk(shellsMu_);
    shells.swap(idleShells_);
  }
}

void Client::dropLocked() {
  dropShells();
  if (conn_) {
    (void)conn_->Close();
    setConnLocked(nullptr);
  }
}

base::Result<Client::Lease> Client::ensureConnected() {
  std::lock_guard lk(connMu_);
  return leaseLocked();
}

base::Result<Client::Lease> Client::leaseLocked() {
  if (conn_) {
    // A connection that answered a moment ago needs no probe; should it have
    // died since, the operation's own channel open finds out as fast.
    if (conn_->HeardWithin(Connection::kLivenessBound) || conn_->Probe()) {
      return Lease{conn_, homeDir_};
    }
    dropLocked();
    base::Logf("[WARN] SSH connection lost, reconnecting...");
  }
  if (auto st = connectLocked(); !st) return base::Fail(st.error());
  return Lease{conn_, homeDir_};
}

base::Result<Client::Lease> Client::replaceLost(const std::shared_ptr<Connection>& lost) {
  std::lock_guard lk(connMu_);
  if (conn_ == lost) {
    dropLocked();
    base::Logf("[WARN] SSH connection lost, reconnecting...");
  }
  return leaseLocked();
}

size_t Client::idleShellCap(const Connection& conn) {
  return std::min<size_t>(kIdleShells, static_cast<size_t>(conn.SessionLimit() / 2));
}

void Client::trimIdleShells(const Connection& conn) {
  const size_t keep = idleShellCap(conn);
  std::vector<std::unique_ptr<ArchiveShell>> gone;  // let go outside the lock
  std::lock_guard lk(shellsMu_);
  while (idleShells_.size() > keep) {
    gone.push_back(std::move(idleShells_.front()));
    idleShells_.erase(idleShells_.begin());
  }
}

tl::expected<RunOutput, RunError> Client::remote(
    const std::function<std::string(const std::string& home)>& command,
    std::chrono::milliseconds timeout, const RunOptions& opts) {
  auto lease = ensureConnected();
  if (!lease) return tl::unexpected(RunError{RunPhase::kConnect, lease.error(), {}});
  // A host that allows few sessions: no idle shell holds one that this
  // command would wait for.
  trimIdleShells(*lease->conn);
  auto r = runFramed(*lease->conn, umaskLine() + command(lease->home), timeout, opts);
  if (r || r.error().phase != RunPhase::kOpen || !r.error().lost) return r;
  // Nothing ran on the host: the same call may try again, on a new
  // connection, as if a probe had found the old one dead.
  lease = replaceLost(lease->conn);
  if (!lease) return tl::unexpected(RunError{RunPhase::kConnect, lease.error(), {}});
  return runFramed(*lease->conn, umaskLine() + command(lease->home), timeout, opts);
}

std::chrono::milliseconds Client::writeBound(size_t bytes, size_t items) const {
  const CommandBounds& b = config_.Bounds;
  const int64_t rate = std::max<int64_t>(1, b.WriteRate);
  // Each further item of a batch searches and writes on its own.
  return b.Fixed + std::chrono::milliseconds(static_cast<int64_t>(bytes) * 1000 / rate) +
         b.Fixed * static_cast<int64_t>(items - 1) / 10;
}

void Client::ForceReset() {
  std::lock_guard lk(connMu_);
  dropLocked();
}

base::Status Client::Disconnect() {
  std::lock_guard lk(connMu_);
  dropShells();
  if (!conn_) return {};
  auto st = conn_->Close();
  setConnLocked(nullptr);
  return st;
}

bool Client::Connected() const {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(snapshotMu_);
    c = snapshot_;
  }
  return c && c->alive();
}

std::string Client::umaskLine() const {
  // Owner-only unless the archive is to be shared with the host's other
  // accounts; only what is created from now on is concerned.
  return config_.ArchiveMode == "shared" ? "" : "umask 077\n";
}

std::string Client::expandPath(const std::string& path, const std::string& home) const {
  const std::string h = home.empty() ? "/home/" + config_.User : home;
  if (path == "~") return h;
  if (path.rfind("~/", 0) == 0) return h + path.substr(1);
  return path;
}

std::string Client::hostPath(const std::string& path, const std::string& home) const {
  std::string p = expandPath(path, home);
  // A relative path that begins with "-" would reach the command as an
  // option; "./" keeps it the same path.
  if (!p.empty() && p.front() == '-') p = "./" + p;
  return p;
}

std::string Client::remoteArg(const std::string& path, const std::string& home) const {
  return shellEscape(hostPath(path, home));
}

base::Status Client::MkdirAll(const std::string& path) {
  auto r = remote([&](const std::string& home) { return "mkdir -p -- " + remoteArg(path, home); },
                  config_.Bounds.Fixed, {});
  if (r) return {};
  switch (r.error().phase) {
    case RunPhase::kConnect:
      return base::FailWrap(r.error().error, "reconnect failed");
    case RunPhase::kOpen:
      return base::FailWrap(r.error().error, "failed to create session");
    default:
      return base::Failf("failed to create directory: {}, stderr: {}", r.error().error.message(),
                         r.error().stderr_text);
  }
}

base::Status Client::WriteFile(const std::string& path, std::string_view text) {
  RunOptions opts;
  opts.input = text;
  auto r = remote([&](const std::string& home) { return "cat > " + remoteArg(path, home); },
                  writeBound(text.size()), opts);
  if (!r) return base::Fail(WriteErrorFor(r.error(), "failed to write to stdin"));
  return {};
}

base::Status Client::WriteBinary(const std::string& path, std::string_view bytes) {
  RunOptions opts;
  opts.input = bytes;
  auto r = remote([&](const std::string& home) { return "cat > " + remoteArg(path, home); },
                  writeBound(bytes.size()), opts);
  if (!r) return base::Fail(WriteErrorFor(r.error(), "failed to write binary data"));
  return {};
}

namespace {

// The error of a command whose own failure reads "<prefix>: <error>".
base::Error ReadError(const RunError& e, std::string_view prefix) {
  switch (e.phase) {
    case RunPhase::kConnect:
      return base::Error::Wrap(e.error, "reconnect failed");
    case RunPhase::kOpen:
      return base::Error::Wrap(e.error, "failed to create session");
    default:
      return base::Error::Wrap(withHostStderr(e), prefix);
  }
}

}  // namespace

base::Result<std::string> Client::ReadFile(const std::string& path) {
  auto r = remote([&](const std::string& home) { return "exec cat -- " + remoteArg(path, home); },
                  config_.Bounds.Fixed, {});
  if (!r) return base::Fail(ReadError(r.error(), "failed to read file"));
  return std::move(r->out);
}

base::Result<std::vector<DirEntry>> Client::ListDir(const std::string& path) {
  auto r = remote(
      [&](const std::string& home) { return listingScript(shellEscape(hostPath(path, home))); },
      config_.Bounds.Fixed, {});
  if (!r) return base::Fail(ReadError(r.error(), "failed to list directory"));
  return parseListing(r->out);
}

}  // namespace darv::ssh
