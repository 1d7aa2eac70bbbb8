// The stop wake-up, and the detached serving process: two forks and a
// report over a pipe.
#include "clipboard/backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace darv::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// How long the serving process may take to report, including its start.
constexpr auto kReportTimeout = std::chrono::seconds(10);

// Leaves the writer's descriptors, signals and directory behind, then runs
// serve with the report descriptor.
[[noreturn]] void runDetached(const std::function<int(ServeReport&)>& serve, int report_fd) {
  // Above the standard descriptors, which are replaced next.
  int report = ::fcntl(report_fd, F_DUPFD, 3);
  int null = ::open("/dev/null", O_RDWR);
  if (report < 0 || null < 0) ::_exit(1);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Not to keep the writer's working directory busy.
  if (::chdir("/") != 0) ::_exit(1);
  ServeReport to_writer(report);
  ::_exit(serve(to_writer));
}

}  // namespace

void StopWake::Poke::operator()() const {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

bool StopWake::ready() {
  if (!fd_) fd_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return static_cast<bool>(fd_);
}

void StopWake::clear(const std::stop_token& stop) {
  if (stop.stop_requested()) return;
  uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
}

void ServeReport::send(bool serving) {
  if (!fd_) return;
  char c = serving ? '1' : '0';
  (void)!::write(fd_.get(), &c, 1);
  fd_.reset();
}

bool startServingProcess(const std::function<int(ServeReport&)>& serve) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  base::UniqueFd rd(fds[0]), wr(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A second fork makes the server an orphan that init reaps, so that the
    // writer neither waits for it nor leaves a zombie behind.
    ::setsid();
    pid_t server = ::fork();
    if (server != 0) ::_exit(server < 0 ? 1 : 0);
    runDetached(serve, wr.get());
  }
  wr.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  // One byte once the server owns the clipboard; end of file when it died.
  auto deadline = Clock::now() + kReportTimeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{rd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c = 0;
    ssize_t n = ::read(rd.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && c == '1';
  }
}

}  // namespace darv::clipboard
