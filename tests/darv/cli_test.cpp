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

#include "base/files.h"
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
  // A first run: how to get a configuration, then the fatal line.
  for (auto args : std::vector<std::vector<std::string>>{{"--status"}, {}}) {
    auto r = Darv(args);
    EXPECT_EQ(r.status, 1);
    size_t nl = r.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.err;
    EXPECT_EQ(Msg(r.err.substr(0, nl + 1)),
              "[INFO] No configuration yet: run `darv init` to write " +
                  home_.file(".darv/config.json") + " (see man darv)\n");
    EXPECT_EQ(Msg(r.err.substr(nl + 1)), "Failed to load config: config file not found: " +
                                             home_.file(".darv/config.json") + "\n");
  }
  Config(R"({"ssh": {"port": 2222}})");
  auto r = Darv({"history"});
  EXPECT_EQ(r.err.find("darv init"), std::string::npos) << "a file that is there needs mending";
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
      (void)config::WritePidFile(state.PidPath());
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

  // A daemon that has not reached its host yet says so, and how many
  // copies wait for it.
  auto daemon = ConnectingDaemon();
  Config(R"({"ssh": {"host": "nas.local", "user": "ann", "base_path": "/srv/archive"}})");
  std::string me = std::to_string(daemon->pid());
  std::string head = "✓ darv daemon is running (PID: " + me +
                     ")\n  SSH: ann@nas.local:\n  Base Path: /srv/archive\n"
                     "  Host: not connected yet (retrying every 10 s; copies wait in the outbox)\n";
  const std::string waiting = "  Outbox: 0 items waiting\n";
  EXPECT_EQ(Darv({"--status"}).out, head + waiting);

  std::string sixty(60, 'x');
  History({{"20250307090501_aaaaaaaa", "old"}, {"20250307090502_bbbbbbbb", sixty}});
  home_.Write(".darv/history.jsonl",
              home_.Read(".darv/history.jsonl") + "\n");  // an empty line counts too
  EXPECT_EQ(Darv({"--status"}).out, head + "  Total syncs: 3\n  Last sync: [03-07 09:05] (text) " +
                                        std::string(47, 'x') + "...\n" + waiting);
  History({{"20250307090502_bbbbbbbb", "line one\nline two\r\n" + std::string(32, 'y')}});
  EXPECT_EQ(Darv({"--status"}).out,
            head + "  Total syncs: 1\n  Last sync: [03-07 09:05] (text) line one line two " +
                std::string(32, 'y') + "\n" + waiting);
}

// One daemon per state directory: a second start, in the foreground or
// with --daemon, ends at once naming the first, and leaves its PID file
// alone; a daemon in the foreground (no PID file) is still seen.
TEST_F(CliTest, ASecondDaemonForTheSameHomeEndsAtOnce) {
  auto first = ConnectingDaemon();
  const std::string pid = std::to_string(first->pid());
  for (auto args : std::vector<std::vector<std::string>>{{"--daemon"}, {}}) {
    args.insert(args.begin(), testing::DarvBinary());
    auto r = testing::Run(args, std::chrono::seconds(20),
                          {{"HOME", home_.path()}, {"DISPLAY", std::nullopt}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("darv daemon is already running (PID " + pid + ")"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Clipboard"), std::string::npos) << "nothing of the daemon ran";
    EXPECT_EQ(home_.Read(".darv/darv.pid"), pid);
  }
  ::kill(first->pid(), SIGINT);
  ASSERT_TRUE(first->Wait(std::chrono::seconds(10)));

  // In the foreground.
  testing::Process fg(
      testing::ProcessOptions{.argv = {testing::DarvBinary()},
                              .env = {{"HOME", home_.path()}, {"DISPLAY", std::nullopt}},
                              .stderr_path = home_.file("fg.log")});
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return testing::ReadFileOrEmpty(home_.file("fg.log")).find("SSH connect failed") !=
               std::string::npos;
      },
      std::chrono::seconds(20)));
  const std::string fg_pid = std::to_string(fg.pid());
  auto st = Darv({"--status"});
  EXPECT_TRUE(st.out.starts_with("✓ darv daemon is running (PID: " + fg_pid + ")\n")) << st.out;
  auto check = Darv({"check"});
  EXPECT_NE(check.out.find("! Daemon: running in the foreground (PID " + fg_pid), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("not connected to the archive host yet"), std::string::npos)
      << check.out;
  auto second = testing::Run({testing::DarvBinary(), "--daemon"}, std::chrono::seconds(20),
                             {{"HOME", home_.path()}, {"DISPLAY", std::nullopt}});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("(PID " + fg_pid + ")"), std::string::npos) << second.err;
  EXPECT_FALSE(base::PathExists(PidPath()));
  fg.Signal(SIGTERM);
  ASSERT_TRUE(fg.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(Darv({"--status"}).out, "✗ darv daemon is not running\n");
}

// Lines meant for a terminal show what the history holds with its control
// characters escaped: a copied escape sequence cannot retitle the terminal
// or hide what follows.
TEST_F(CliTest, HistoryEscapesControlCharacters) {
  Config("{}");
  History({{"20250307090501_aaaaaaaa",
            "\x1b]0;owned\x07 then \xc2\x9b"
            "2J cleared\ttab"}});
  EXPECT_EQ(Darv({"history"}).out,
            "[20250307090501] (text) \\x1b]0;owned\\x07 then \\u009b2J cleared\\x09tab\n");
  // The file itself stays exact.
  EXPECT_NE(home_.Read(".darv/history.jsonl").find("\\u001b]0;owned\\u0007"), std::string::npos);
}

// Entries that older histories appended in one second share the id the
// history command showed: restore lists them instead of picking one.
TEST_F(CliTest, RestoreOfAnIdSeveralEntriesShareListsThem) {
  Config("{}");
  History({{"20250307090501_aaaaaaaa", "the first text"},
           {"20250307090501_bbbbbbbb", "the second\ntext"},
           {"20250307090502_cccccccc", "another second"}});
  auto r = Darv({"restore", "20250307090501"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "记录 20250307090501 对应 2 条历史记录，请用完整的 ID 恢复其中一条:\n"
            "  20250307090501_aaaaaaaa  (text) the first text\n"
            "  20250307090501_bbbbbbbb  (text) the second text\n");
  EXPECT_NE(r.err.find("Ambiguous id 20250307090501: 2 entries match"), std::string::npos) << r.err;
  EXPECT_EQ(Darv({"history"}).out,
            "[20250307090502] (text) another second\n[20250307090501] (text) the second text\n"
            "[20250307090501] (text) the first text\n");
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
