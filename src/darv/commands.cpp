#include "darv/commands.h"

#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"
#include "base/integer.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/pause.h"
#include "outbox/outbox.h"

namespace darv::app {

namespace {

// The process the PID file names for the two commands: an error when the
// file cannot be read, nullopt when it holds no id above zero.
base::Result<std::optional<pid_t>> recordedPid(const config::StateDir& state) {
  auto n = config::ReadPidFile(state.PidPath());
  if (!n) return base::Fail(n.error());
  if (!*n || **n <= 0 || **n > std::numeric_limits<pid_t>::max()) return std::optional<pid_t>();
  return std::optional<pid_t>(static_cast<pid_t>(**n));
}

// A process that the PID file names, held open (a pidfd) so that a signal
// reaches that process and no other that gets its number later.
class RecordedProcess {
 public:
  // 0 when pid is a running darv (its executable has this program's file
  // name); otherwise why not: ESRCH (gone, or ended and not yet reaped),
  // EPERM (not ours to look at) or ENOEXEC (another program).
  static int Check(pid_t pid, RecordedProcess* out);
  // kill(2) for the process checked, with its errno (0 on success).
  int Signal(int sig) const;

 private:
  pid_t pid_ = 0;
  base::UniqueFd pidfd_;  // empty on kernels without pidfds
};

// The file name of a process's executable, "" when it cannot be read.
std::string exeName(const std::string& proc_exe, int* err) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(proc_exe.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    *err = errno;
    return "";
  }
  std::string_view path(buf, static_cast<size_t>(n));
  // A program replaced on disk (an upgrade) while it runs.
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int RecordedProcess::Check(pid_t pid, RecordedProcess* out) {
  out->pid_ = pid;
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    out->pidfd_.reset(static_cast<int>(fd));
  } else if (errno != ENOSYS) {
    // EINVAL: a thread's id, not a process's.
    return errno == EINVAL ? ESRCH : errno;
  }
  int err = 0;
  std::string self = exeName("/proc/self/exe", &err);
  std::string name = exeName(fmt::format("/proc/{}/exe", pid), &err);
  if (name.empty()) {
    // No executable: gone meanwhile, a zombie or a kernel thread.
    if (err == EACCES || err == EPERM) return EPERM;
    return ESRCH;
  }
  return !self.empty() && name == self ? 0 : ENOEXEC;
}

int RecordedProcess::Signal(int sig) const {
  long r =
      pidfd_ ? ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) : ::kill(pid_, sig);
  return r == 0 ? 0 : errno;
}

// Why a recorded process is not signalled, in the words of kill(2) where
// they fit.
std::string whyNot(int err) {
  return err == ENOEXEC ? std::string("process is not darv") : base::ErrnoText(err);
}

// Items waiting for the archive host: when there are any, and always while
// the daemon has not reached the host yet.
void printOutbox(const config::StateDir& state) {
  size_t queued = outbox::Count(state.OutboxDir());
  auto hold = config::ReadDaemonLock(state.LockPath());
  const bool connecting = hold && hold->Phase == config::kPhaseConnecting;
  if (queued > 0 || connecting) {
    std::printf("  Outbox: %zu item%s waiting\n", queued, queued == 1 ? "" : "s");
  }
}

}  // namespace

void stopDaemon(const config::StateDir& state) {
  auto pid = recordedPid(state);
  if (!pid) {
    std::printf("darv daemon is not running (no PID file)\n");
    return;
  }
  if (!*pid) {
    std::printf("Invalid PID file\n");
    return;
  }
  // Only a darv is sent the signal: a PID file left behind may name any
  // process by now. A stale file goes, as for a process that has ended.
  RecordedProcess proc;
  int err = RecordedProcess::Check(**pid, &proc);
  if (err == 0) err = proc.Signal(SIGTERM);
  if (err != 0) {
    std::printf("Failed to stop daemon (PID %d): %s\n", **pid, whyNot(err).c_str());
    config::RemovePidFile(state.PidPath());
    return;
  }
  config::RemovePidFile(state.PidPath());
  std::printf("✓ darv daemon stopped (PID %d)\n", **pid);
}

