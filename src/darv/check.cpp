// "darv check": the whole setup in one run, one line per check, with what
// to do under each problem. The checks read; the only thing they write is
// the base path's probe file on the archive host, removed again at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "clipboard/clipboard.h"
#include "darv/commands.h"
#include "darv/setup.h"
#include "fetcher/http.h"
#include "outbox/outbox.h"
#include "ssh/inspect.h"
#include "web/server.h"

namespace darv::app {
namespace {

using namespace std::chrono_literals;

// Each SSH step, as long as the daemon's connect may take.
constexpr auto kSSHTimeout = 10s;
// One HTTP exchange with a publisher or the relay.
constexpr auto kHTTPTimeout = 5s;

// ---- configuration --------------------------------------------------------

// The loaded configuration when it can be used for the archive host; one
// line for the file, and one for each ssh setting that is missing or wrong.
std::optional<config::Config> CheckConfig(Report& r, const config::StateDir& state) {
  const std::string& path = state.ConfigPath();
  auto cfg = config::Load(state);
  if (!cfg) {
    std::string fix = cfg.error().message().starts_with("config file not found")
                          ? "write one with `darv init` (or see man darv, CONFIGURATION)"
                          : "correct the file (see man darv, CONFIGURATION), or write it anew "
                            "with `darv init --force`";
    r.fail("Configuration", cfg.error().message(), fix);
    return std::nullopt;
  }
  r.pass("Configuration", path);
  const std::string fix_in = fmt::format("set it in {}, or run `darv init --force`", path);
  bool usable = true;
  auto need = [&](const std::string& value, const char* key) {
    if (!value.empty()) return;
    r.fail("Configuration", fmt::format("{} is not set", key), fix_in);
    usable = false;
  };
  need(cfg->SSH.Host, "ssh.host");
  need(cfg->SSH.User, "ssh.user");
  need(cfg->SSH.KeyPath, "ssh.key_path");
  if (!cfg->SSH.Port.empty() && !isPortNumber(cfg->SSH.Port)) {
    r.fail("Configuration",
           fmt::format("ssh.port \"{}\" is not a port number (1 to 65535)", cfg->SSH.Port), fix_in);
    usable = false;
  }
  if (!usable) return std::nullopt;
  return std::move(*cfg);
}

// ---- the archive host ------------------------------------------------------

// The private key on this machine: present, readable, usable without a
// passphrase, private to its owner. True when the daemon can use it.
bool CheckKeyFile(Report& r, const ssh::Config& sc) {
  const std::string& path = sc.KeyPath;
  const std::string make_key = fmt::format(
      "make a key for darv: ssh-keygen -t ed25519 -N '' -f {0}\n"
      "and let it log in: ssh-copy-id -i {0}.pub -p {1} {2}@{3}",
      path, sc.Port, sc.User, sc.Host);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    r.fail("Key file", fmt::format("{}: {}", path, base::ErrnoText(err)),
           err == ENOENT ? make_key : "check ssh.key_path");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    r.fail("Key file", fmt::format("{} is not a file", path), "check ssh.key_path");
    return false;
  }
  auto type = ssh::PrivateKeyType(path);
  if (!type) {
    const std::string& why = type.error().message();
    std::string fix = why.find("passphrase protected") != std::string::npos
                          ? fmt::format(
                                "darv cannot ask for a passphrase: remove it with "
                                "`ssh-keygen -p -N '' -f {}`, or {}",
                                path, make_key)
                      : type.error().sys_errno() != 0 ? "make the file readable for your user"
                                                      : "ssh.key_path must name a private key "
                                                        "(not the .pub file); or " +
                                                            make_key;
    r.fail("Key file", fmt::format("{}: {}", path, why), fix);
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    r.warn("Key file", fmt::format("{} ({}) can be read by other users", path, *type),
           fmt::format("chmod 600 {}", path));
  } else {
    r.pass("Key file", fmt::format("{} ({}, owner-only)", path, *type));
  }
  return true;
}

void ReportHostKey(Report& r, const ssh::Config& sc, const ssh::Inspection& in) {
  const ssh::HostKey& key = *in.host_key();
  const std::string shown = key.type + " " + key.fingerprint;
  const std::string compare =
      "compare it with the host's own: ssh-keygen -lf /etc/ssh/ssh_host_*_key.pub (on the host)";
  switch (key.state) {
    case ssh::HostKeyState::kKnown:
      r.pass("Host key", shown + " (known)");
      break;
    case ssh::HostKeyState::kFirstUse:
      r.warn("Host key", fmt::format("{} is new; not trusted yet", shown),
             compare + ";\nthe daemon trusts it on its first connect, `darv init` asks first");
      break;
    case ssh::HostKeyState::kUnknown:
      r.fail("Host key",
             fmt::format("{} is new, and {} lists no key for this host", shown, sc.KnownHostsPath),
             compare + ";\nthen trust it with `darv init`");
      break;
    case ssh::HostKeyState::kChanged:
      r.fail(
          "Host key",
          fmt::format("CHANGED: the host shows {}, {} lists another key", shown, sc.KnownHostsPath),
          "someone may be intercepting the connection. If the host's key was changed on "
          "purpose\n(a reinstall), remove its line from " +
              sc.KnownHostsPath + " and run `darv init`");
      break;
    case ssh::HostKeyState::kRevoked:
      r.fail("Host key", fmt::format("{} is marked @revoked in {}", shown, sc.KnownHostsPath),
             "the host must get a new key before darv connects to it");
      break;
    case ssh::HostKeyState::kUncheckable:
      r.fail(
          "Host key", in.known_hosts().error().message(),
          fmt::format("repair {0}, or remove it to trust the host's key anew", sc.KnownHostsPath));
      break;
  }
}

void CheckArchiveHost(Report& r, const config::StateDir& state, const config::Config& cfg) {
  const ssh::Config sc = ssh::ConfigFrom(cfg.SSH, state.KnownHostsPath());
  const bool key_ok = CheckKeyFile(r, sc);
  const std::string where = sc.Host + ":" + sc.Port;

  auto in = ssh::Inspection::Open(sc, kSSHTimeout);
  if (!in.reach()) {
    r.fail("Host", fmt::format("{}: {}", where, in.reach().error().message()),
           fmt::format("check ssh.host and ssh.port, and that the host is on and runs its SSH "
                       "server:\nssh -p {} {}@{}",
                       sc.Port, sc.User, sc.Host));
    r.skip("Host key", "the host was not reached");
  } else {
    r.pass("Host", where + " answers");
    ReportHostKey(r, sc, in);
  }

  if (!in.login()) {
    r.skip("Login", !in.reach() ? "the host was not reached"
                    : !key_ok   ? "no usable private key"
                                : "the host key is not trusted");
  } else if (!*in.login()) {
    r.fail("Login", fmt::format("{}@{}: {}", sc.User, sc.Host, in.login()->error().message()),
           fmt::format("check ssh.user, and that the host lets the key in:\n"
                       "ssh-copy-id -i {}.pub -p {} {}@{}",
                       sc.KeyPath, sc.Port, sc.User, sc.Host));
  } else {
    r.pass("Login", fmt::format("{}@{} with {}", sc.User, sc.Host, sc.KeyPath));
  }

  if (!in.logged_in()) {
    r.skip("Base path", "no login");
    r.skip("Remote commands", "no login");
    return;
  }
  if (auto probe = in.ProbeBasePath(); !probe) {
    r.fail("Base path", fmt::format("{}: {}", sc.BasePath, probe.error().message()),
           fmt::format("set ssh.base_path to a folder that {} may write on the host", sc.User));
  } else if (probe->exists) {
    r.pass("Base path", fmt::format("{} is writable", sc.BasePath));
  } else {
    r.pass("Base path", fmt::format("{} can be created (in {}) with the first item", sc.BasePath,
                                    probe->folder));
  }
  if (auto missing = in.MissingCommands(); !missing) {
    r.fail("Remote commands", missing.error().message(), "");
  } else if (!missing->empty()) {
    std::string names;
    for (const auto& m : *missing) names += (names.empty() ? "" : " ") + m;
    r.fail("Remote commands", "not found on the host: " + names,
           "install them on the host (coreutils, grep), or put them on the login shell's PATH");
  } else {
    r.pass("Remote commands", "all found");
  }
}

// ---- this machine ---------------------------------------------------------

void CheckClipboard(Report& r, const config::Config* cfg, const clipboard::Session& session) {
  const std::string fix =
      "run darv inside your desktop session; the systemd user unit needs\n"
      "systemctl --user import-environment DISPLAY WAYLAND_DISPLAY";
  if (session.x_display.empty() && session.wayland_display.empty()) {
    r.fail("Clipboard", "no display: neither DISPLAY nor WAYLAND_DISPLAY is set", fix);
    return;
  }
  // The daemon's own choice, from the configured backend ("auto" without a
  // usable configuration).
  auto chosen = cfg != nullptr ? SessionClipboard(*cfg, session)
                               : clipboard::ChooseClipboard(clipboard::Backend::kAuto, session);
  if (auto st = chosen.clipboard->Init(); !st) {
    r.fail("Clipboard", fmt::format("{}: {}", chosen.description, st.error().message()), fix);
    return;
  }
  r.pass("Clipboard", chosen.description);
}

// "2 d 3 h", "5 h 12 min", "4 min", "12 s".
std::string Duration(long long s) {
  if (s >= 86400) return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  if (s >= 60) return fmt::format("{} min", s / 60);
  return fmt::format("{} s", s);
}

// The process's name and how long it has run, from /proc.
std::optional<std::pair<std::string, long long>> ProcessInfo(pid_t pid) {
  auto comm = base::ReadWholeFile(fmt::format("/proc/{}/comm", pid), 4096);
  auto stat = base::ReadWholeFile(fmt::format("/proc/{}/stat", pid), 4096);
  auto uptime = base::ReadWholeFile("/proc/uptime", 4096);
  if (!comm || !stat || !uptime) return std::nullopt;
  // After the name in parentheses: field 3 onwards; the start time is field 22.
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  double since_boot = std::strtod(uptime->c_str(), nullptr);
  long long started = std::strtoll(field.c_str(), nullptr, 10) / ::sysconf(_SC_CLK_TCK);
  return std::pair{std::string(base::TrimSpace(*comm)),
                   static_cast<long long>(since_boot) - started};
}

void CheckDaemon(Report& r, const config::StateDir& state) {
  const std::string start =
      "start it: systemctl --user enable --now darv\n"
      "(or by hand: darv --daemon 2>>~/.darv/darv.log &)";
  auto pid = config::ReadPidFile(state.PidPath());
  if (!pid) {
    r.warn("Daemon", "not running (no PID file)", start);
    return;
  }
  if (!*pid || **pid <= 0 || **pid > std::numeric_limits<pid_t>::max()) {
    r.warn("Daemon", fmt::format("{} holds no process id", state.PidPath()), start);
    return;
  }
  const pid_t p = static_cast<pid_t>(**pid);
  auto info = ::kill(p, 0) == 0 ? ProcessInfo(p) : std::nullopt;
  if (!info) {
    r.warn("Daemon", fmt::format("not running (PID {} has ended)", p), start);
  } else if (info->first != "darv") {
    r.warn("Daemon", fmt::format("not running (PID {} is now {})", p, info->first), start);
  } else {
    r.pass("Daemon", fmt::format("running (PID {}, up {})", p, Duration(info->second)));
  }
}

void CheckOutbox(Report& r, const config::StateDir& state) {
  size_t n = outbox::Count(state.OutboxDir());
  if (n == 0) {
    r.pass("Outbox", "empty");
  } else {
    r.warn("Outbox", fmt::format("{} item{} waiting for the archive host", n, n == 1 ? "" : "s"),
           "the daemon archives them once it reaches the host");
  }
}

// ---- web services -------------------------------------------------------

// The URL without what may carry a secret: no user info, query or fragment.
std::string ShownURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("?#", host);
  std::string_view rest = url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  size_t path = rest.find('/');
  size_t at = rest.substr(0, path).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(url.substr(0, host)) + std::string(rest);
}

