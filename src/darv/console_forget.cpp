#include "darv/console_forget.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/utf8.h"

extern char** environ;

namespace darv::app {
namespace {

// The report of one forget is a few lines; more is not read.
constexpr size_t kMaxReport = 64 * 1024;

}  // namespace

base::Result<std::string> ForgetFromConsole(const std::string& named) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::Failf("darv forget: pipe: {}", base::ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The console's sockets (which are not close-on-exec) stay with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string arg0 = "darv", cmd = "forget", yes = "--yes", item = named;
  char* argv[] = {arg0.data(), cmd.data(), yes.data(), item.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return base::Failf("darv forget: {}", base::ErrnoText(spawned));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxReport) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string report(base::TrimSpace(out));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return report;
  if (report.empty()) report = "darv forget failed";
  return base::Fail(report);
}

}  // namespace darv::app
