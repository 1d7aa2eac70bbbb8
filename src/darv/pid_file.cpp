// The daemon's PID file: written whole, and gone however the daemon ends.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/log.h"
#include "darv/commands.h"

namespace darv::app {
namespace {

// What the exit paths need to delete the PID file that this process wrote.
// Signal handlers read it, so it is plain memory, filled in once before
// `armed` is set and never changed after.
struct OwnPidFile {
  char path[PATH_MAX];
  char pid[24];  // the file's content as written
  size_t pid_len;
  pid_t owner;  // a forked child that ends must not delete its parent's file
};
OwnPidFile g_own;
std::atomic<bool> g_armed{false};

// Signals whose default action ends the process. SIGINT and SIGTERM are the
// run's stop request once it has started (daemon.h); until then they end
// the process like the others.
constexpr int kEndingSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,  SIGBUS,
                                  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,  SIGXCPU,
                                  SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,  SIGSTKFLT};

// Deletes the file if it still holds this process's id: a later daemon may
// have replaced it with its own. Async-signal-safe.
void removeIfOwn() noexcept {
  if (!g_armed.load() || ::getpid() != g_own.owner) return;
  int saved = errno;
  int fd = ::open(g_own.path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[sizeof g_own.pid];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n == static_cast<ssize_t>(g_own.pid_len) &&
        std::memcmp(buf, g_own.pid, g_own.pid_len) == 0) {
      ::unlink(g_own.path);
    }
  }
  errno = saved;
}

extern "C" void removeAtExit() { removeIfOwn(); }

// Deletes the file, then lets the signal end the process as it would have.
extern "C" void onEndingSignal(int sig) {
  removeIfOwn();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Blocked while this handler runs: it arrives as the handler returns.
  ::raise(sig);
}

void armRemoval(const std::string& path, std::string_view pid) {
  if (path.size() >= sizeof g_own.path || pid.size() >= sizeof g_own.pid) return;
  static bool registered = false;
  g_armed.store(false);
  std::memcpy(g_own.path, path.c_str(), path.size() + 1);
  std::memcpy(g_own.pid, pid.data(), pid.size());
  g_own.pid_len = pid.size();
  g_own.owner = ::getpid();
  g_armed.store(true);
  if (registered) return;
  registered = true;
  // exit() (Xlib ends the process this way when its display is gone) and
  // base::Fatal (std::quick_exit).
  std::atexit(removeAtExit);
  std::at_quick_exit(removeAtExit);
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // Signals ignored by whoever started us (nohup) stay ignored, and a
    // handler already there (a sanitizer's) keeps its signal.
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = onEndingSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

DaemonLock DaemonLock::HoldOrExit(const config::StateDir& state) {
  const std::string& path = state.LockPath();
  (void)base::MakeDirs(state.GetConfigDir(), 0700);
  auto fd = base::OpenFile(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (!fd) base::Fatalf("Failed to open lock file {}: {}", path, fd.error());
  // A reader (darv --status, check, the console) holds a shared lock for a
  // moment to learn whether a daemon runs: a start that meets one waits it
  // out. A daemon keeps its lock until it ends.
  constexpr auto kReadersWait = std::chrono::seconds(1);
  const auto until = std::chrono::steady_clock::now() + kReadersWait;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      base::Fatalf("Failed to lock {}: {}", path, base::ErrnoText(errno));
    }
    if (std::chrono::steady_clock::now() >= until) {
      auto hold = config::ReadDaemonLock(path);
      if (hold && hold->Pid > 0) {
        base::Fatalf("darv daemon is already running (PID {}); only one runs for {}", hold->Pid,
                     state.GetConfigDir());
      }
      base::Fatalf("darv daemon is already running; only one runs for {}", state.GetConfigDir());
    }
    ::usleep(20 * 1000);
  }
  DaemonLock lock(std::move(*fd));
  lock.SetPhase(config::kPhaseConnecting);
  return lock;
}

void DaemonLock::SetPhase(std::string_view phase) {
  const std::string text = config::DaemonLockText(::getpid(), phase);
  // Written in place; a reader that meets it half-written reads again.
  if (::pwrite(fd_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    // The phase is only shown (status, console): a cut that fails leaves
    // the old text's tail behind it, which shows as an unknown phase.
    if (::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) return;
  }
}

void writePidFile(const config::StateDir& state) {
  const std::string& path = state.PidPath();
  const std::string pid = std::to_string(::getpid());
  // Armed first, so that no signal finds the file written and nobody
  // there to remove it; until the file is there, removal finds nothing of
  // ours.
  armRemoval(path, pid);
  // Replaced whole: a full disk leaves the old file, never an empty one.
  auto st = base::WriteFileAtomic(path, pid, 0644);
  if (!st) base::Fatalf("Failed to write PID file {}: {}", path, st.error());
}

void removePidFile(const config::StateDir& state) { ::unlink(state.PidPath().c_str()); }

void removeOwnPidFile() { removeIfOwn(); }

}  // namespace darv::app
