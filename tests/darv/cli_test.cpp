// The one-shot commands, run as a user would: the real binary with a
// temporary HOME.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "darv/commands.h"
#include "history/store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace darv {
namespace {

using testing::RunResult;

class CliTest : public ::testing::Test {
 protected:
  RunResult Darv(std::vector<std::string> args) {
    args.insert(args.begin(), testing::DarvBinary());
    return testing::Run(args, std::chrono::seconds(20), {{"HOME", home_.path()}});
  }
  void Config(const std::string& json) { home_.Write(".darv/config.json", json); }
  void History(const std::vector<std::pair<std::string, std::string>>& id_content) {
    std::string text;
    for (const auto& [id, content] : id_content) {
      history::Entry e{id, content, "text", *base::ParseRFC3339("2025-03-07T09:05:01+08:00"), ""};
      text += history::EncodeEntry(e) + "\n";
    }
    home_.Write(".darv/history.jsonl", text);
  }
  std::string PidPath() const { return home_.file(".darv/darv.pid"); }
  // A real darv daemon that stays in its connect loop (nothing listens on
  // its archive host's port), returned once it has recorded its PID and
  // failed to connect: SIGINT and SIGTERM are its stop request from then on.
  std::unique_ptr<testing::Process> ConnectingDaemon() {
    Config(fmt::format(R"({{"ssh": {{"host": "127.0.0.1", "port": "{}", "user": "ann"}}}})",
                       testing::FreePort()));
    auto d = std::make_unique<testing::Process>(
        testing::ProcessOptions{.argv = {testing::DarvBinary(), "--daemon"},
                                .env = {{"HOME", home_.path()}, {"DISPLAY", std::nullopt}},
                                .stderr_path = home_.file("darv.log")});
    std::string want = std::to_string(d->pid());
    std::string log = home_.file("darv.log");
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          return testing::ReadFileOrEmpty(PidPath()) == want &&
                 testing::ReadFileOrEmpty(log).find("[WARN] SSH connect failed: ") !=
                     std::string::npos;
        },
        std::chrono::seconds(20)))
        << testing::ReadFileOrEmpty(log);
    return d;
  }
  testing::TempDir home_;
};