void showStatus(const config::StateDir& state, const config::Config* cfg) {
  showStatusDetails(state, cfg);
  printOutbox(state);
  const int64_t now = base::Time::Now().unix_seconds();
  if (auto p = config::ActivePause(state.PausePath(), now)) {
    std::printf("  Clipboard: %s\n", config::DescribePause(*p, now).c_str());
  }
}

void showStatusDetails(const config::StateDir& state, const config::Config* cfg) {
  auto pid = recordedPid(state);
  // A daemon in the foreground writes no PID file; its lock names it.
  auto hold = config::ReadDaemonLock(state.LockPath());
  if (!pid && hold && hold->Pid > 0 && hold->Pid <= std::numeric_limits<pid_t>::max()) {
    pid = std::optional<pid_t>(static_cast<pid_t>(hold->Pid));
  }
  if (!pid) {
    std::printf("✗ darv daemon is not running\n");
    return;
  }
  if (!*pid) {
    std::printf("✗ Invalid PID file\n");
    return;
  }
  // Another program under the recorded number means the daemon is gone.
  RecordedProcess proc;
  if (RecordedProcess::Check(**pid, &proc) != 0) {
    std::printf("✗ darv daemon is not running (process dead)\n");
    config::RemovePidFile(state.PidPath());
    return;
  }
  std::printf("✓ darv daemon is running (PID: %d)\n", **pid);
  if (cfg != nullptr) {
    std::printf("  SSH: %s@%s:%s\n", cfg->SSH.User.c_str(), cfg->SSH.Host.c_str(),
                cfg->SSH.Port.c_str());
    std::printf("  Base Path: %s\n", cfg->SSH.BasePath.c_str());
  }
  if (hold && hold->Pid == **pid && hold->Phase == config::kPhaseConnecting) {
    std::printf("  Host: not connected yet (retrying every 10 s; copies wait in the outbox)\n");
  }
  const std::string& hist_path = state.HistoryPath();
  if (auto data = base::ReadWholeFile(hist_path); data) {
    size_t lines = 0;
    for (char c : *data) lines += c == '\n';
    std::printf("  Total syncs: %zu\n", lines);
  }
  history::Store store(hist_path, 1000);
  auto recent = store.Recent(1);
  if (!recent || recent->empty()) return;
  const history::Entry& e = recent->front();
  std::string preview = base::EscapeControls(base::OneLinePreview(e.Content, 50, 47));
  std::printf("  Last sync: [%s] (%s) %s\n", e.Timestamp.Format("%m-%d %H:%M").c_str(),
              base::EscapeControls(e.Type).c_str(), preview.c_str());
}

void historyCommand(const std::vector<std::string>& args, history::Store& store) {
  int64_t n = 20;
  if (args.size() >= 2) {
    // The count is the integer at the start of the argument, after any
    // blanks; an argument without one keeps the default.
    std::string_view arg = args[1];
    arg.remove_prefix(std::min(arg.find_first_not_of(" \t\n\r"), arg.size()));
    if (auto parsed = base::ParseLeadingInt(arg)) n = *parsed;
  }
  auto entries = store.Recent(n);
  if (!entries) base::Fatal(entries.error().message());
  if (entries->empty()) {
    std::printf("暂无历史记录\n");
    return;
  }
  // The history holds whatever was copied: control characters are shown
  // escaped, never sent to the terminal.
  std::string out;
  for (const auto& e : *entries) {
    out += fmt::format("[{}] ({}) {}\n", base::EscapeControls(history::ShortID(e.ID)),
                       base::EscapeControls(e.Type),
                       base::EscapeControls(base::OneLinePreview(e.Content, 60, 57)));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace darv::app
