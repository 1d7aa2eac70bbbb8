// The archive hosts users really have, one private sshd each, built as
// consumer NAS boxes and shared servers are: a stock host serving SFTP, one
// without the SFTP subsystem, a BusyBox-only host (a chroot holding nothing
// but a static BusyBox), a login shell whose start-up file prints a banner,
// fish as the login shell, and a host that allows two sessions at a time.
// On each, one scenario with the default base path: the daemon archives a
// text and a PNG byte for byte, the console lists and shows them, restore
// puts both back by id and by path, reindex and search find the text, and
// "darv check" passes. A host that lacks a tool fails "darv check", which
// names the tool (BusyBox's own shell runs its applets whatever the PATH,
// so the host without a tool is a GNU one); so does an account that may use
// SFTP alone, which runs none of darv's commands, and the daemon's connect
// says why.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "history/store.h"
#include "ssh/client.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/x_owner.h"
#include "support/xvfb.h"

namespace darv {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Env = std::map<std::string, std::optional<std::string>>;

struct Host {
  std::string name;
  testing::SshdOptions options;
  // Files put into the remote HOME before the server starts.
  std::vector<std::pair<std::string, std::string>> home_files;
  // Empty: the whole scenario passes. Otherwise the lines by which "darv
  // check" names what the host lacks, and fails.
  std::vector<std::string> check_fails;
  // The host answers no commands: the daemon's connect fails, saying why.
  bool no_commands = false;
};

std::vector<Host> Hosts() {
  const std::string banner = "echo '3 updates available'\necho 'NAS notice' >&2\n";
  const std::string sftp_only = "Subsystem sftp internal-sftp\nForceCommand internal-sftp\n";
  return {
      {"current host, SFTP", {.extra_config = "Subsystem sftp internal-sftp\n"}, {}, {}},
      {"no SFTP subsystem", {}, {}, {}},
      {"BusyBox only", {.busybox_chroot = true}, {}, {}},
      {"banner from .bashrc", {.login_shell = "/bin/bash"}, {{".bashrc", banner}}, {}},
      {"fish login shell",
       {.login_shell = "/usr/bin/fish"},
       {{".config/fish/config.fish", "echo 'Welcome to fish'\n"}},
       {}},
      {"MaxSessions 2", {.extra_config = "MaxSessions 2\n"}, {}, {}},
      {"without stat",
       {.without = {"stat"}},
       {},
       {"✗ Remote commands: not found on the host: stat\n", "✗ Archive operations: "}},
      {"SFTP only",
       {.extra_config = sftp_only},
       {},
       {"✗ Remote commands: the host allows no shell commands (SFTP only); darv needs /bin/sh on "
        "the host\n",
        "- Archive operations: not checked: no commands on the host\n"},
       true},
  };
}

std::string Png() {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 30000; ++i) png += static_cast<char>((i * 131 + 7) & 0xFF);
  return png;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class HostMatrixTest : public ::testing::TestWithParam<Host> {
 protected:
  void SetUp() override {
    for (const auto& [name, text] : GetParam().home_files) {
      // Written as the server's HOME sees them, before any session.
      home_files_.push_back({name, text});
    }
    sshd_ = std::make_unique<testing::Sshd>(GetParam().options);
    for (const auto& [name, text] : home_files_) {
      fs::create_directories(fs::path(sshd_->home() + "/" + name).parent_path());
      std::ofstream(sshd_->home() + "/" + name) << text;
    }
    // The default base path: "~/darv_archive" on the host.
    home_.Write(".darv/config.json",
                fmt::format(R"({{"ssh": {{"host": "127.0.0.1", "port": "{}", "user": "{}",
  "key_path": "{}"}}, "clipboard": {{"min_length": 5, "poll_interval_ms": 100}}}})",
                            sshd_->port(), sshd_->user(), sshd_->key_path()));
    archive_ = sshd_->home() + "/darv_archive";
  }

  Env Environment() const {
    return {{"HOME", home_.path()}, {"DISPLAY", xvfb_.display()}, {"WAYLAND_DISPLAY", {}}};
  }
  testing::RunResult Darv(std::vector<std::string> args) {
    args.insert(args.begin(), testing::DarvBinary());
    return testing::Run(args, seconds(60), Environment());
  }
  std::string Log() const { return testing::ReadFileOrEmpty(home_.file("darv.log")); }
  std::string Clipboard(const std::string& target) {
    return testing::Run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, seconds(10),
                        {{"DISPLAY", xvfb_.display()}})
        .out;
  }
  std::string Get(int port, const std::string& path) {
    return testing::Run({"curl", "-sf", "--max-time", "20", "--globoff",
                         fmt::format("http://127.0.0.1:{}{}", port, path)},
                        seconds(30))
        .out;
  }

  testing::TempDir home_;
  testing::Xvfb xvfb_;
  std::vector<std::pair<std::string, std::string>> home_files_;
  std::unique_ptr<testing::Sshd> sshd_;
  std::string archive_;
};

