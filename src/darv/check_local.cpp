// "darv check" on this machine: the clipboard the daemon would use, the
// daemon itself (its PID file and /proc), the outbox's backlog, and whether
// the web console's address is free.
#include <dirent.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/utf8.h"
#include "darv/check_internal.h"
#include "darv/commands.h"
#include "ocr/ocr.h"
#include "outbox/outbox.h"

namespace darv::app {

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

namespace {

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

}  // namespace

void CheckDaemon(Report& r, const config::StateDir& state) {
  const std::string start =
      "start it: systemctl --user enable --now darv\n"
      "(or by hand: darv --daemon 2>>~/.darv/darv.log &)";
  // The daemon's lock names it however it was started; in the foreground
  // it writes no PID file.
  auto hold = config::ReadDaemonLock(state.LockPath());
  auto pid = config::ReadPidFile(state.PidPath());
  if (hold && hold->Pid > 0 && hold->Pid <= std::numeric_limits<pid_t>::max() &&
      (!pid || *pid != hold->Pid)) {
    const pid_t p = static_cast<pid_t>(hold->Pid);
    auto info = ProcessInfo(p);
    const std::string up = info ? fmt::format(", up {}", Duration(info->second)) : "";
    const std::string how = pid ? "" : " in the foreground";
    if (hold->Phase == config::kPhaseConnecting) {
      r.warn("Daemon",
             fmt::format("running{} (PID {}{}), not connected to the archive host yet", how, p, up),
             "it retries every 10 s; copies wait in the outbox until then");
    } else {
      r.pass("Daemon", fmt::format("running{} (PID {}{})", how, p, up));
    }
    return;
  }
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
  } else if (hold && hold->Phase == config::kPhaseConnecting) {
    r.warn("Daemon",
           fmt::format("running (PID {}, up {}), not connected to the archive host yet", p,
                       Duration(info->second)),
           "it retries every 10 s; copies wait in the outbox until then");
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

void CheckTextRecognition(Report& r, const config::Config* cfg) {
  constexpr std::string_view kWhat = "Text in images";
  const std::optional<bool> enabled = cfg ? cfg->Index.Ocr : std::nullopt;
  if (enabled == false) {
    r.pass(kWhat, "off (index.ocr is false)");
    return;
  }
  const ocr::Installed installed = ocr::Probe();
  const ocr::Choice choice =
      ocr::Choose(installed, enabled, cfg ? cfg->Index.OcrLanguages : std::vector<std::string>{});
  const std::string have = installed.Languages.empty()
                               ? "none"
                               : fmt::format("{}", fmt::join(installed.Languages, ", "));
  constexpr std::string_view kFix =
      "sudo apt install tesseract-ocr-eng tesseract-ocr-chi-sim, or set index.ocr to false";
  if (choice.Languages.empty()) {
    r.warn(kWhat, choice.Warning, kFix);
  } else if (!choice.Warning.empty()) {
    r.warn(kWhat, fmt::format("{} (installed: {})", choice.Warning, have), kFix);
  } else {
    r.pass(kWhat, fmt::format("{} (installed: {})", fmt::join(choice.Languages, "+"), have));
  }
}

// ---- the web console's address ----------------------------------------------

namespace {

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

}  // namespace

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

}  // namespace darv::app
