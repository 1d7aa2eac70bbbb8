// The detached serving process on its own, without a display: what it
// reports decides the writer's answer, and it keeps nothing of the writer's
// that would tie the two together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <sstream>
#include <string>

#include "base/files.h"
#include "clipboard/backend.h"
#include "support/temp_dir.h"

namespace darv::clipboard {
namespace {

TEST(ServingProcess, WriterGetsWhatTheServerReports) {
  struct Case {
    const char* name;
    std::function<int(ServeReport&)> serve;
    bool serving;
  } cases[] = {
      {"serving",
       [](ServeReport& r) {
         r.send(true);
         return 0;
       },
       true},
      {"cannot serve",
       [](ServeReport& r) {
         r.send(false);
         return 1;
       },
       false},
      {"ends without a word", [](ServeReport&) { return 1; }, false},
      {"only the first report counts",
       [](ServeReport& r) {
         r.send(false);
         r.send(true);
         return 0;
       },
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startServingProcess(c.serve), c.serving) << c.name;
  }
}

// What the serving process finds about itself, written before it reports.
struct Found {
  pid_t pid = -1;
  pid_t sid = -1;
  std::string cwd;
  bool term_blocked = true;
  bool hup_ignored = true;
  std::string stdio[3];
};

std::string Describe() {
  std::ostringstream out;
  char cwd[PATH_MAX] = "";
  [[maybe_unused]] char* got = ::getcwd(cwd, sizeof cwd);
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  struct sigaction hup {};
  ::sigaction(SIGHUP, nullptr, &hup);
  out << ::getpid() << ' ' << ::getsid(0) << ' ' << cwd << ' ' << sigismember(&blocked, SIGTERM)
      << ' ' << (hup.sa_handler == SIG_IGN);
  for (int fd = 0; fd < 3; ++fd) {
    char target[PATH_MAX] = "";
    auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    out << ' ' << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "-");
  }
  return out.str();
}

Found Parse(const std::string& text) {
  Found f;
  std::istringstream in(text);
  in >> f.pid >> f.sid >> f.cwd >> f.term_blocked >> f.hup_ignored >> f.stdio[0] >> f.stdio[1] >>
      f.stdio[2];
  return f;
}

TEST(ServingProcess, LeavesTheWritersSessionDescriptorsAndSignalsBehind) {
  testing::TempDir dir;
  const std::string facts = dir.file("found");
  // The writer's state that must not reach the server: a pipe that a
  // reader waits on (as `darv restore | cat` does), SIGTERM blocked and
  // SIGHUP ignored, and a working directory that would be kept busy.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd out_rd(fds[0]), out_wr(fds[1]);
  // The write end also above the descriptors the serving process opens.
  base::UniqueFd out_wr_high(::fcntl(out_wr.get(), F_DUPFD, 200));
  ASSERT_TRUE(out_wr_high);
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, &before);
  auto old_hup = ::signal(SIGHUP, SIG_IGN);

  bool serving = startServingProcess([&](ServeReport& report) {
    if (!base::WriteWholeFile(facts, Describe(), 0600)) return 1;
    report.send(true);
    // Stays alive until the test stops it, so that whatever it held would
    // still be held while the test looks.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) ::usleep(10 * 1000);
    return 0;
  });
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::signal(SIGHUP, old_hup);
  ASSERT_TRUE(serving);
  Found f = Parse(base::ReadWholeFile(facts).value_or(""));
  ASSERT_GT(f.pid, 0);
  struct StopByPid {
    pid_t pid;
    ~StopByPid() { ::kill(pid, SIGTERM); }
  } stop{f.pid};

  EXPECT_NE(f.sid, ::getsid(0));
  EXPECT_EQ(f.cwd, "/");
  EXPECT_FALSE(f.term_blocked);
  EXPECT_FALSE(f.hup_ignored);
  for (const auto& target : f.stdio) EXPECT_EQ(target, "/dev/null");
  // With the writer's ends closed, the reader sees the end of its input
  // although the server still runs.
  out_wr.reset();
  out_wr_high.reset();
  pollfd p{out_rd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the server holds the writer's pipe open";
  char c;
  EXPECT_EQ(::read(out_rd.get(), &c, 1), 0);
}

}  // namespace
}  // namespace darv::clipboard