TEST_P(HostMatrixTest, ArchiveBrowseRestoreReindexAndCheck) {
  const Host& host = GetParam();
  const int console_port = testing::FreePort();
  auto check = Darv({"check", "--web", fmt::format("127.0.0.1:{}", console_port)});
  if (!host.check_fails.empty()) {
    EXPECT_EQ(check.status, 1) << check.out;
    for (const std::string& line : host.check_fails) {
      EXPECT_NE(check.out.find(line), std::string::npos) << check.out;
    }
    if (host.no_commands) {
      testing::Process daemon({.argv = {testing::DarvBinary()},
                               .env = Environment(),
                               .stderr_path = home_.file("darv.log")});
      EXPECT_TRUE(testing::WaitFor(
          [&] {
            return Count(Log(), std::string("[WARN] SSH connect failed: ") + ssh::kSftpOnlyText +
                                    ", retrying") > 0;
          },
          seconds(30)))
          << Log();
      EXPECT_EQ(daemon.Stop(), 0);
    }
    return;
  }
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("✗"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("✓ Archive operations: "), std::string::npos) << check.out;

  const std::string text = "A note for the matrix: quokka " + host.name;
  const std::string png = Png();
  {
    testing::Process daemon({.argv = {testing::DarvBinary()},
                             .env = Environment(),
                             .stderr_path = home_.file("darv.log")});
    ASSERT_TRUE(testing::WaitFor([&] { return Count(Log(), "[INFO] darv daemon started") > 0; },
                                 seconds(30)))
        << Log();
    auto owner = std::make_unique<testing::XOwner>(
        xvfb_.display(), std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", text}});
    ASSERT_TRUE(testing::WaitFor(
        [&] { return Count(Log(), "[INFO] Synced & Archived (text): ") > 0; }, seconds(30)))
        << Log();
    owner = std::make_unique<testing::XOwner>(
        xvfb_.display(), std::vector<std::pair<std::string, std::string>>{{"image/png", png}});
    ASSERT_TRUE(testing::WaitFor(
        [&] { return Count(Log(), "[INFO] Synced & Archived (image): ") > 0; }, seconds(30)))
        << Log();
    EXPECT_EQ(daemon.Stop(), 0);
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to resolve remote home"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Remote home directory: " + sshd_->remote_home() + "\n"),
            std::string::npos)
      << log;

  // On the host, byte for byte, below the default base path.
  history::Store store(home_.file(".darv/history.jsonl"));
  auto hist = store.Recent(10);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 2u);
  const history::Entry& image = (*hist)[0];
  const history::Entry& note = (*hist)[1];
  ASSERT_TRUE(image.NASPath.starts_with("~/darv_archive/")) << image.NASPath;
  ASSERT_TRUE(note.NASPath.starts_with("~/darv_archive/")) << note.NASPath;
  const std::string image_rel = image.NASPath.substr(15), note_rel = note.NASPath.substr(15);
  EXPECT_EQ(testing::ReadFileOrEmpty(archive_ + "/" + image_rel), png);
  // Owner-only, as ssh.archive_mode's default says.
  EXPECT_EQ(fs::status(archive_ + "/" + image_rel).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(archive_ + "/" + note_rel).parent_path()).permissions(),
            fs::perms::owner_all);
  auto body = ssh::ArchivedText(testing::ReadFileOrEmpty(archive_ + "/" + note_rel));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, text);

  // The console: the day's listing with exact names and sizes, both files.
  {
    testing::Process web(
        {.argv = {testing::DarvBinary(), "web", fmt::format("127.0.0.1:{}", console_port)},
         .env = Environment(),
         .stderr_path = home_.file("web.log")});
    ASSERT_TRUE(testing::WaitFor([&] { return testing::PortOpen(console_port); }, seconds(20)))
        << testing::ReadFileOrEmpty(home_.file("web.log"));
    const std::string day = fs::path(image_rel).parent_path().string();
    const std::string list = Get(console_port, "/api/archive/list?path=" + day);
    for (const auto& rel : {image_rel, note_rel}) {
      EXPECT_NE(list.find("\"name\":\"" + fs::path(rel).filename().string() + "\""),
                std::string::npos)
          << list;
    }
    EXPECT_NE(list.find(fmt::format("\"size\":{}", png.size())), std::string::npos) << list;
    EXPECT_EQ(Get(console_port, "/api/archive/file?path=" + image_rel), png);
    EXPECT_EQ(Get(console_port, "/api/archive/file?path=" + note_rel),
              testing::ReadFileOrEmpty(archive_ + "/" + note_rel));
    web.Stop();
  }

  // Restore by id and by path, each byte for byte.
  auto r = Darv({"restore", note.ID});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Clipboard("UTF8_STRING"), text);
  r = Darv({"restore", image.ID});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Clipboard("image/png"), png);
  r = Darv({"restore", note_rel});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Clipboard("UTF8_STRING"), text);
  r = Darv({"restore", image_rel});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Clipboard("image/png"), png);

  // Reindex from the host, then find the text.
  fs::remove_all(home_.file(".darv/index.db"));
  r = Darv({"reindex"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = Darv({"search", "quokka"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(fs::path(note_rel).filename().string()), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostMatrixTest, ::testing::ValuesIn(Hosts()),
                         [](const ::testing::TestParamInfo<Host>& info) {
                           std::string n;
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) n += c;
                           }
                           return n;
                         });

}  // namespace
}  // namespace darv