// The host part of a URL, for the reserved ".invalid" names.
std::string URLHost(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = url.substr(scheme == std::string_view::npos ? 0 : scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  return std::string(rest);
}

// One GET of the service's base URL, without the user info, query and
// fragment that may hold credentials, and without the service's secret
// headers: any HTTP answer means the name resolves and something answers
// there. Nothing is published and nothing pulled.
void CheckService(Report& r, const std::string& what, const std::string& key,
                  const std::string& url) {
  const std::string fix = fmt::format("set {} to your service's address", key);
  if (url.empty()) {
    r.warn(what, fmt::format("enabled, but {} is not set", key), fix);
    return;
  }
  const std::string shown = ShownURL(url);
  if (std::string host = URLHost(url); host == "invalid" || host.ends_with(".invalid")) {
    r.warn(what, fmt::format("{} is a placeholder that never resolves", shown), fix);
    return;
  }
  fetcher::HttpRequest req;
  req.url = shown;
  req.timeout = kHTTPTimeout;
  req.body_limit = 1;
  auto resp = fetcher::Exchange(req);
  if (!resp) {
    r.warn(what, fmt::format("{}: {}", shown, resp.error().error.error.message()),
           fmt::format("check {} and the network", key));
    return;
  }
  r.pass(what, fmt::format("{} answers (HTTP {})", shown, resp->status));
}

void CheckServices(Report& r, const config::Config& cfg) {
  if (cfg.Relay.Enabled) CheckService(r, "Relay", "relay.endpoint", cfg.Relay.Endpoint);
  if (cfg.Blog.Enabled) CheckService(r, "Blog", "blog.api_url", cfg.Blog.APIURL);
  if (cfg.Podcast.Enabled) CheckService(r, "Podcast", "podcast.api_url", cfg.Podcast.APIURL);
  if (cfg.IMA.Enabled) {
    if (cfg.IMA.ClientID.empty() || cfg.IMA.APIKey.empty()) {
      r.warn("IMA", "enabled, but without client_id and api_key nothing is sent",
             "set ima.client_id and ima.api_key");
    } else {
      CheckService(r, "IMA", "ima.api_url", cfg.IMA.APIURL);
    }
  }
}

// ---- the web console's address ----------------------------------------------

// The inodes of the listening TCP sockets on port, from /proc/net/tcp{,6}.
std::vector<std::string> ListeningInodes(unsigned port) {
  std::vector<std::string> out;
  const std::string hex_port = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream cols(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      cols >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      if (state == "0A" && local.ends_with(hex_port)) out.push_back(inode);
    }
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The process holding one of the sockets, as "name (PID n)", from the
// descriptors in /proc that this user may read.
std::optional<std::pair<std::string, pid_t>> SocketOwner(const std::vector<std::string>& inodes) {
  DirPtr proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DirPtr fds(::opendir(fd_dir.c_str()));
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds.get())) {
      char target[64];
      ssize_t n = ::readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      for (const auto& inode : inodes) {
        if (t == "socket:[" + inode + "]") {
          auto comm = base::ReadWholeFile(fmt::format("/proc/{}/comm", pid), 4096);
          return std::pair{comm ? std::string(base::TrimSpace(*comm)) : std::string("?"),
                           static_cast<pid_t>(pid)};
        }
      }
    }
  }
  return std::nullopt;
}

