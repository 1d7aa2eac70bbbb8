// The privacy controls end to end: the real darv binary with a temporary
// HOME against a private sshd and a private Xvfb with a test-side clipboard
// owner. Secrets in copied texts, the pause, and forgetting archived items
// (with the host there, and while it is away).
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/random.h"
#include "history/store.h"
#include "outbox/outbox.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/x_owner.h"
#include "support/xvfb.h"

namespace darv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The files below root (that exist) which hold needle, relative to root.
std::vector<std::string> FilesHolding(const std::string& root, const std::string& needle) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (testing::ReadFileOrEmpty(e.path().string()).find(needle) != std::string::npos) {
      out.push_back(fs::relative(e.path(), root).string());
    }
  }
  return out;
}

class PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = sshd_.home() + "/archive";
    WriteConfig("");
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
  }
  void WriteConfig(const std::string& filter) {
    home_.Write(".darv/config.json",
                fmt::format(R"({{"ssh": {{"host": "127.0.0.1", "port": "{}", "user": "{}",
  "key_path": "{}", "base_path": "{}"}},
  "clipboard": {{"min_length": 5, "poll_interval_ms": 100}}{}}})",
                            sshd_.port(), sshd_.user(), sshd_.key_path(), archive_, filter));
  }
  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"HOME", home_.path()}, {"DISPLAY", xvfb_.display()}};
  }
  void StartDaemon() {
    daemon_ = std::make_unique<testing::Process>(testing::ProcessOptions{
        .argv = {testing::DarvBinary(), "--daemon"}, .env = Env(), .stderr_path = log_path_});
    ASSERT_TRUE(WaitLog("[INFO] darv daemon started")) << Log();
  }
  bool WaitLog(const std::string& needle, size_t times = 1, milliseconds t = seconds(20)) {
    return testing::WaitFor([&] { return Count(Log(), needle) >= times; }, t);
  }
  std::string Log() const { return testing::ReadFileOrEmpty(log_path_); }
  void CopyText(const std::string& text) {
    owner_.reset();
    owner_ = std::make_unique<testing::XOwner>(
        xvfb_.display(), std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", text}});
  }
  std::vector<history::Entry> History() {
    history::Store store(home_.file(".darv/history.jsonl"));
    auto r = store.Recent(10000);
    return r ? *r : std::vector<history::Entry>{};
  }
  testing::RunResult Darv(std::vector<std::string> args) {
    args.insert(args.begin(), testing::DarvBinary());
    return testing::Run(args, seconds(60), Env());
  }
  // Every place a trace of marker could be: the archive, the state
  // directory's files (history, status, index, outbox and their spares).
  std::vector<std::string> Traces(const std::string& marker) {
    auto out = FilesHolding(archive_, marker);
    for (auto& f : FilesHolding(home_.file(".darv"), marker)) out.push_back(".darv/" + f);
    return out;
  }
  size_t Searchable(const std::string& word) {
    auto r = Darv({"search", "--limit", "0", word});
    return static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  }

  testing::TempDir home_;
  testing::Sshd sshd_;
  testing::Xvfb xvfb_;
  std::string archive_;
  std::string log_path_ = home_.file("darv.log");
  std::unique_ptr<testing::XOwner> owner_;
  std::unique_ptr<testing::Process> daemon_;
};

TEST_F(PrivacyTest, SecretsNeverReachTheArchiveHistoryOrIndex) {
  StartDaemon();
  const std::string token = "ghp_" + std::string("Zq81mXv0Lr5TgHc2WbYk7NpDs3FaJe9UoQi4");
  const std::string text = "release checklist\nexport GITHUB_TOKEN=" + token +
                           "\ndb password: 'Hunter2-Quokka'\nthen run make release";
  CopyText(text);
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  EXPECT_TRUE(
      WaitLog("[INFO] Redacted secrets in a copied text before archiving it "
              "(GitHub token, password)"))
      << Log();
  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Content,
            "release checklist\nexport GITHUB_TOKEN=[redacted: GitHub token]\n"
            "db password: '[redacted: password]'\nthen run make release");
  ASSERT_TRUE(testing::WaitFor([&] { return Searchable("checklist") == 1; }, seconds(10)));
  for (const std::string& secret : {token, std::string("Hunter2-Quokka")}) {
    EXPECT_TRUE(Traces(secret).empty()) << secret;
    EXPECT_EQ(Log().find(secret), std::string::npos);
  }
}

TEST_F(PrivacyTest, SkipModeArchivesNothingOfATextWithSecrets) {
  WriteConfig(R"(, "filter": {"secrets": "skip"})");
  StartDaemon();
  CopyText("the key: AKIAQX3RT7MZ2VBN4KLP, keep it safe");
  ASSERT_TRUE(WaitLog("[INFO] Skipped a copied text that holds secrets (AWS access key)")) << Log();
  CopyText("an ordinary note after it");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  EXPECT_EQ(Count(Log(), "[INFO] Skipped a copied text that holds secrets"), 1u);
  EXPECT_EQ(History().size(), 1u);
  EXPECT_TRUE(Traces("AKIAQX3RT7MZ2VBN4KLP").empty());
}

