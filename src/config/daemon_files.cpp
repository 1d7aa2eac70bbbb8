// The two files that tell which daemon runs for a state directory: the PID
// file (written whole, and gone however the daemon ends) and the lock file
// its daemon holds.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/integer.h"
#include "base/utf8.h"
#include "config/config.h"

namespace darv::config {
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

base::Result<std::optional<int64_t>> ReadPidFile(const std::string& path) {
  auto data = base::ReadWholeFile(path, 4096);
  if (!data) return base::Fail(data.error());
  return base::ParseInt(base::TrimSpace(*data));
}

base::Status WritePidFile(const std::string& path) {
  const std::string pid = std::to_string(::getpid());
  // Armed first, so that no signal finds the file written and nobody
  // there to remove it; until the file is there, removal finds nothing of
  // ours.
  armRemoval(path, pid);
  // Replaced whole: a full disk leaves the old file, never an empty one.
  return base::WriteFileAtomic(path, pid, 0644);
}

void RemovePidFile(const std::string& path) { ::unlink(path.c_str()); }

void RemoveOwnPidFile() { removeIfOwn(); }

std::string DaemonLockText(int64_t pid, std::string_view phase) {
  return fmt::format("{} {}\n", pid, phase);
}

std::optional<DaemonHold> ReadDaemonLock(const std::string& path) {
  auto fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  if (::flock(fd->get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd->get(), LOCK_UN);
    return std::nullopt;  // nobody holds it
  }
  if (errno != EWOULDBLOCK) return std::nullopt;
  // The holder writes its line right after taking the lock, and rewrites it
  // in place: a read that meets it half-written is tried again.
  DaemonHold hold;
  for (int attempt = 0; attempt < 50; ++attempt) {
    char buf[128];
    ssize_t n = ::pread(fd->get(), buf, sizeof buf - 1, 0);
    std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (text.ends_with('\n')) {
      text.remove_suffix(1);
      size_t sp = text.find(' ');
      auto pid = base::ParseInt(text.substr(0, sp));
      if (pid && *pid > 0 && sp != std::string_view::npos) {
        hold.Pid = *pid;
        hold.Phase = std::string(text.substr(sp + 1));
        return hold;
      }
    }
    ::usleep(10 * 1000);
  }
  return hold;  // held, by a process that has not said which
}

}  // namespace darv::config