void CheckConsole(Report& r, const std::string& addr) {
  const std::string fix = "start the console on another address: darv web 127.0.0.1:PORT";
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!isPortNumber(port)) {
    r.warn("Web console", fmt::format("\"{}\" has no port number", addr), fix);
    return;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    r.warn("Web console", fmt::format("{}: {}", addr, ::gai_strerror(rc)), fix);
    return;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, ::freeaddrinfo);
  base::UniqueFd sock(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sock && ::bind(sock.get(), res->ai_addr, res->ai_addrlen) == 0) {
    r.pass("Web console", fmt::format("{} is free", addr));
    return;
  }
  int err = errno;
  if (err != EADDRINUSE) {
    r.warn("Web console", fmt::format("cannot listen on {}: {}", addr, base::ErrnoText(err)), fix);
    return;
  }
  auto who = SocketOwner(ListeningInodes(static_cast<unsigned>(std::stoul(port))));
  if (who && who->first == "darv") {
    r.pass("Web console", fmt::format("{} is in use by darv (PID {})", addr, who->second));
  } else if (who) {
    r.warn("Web console", fmt::format("{} is in use by {} (PID {})", addr, who->first, who->second),
           fix);
  } else {
    r.warn("Web console", fmt::format("{} is in use by another program", addr), fix);
  }
}

}  // namespace