// Drops the logger's "YYYY/MM/DD HH:MM:SS " prefix.
std::string Msg(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

TEST_F(CliTest, HelpVersionAndUnknownCommands) {
  auto help = Darv({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("darv history [N]"), std::string::npos);
  EXPECT_EQ(Darv({"-h"}).out, help.out);
  auto version = Darv({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("darv ")) << version.out;

  Config("{}");
  for (const std::string cmd : {"-daemon", "Web", "status"}) {
    auto r = Darv({cmd, "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Unknown command: " + cmd + "\n");
  }
}

TEST_F(CliTest, ConfigErrorsAreFatal) {
  auto r = Darv({"--status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Msg(r.err), "Failed to load config: config file not found: " +
                            home_.file(".darv/config.json") + "\n");
  Config(R"({"ssh": {"port": 2222}})");
  r = Darv({"history"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Msg(r.err).starts_with("Failed to load config: failed to parse config file: json: "))
      << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST_F(CliTest, StopWorksWithoutConfigAndHandlesEveryPidFile) {
  auto r = Darv({"--stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "darv daemon is not running (no PID file)\n");

  for (const std::string bad :
       {"", "abc", "0", "-5", "99999999999999999999", "12abc", "4294967297"}) {
    home_.Write(".darv/darv.pid", bad);
    r = Darv({"--stop"});
    EXPECT_EQ(r.out, "Invalid PID file\n") << bad;
    EXPECT_EQ(home_.Read(".darv/darv.pid"), bad);  // left in place
  }

  // A process that has ended: the system's error, and the file goes.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  home_.Write(".darv/darv.pid", std::to_string(dead) + "\n");
  r = Darv({"--stop"});
  EXPECT_EQ(r.out, "Failed to stop daemon (PID " + std::to_string(dead) + "): no such process\n");
  EXPECT_FALSE(testing::WaitFor([&] { return ::access(PidPath().c_str(), F_OK) == 0; },
                                std::chrono::milliseconds(1)));

  // A live process that is not darv (the number was handed out again after
  // the daemon died) is left alone, and the stale file goes.
  testing::Process sleeper({.argv = {"/bin/sleep", "30"}});
  home_.Write(".darv/darv.pid", std::to_string(sleeper.pid()) + "\n");
  r = Darv({"--stop"});
  EXPECT_EQ(r.out, "Failed to stop daemon (PID " + std::to_string(sleeper.pid()) +
                       "): process is not darv\n");
  EXPECT_NE(::access(PidPath().c_str(), F_OK), 0);
  EXPECT_FALSE(sleeper.Wait(std::chrono::milliseconds(200)));
  EXPECT_TRUE(sleeper.running());

  // A live darv gets SIGTERM.
  auto daemon = ConnectingDaemon();
  r = Darv({"--stop"});
  EXPECT_EQ(r.out, "✓ darv daemon stopped (PID " + std::to_string(daemon->pid()) + ")\n");
  auto st = daemon->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_NE(::access(PidPath().c_str(), F_OK), 0);
}

// However the daemon ends, the PID file it wrote goes with it; one that a
// later daemon has replaced stays.
TEST_F(CliTest, DaemonRemovesItsPidFileHoweverItEnds) {
  struct Case {
    const char* name;
    int sig;
    int status;
  };
  for (const Case& c : {Case{"stop request", SIGINT, 0}, Case{"hang-up", SIGHUP, 128 + SIGHUP},
                        Case{"user signal", SIGUSR1, 128 + SIGUSR1}}) {
    auto daemon = ConnectingDaemon();
    ::kill(daemon->pid(), c.sig);
    auto st = daemon->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(*st, c.status) << c.name;
    EXPECT_NE(::access(PidPath().c_str(), F_OK), 0) << c.name;
  }

  auto daemon = ConnectingDaemon();
  home_.Write(".darv/darv.pid", "1");
  ::kill(daemon->pid(), SIGINT);
  ASSERT_TRUE(daemon->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(home_.Read(".darv/darv.pid"), "1");

  // A fatal error or exit() (Xlib's way out when its display is gone) in a
  // process that wrote the file.
  const config::StateDir state = config::StateDir::ForHome(home_.path());
  for (bool fatal : {true, false}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      app::writePidFile(state);
      if (fatal) base::Fatal("fatal in test");
      std::exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << fatal;
    EXPECT_EQ(WEXITSTATUS(status), fatal ? 1 : 3);
    EXPECT_NE(::access(PidPath().c_str(), F_OK), 0) << fatal;
  }
}

TEST_F(CliTest, StatusReportsDaemonSettingsAndLastSync) {
  Config(R"({"ssh": {"host": "nas.local", "user": "ann", "base_path": "/srv/archive"}})");
  auto r = Darv({"--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "✗ darv daemon is not running\n");
  home_.Write(".darv/darv.pid", "abc");
  EXPECT_EQ(Darv({"--status"}).out, "✗ Invalid PID file\n");

  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  home_.Write(".darv/darv.pid", std::to_string(dead));
  EXPECT_EQ(Darv({"--status"}).out, "✗ darv daemon is not running (process dead)\n");
  EXPECT_NE(::access(PidPath().c_str(), F_OK), 0);

  // A live process that is not darv counts as a dead daemon, untouched.
  testing::Process sleeper({.argv = {"/bin/sleep", "30"}});
  home_.Write(".darv/darv.pid", std::to_string(sleeper.pid()));
  EXPECT_EQ(Darv({"--status"}).out, "✗ darv daemon is not running (process dead)\n");
  EXPECT_NE(::access(PidPath().c_str(), F_OK), 0);
  EXPECT_TRUE(sleeper.running());

  auto daemon = ConnectingDaemon();
  Config(R"({"ssh": {"host": "nas.local", "user": "ann", "base_path": "/srv/archive"}})");
  std::string me = std::to_string(daemon->pid());
  std::string head = "✓ darv daemon is running (PID: " + me +
                     ")\n  SSH: ann@nas.local:\n  Base Path: /srv/archive\n";
  EXPECT_EQ(Darv({"--status"}).out, head);

  std::string sixty(60, 'x');
  History({{"20250307090501_aaaaaaaa", "old"}, {"20250307090502_bbbbbbbb", sixty}});
  home_.Write(".darv/history.jsonl",
              home_.Read(".darv/history.jsonl") + "\n");  // an empty line counts too
  EXPECT_EQ(Darv({"--status"}).out, head + "  Total syncs: 3\n  Last sync: [03-07 09:05] (text) " +
                                        std::string(47, 'x') + "...\n");
  History({{"20250307090502_bbbbbbbb", "line one\nline two\r\n" + std::string(32, 'y')}});
  EXPECT_EQ(Darv({"--status"}).out,
            head + "  Total syncs: 1\n  Last sync: [03-07 09:05] (text) line one line two " +
                std::string(32, 'y') + "\n");
}

TEST_F(CliTest, HistoryListsNewestFirstWithPreviews) {
  Config("{}");
  auto r = Darv({"history"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "暂无历史记录\n");

  std::string han;
  for (int i = 0; i < 61; ++i) han += "字";
  std::string han57;
  for (int i = 0; i < 57; ++i) han57 += "字";
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 25; ++i)
    entries.push_back(
        {"2025030709" + fmt::format("{:04d}", i) + "_abcdef01", "entry " + std::to_string(i)});
  entries.push_back({"20250307093000_aaaaaaaa", std::string(60, 'a')});
  entries.push_back({"20250307093001_bbbbbbbb", std::string(61, 'b')});
  entries.push_back({"20250307093002_cccccccc", han});
  entries.push_back({"short", "a\r\nb\nc"});
  History(entries);

  r = Darv({"history", "3", "extra"});
  EXPECT_EQ(r.out, "[short] (text) a b c\n[20250307093002] (text) " + han57 +
                       "...\n[20250307093001] (text) " + std::string(57, 'b') + "...\n");
  EXPECT_EQ(Darv({"history", "4"}).out.substr(r.out.size()),
            "[20250307093000] (text) " + std::string(60, 'a') + "\n");

  auto count_lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(count_lines(Darv({"history"}).out), 20);
  EXPECT_EQ(count_lines(Darv({"history", "words"}).out), 20);
  EXPECT_EQ(count_lines(Darv({"history", " +2x"}).out), 2);
  EXPECT_EQ(count_lines(Darv({"history", "99999999999999999999"}).out), 20);
  EXPECT_EQ(Darv({"history", "0"}).out, "暂无历史记录\n");
  EXPECT_EQ(Darv({"history", "-3"}).out, "暂无历史记录\n");
}

TEST_F(CliTest, HistoryFailsOnUnreadableHistory) {
  Config("{}");
  home_.Write(".darv/history.jsonl", std::string(3 * 1024 * 1024, 'x') + "\n");
  auto r = Darv({"history"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" read history error: line too long\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace darv