TEST_F(PrivacyTest, PauseStopsCaptureAcrossARestartAndResumeSkipsWhatCameMeanwhile) {
  auto p = Darv({"pause"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "✓ Clipboard capture paused until darv resume\n");
  // A daemon started during the pause honours it.
  StartDaemon();
  ASSERT_TRUE(WaitLog("[INFO] Clipboard capture paused until darv resume")) << Log();
  CopyText("typed while paused: not for the archive");
  std::this_thread::sleep_for(milliseconds(800));
  auto status = Darv({"--status"});
  EXPECT_NE(status.out.find("  Clipboard: paused until darv resume\n"), std::string::npos)
      << status.out;
  auto check = Darv({"check"});
  EXPECT_NE(check.out.find("paused until darv resume"), std::string::npos) << check.out;

  EXPECT_EQ(Darv({"resume"}).out, "✓ Clipboard capture resumed\n");
  ASSERT_TRUE(WaitLog("[INFO] Clipboard capture resumed")) << Log();
  std::this_thread::sleep_for(milliseconds(500));
  CopyText("copied after the resume");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Content, "copied after the resume");
  EXPECT_EQ(Log().find("not for the archive"), std::string::npos);

  // A pause with a length ends by itself.
  EXPECT_EQ(Darv({"pause", "2s"}).status, 0);
  ASSERT_TRUE(WaitLog("[INFO] Clipboard capture paused until ", 2)) << Log();
  ASSERT_TRUE(WaitLog("[INFO] Clipboard capture resumed", 2, seconds(10))) << Log();
  EXPECT_EQ(Darv({"pause", "soon"}).status, 2);
  EXPECT_EQ(Darv({"resume"}).out, "✓ Clipboard capture was not paused\n");
}

// Forgetting removes every trace of a text: the file on the host, its
// history entry, its index row, the status file's preview; the daemon does
// not take the text still on the clipboard again.
TEST_F(PrivacyTest, ForgetRemovesEveryTrace) {
  StartDaemon();
  // The marker lies beyond the start of the text that names its file.
  const std::string marker = "mk" + base::NewUUIDv4().substr(0, 12);
  const std::string text = "an ordinary first line of the note, then " + marker;
  CopyText("something to keep around, without the marker");
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  CopyText(text);
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ", 2)) << Log();
  ASSERT_TRUE(testing::WaitFor([&] { return Searchable(marker) == 1; }, seconds(10)));
  ASSERT_FALSE(Traces(marker).empty());

  // On a terminal it says what it would remove and asks first.
  auto asked = testing::RunOnTerminal({testing::DarvBinary(), "forget", "--last"}, "n\n",
                                      seconds(60), Env());
  EXPECT_EQ(asked.status, 1) << asked.out;
  EXPECT_NE(asked.out.find("darv forget will remove, for good:"), std::string::npos) << asked.out;
  EXPECT_NE(asked.out.find("Nothing removed."), std::string::npos) << asked.out;
  EXPECT_EQ(History().size(), 2u);

  auto r = Darv({"forget", "--yes", "--last"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ removed " + archive_ + "/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ removed 1 history entry"), std::string::npos) << r.out;
  EXPECT_TRUE(Traces(marker).empty()) << testing::ReadFileOrEmpty(home_.file(".darv/status.json"));
  EXPECT_EQ(Searchable(marker), 0u);
  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Content, "something to keep around, without the marker");

  // Still on the clipboard: not taken again.
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(Count(Log(), "[INFO] Synced & Archived (text): "), 2u);
  EXPECT_TRUE(Traces(marker).empty());

  // Forgetting it again: already gone, which is success.
  auto again = Darv({"forget", "--yes", "20000101000000_nothing"});
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find("no such history entry"), std::string::npos) << again.out;
  const std::string kept = hist[0].NASPath;
  auto by_path = Darv({"forget", "--yes", kept});
  EXPECT_EQ(by_path.status, 0) << by_path.out << by_path.err;
  EXPECT_TRUE(History().empty());
  auto twice = Darv({"forget", "--yes", hist[0].ID});
  EXPECT_EQ(twice.status, 0) << twice.out;
  EXPECT_NE(twice.out.find("already forgotten"), std::string::npos) << twice.out;
  // Without a terminal it does not act unasked.
  EXPECT_EQ(Darv({"forget", "--last"}).status, 2);
}

// With the host away the local traces go at once and the file's removal
// waits in the outbox until the daemon reaches the host again; an item
// still queued in the outbox goes with the rest.
TEST_F(PrivacyTest, ForgetWhileTheHostIsAwayRemovesTheFileOnceItIsBack) {
  StartDaemon();
  const std::string marker = "mk" + base::NewUUIDv4().substr(0, 12);
  CopyText("archived before the host went away: " + marker);
  ASSERT_TRUE(WaitLog("[INFO] Synced & Archived (text): ")) << Log();
  sshd_.Stop();
  const std::string queued_marker = "mq" + base::NewUUIDv4().substr(0, 12);
  CopyText("queued while the host is away: " + queued_marker);
  ASSERT_TRUE(WaitLog("[INFO] Queued text in the outbox")) << Log();

  auto hist = History();
  ASSERT_EQ(hist.size(), 1u);
  auto r = Darv({"forget", "--yes", hist[0].ID});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("will be removed from it at the next connection"), std::string::npos)
      << r.out;
  EXPECT_TRUE(History().empty());
  EXPECT_EQ(FilesHolding(home_.file(".darv"), marker), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(archive_, marker).size(), 1u);

  sshd_.Start();
  ASSERT_TRUE(WaitLog("[INFO] Removed 1 forgotten file from the archive", 1, seconds(60))) << Log();
  EXPECT_TRUE(Traces(marker).empty());
  // The queued text was archived meanwhile (or is being): it stays.
  ASSERT_TRUE(WaitLog("[INFO] Outbox: 1 queued items archived", 1, seconds(60))) << Log();
  EXPECT_EQ(FilesHolding(archive_, queued_marker).size(), 1u);
}

}  // namespace
}  // namespace darv