bool isPortNumber(std::string_view port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && v >= 1 &&
         v <= 65535;
}

void Report::line(std::string_view mark, std::string_view what, std::string_view detail,
                  std::string_view fix) {
  std::string out = fmt::format("{} {}: {}\n", mark, what, detail);
  while (!fix.empty()) {
    size_t nl = fix.find('\n');
    out += fmt::format("    {}\n", fix.substr(0, nl));
    fix = nl == std::string_view::npos ? std::string_view() : fix.substr(nl + 1);
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void Report::pass(std::string_view what, std::string_view detail) { line("✓", what, detail, ""); }

void Report::warn(std::string_view what, std::string_view detail, std::string_view fix) {
  ++warnings_;
  line("!", what, detail, fix);
}

void Report::fail(std::string_view what, std::string_view detail, std::string_view fix) {
  ++failures_;
  line("✗", what, detail, fix);
}

void Report::skip(std::string_view what, std::string_view why) {
  line("-", what, fmt::format("not checked: {}", why), "");
}

int Report::finish() {
  std::string warned =
      warnings_ == 0 ? "" : fmt::format(" ({} warning{})", warnings_, warnings_ == 1 ? "" : "s");
  if (failures_ == 0) {
    std::printf("\nReady to archive%s.\n", warned.c_str());
  } else {
    std::printf("\nNot ready to archive: %d problem%s%s.\n", failures_, failures_ == 1 ? "" : "s",
                warned.c_str());
  }
  std::fflush(stdout);
  return failures_ == 0 ? 0 : 1;
}

int runChecks(const config::StateDir& state, const Environment& env, const std::string& web_addr) {
  Report r;
  auto cfg = CheckConfig(r, state);
  if (cfg) {
    CheckArchiveHost(r, state, *cfg);
  } else {
    for (const char* what :
         {"Key file", "Host", "Host key", "Login", "Base path", "Remote commands"}) {
      r.skip(what, "no usable configuration");
    }
  }
  CheckClipboard(r, cfg ? &*cfg : nullptr, env.session);
  CheckDaemon(r, state);
  CheckOutbox(r, state);
  if (cfg) CheckServices(r, *cfg);
  CheckConsole(r, web_addr);
  return r.finish();
}

int checkCommand(const std::vector<std::string>& args, const config::StateDir& state,
                 const Environment& env) {
  std::string web_addr = web::kDefaultAddr;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--web" && i + 1 < args.size()) {
      web_addr = args[++i];
    } else if (args[i].starts_with("--web=")) {
      web_addr = args[i].substr(6);
    } else {
      std::fprintf(stderr, "Usage: darv check [--web ADDR]\n");
      return 2;
    }
  }
  return runChecks(state, env, web_addr);
}

}  // namespace darv::app
