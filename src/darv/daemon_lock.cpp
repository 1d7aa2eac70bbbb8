// The daemon's lock: held for the daemon's whole life, a second daemon for
// the same state directory ends at once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/log.h"
#include "darv/commands.h"

namespace darv::app {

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

}  // namespace darv::app
