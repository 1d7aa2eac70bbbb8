// The X11 clipboard against a private Xvfb, with test-side owners that offer
// only what they hold, xclip as a third-party owner, and the monitor on top:
// what only X11 shows (selection owners, INCR, WM_CLASS, the poll beat). What
// both backends promise is held against both in backend_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "clipboard/clipboard.h"
#include "clipboard/monitor.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_owner.h"
#include "support/xvfb.h"

namespace darv::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::XOwner;
using testing::XOwnerOptions;

std::string RandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Looks like a PNG to anyone who checks the signature; the clipboard does not.
std::string FakePng(size_t n, unsigned seed) {
  std::string s = "\x89PNG\r\n\x1a\n" + RandomBytes(n - 8, seed);
  return s;
}

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void TearDown() override {
    // A server left by a write is stopped by the PID it announces.
    for (pid_t pid : servers_) {
      ::kill(pid, SIGTERM);
    }
  }

  static const std::string& display() { return xvfb_->display(); }

  std::unique_ptr<Monitor> MakeMonitor(int64_t min = 1, int64_t max = 0) {
    return NewMonitor(min, max, 50ms, {}, 0, dir_.file("status.json"),
                      NewX11Clipboard(display(), skip_unchanged_));
  }
  static std::optional<Payload> Next(Monitor& m, std::chrono::milliseconds wait = 10s) {
    return m.Items().Receive({}, Clock::now() + wait);
  }
  void NoteServer() {
    pid_t pid = testing::ClipboardOwnerPid(display());
    ASSERT_GT(pid, 0) << "the serving process announces its PID";
    servers_.push_back(pid);
  }

  static testing::Xvfb* xvfb_;
  bool skip_unchanged_ = true;
  testing::TempDir dir_;
  testing::LogCapture log_;
  std::vector<pid_t> servers_;
  base::TaskGroup tasks_;
};

testing::Xvfb* X11Test::xvfb_ = nullptr;

// Whether reads of an unchanged clipboard are skipped must not change what
// the monitor takes.
class X11BothWaysTest : public X11Test, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { skip_unchanged_ = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(SkipUnchanged, X11BothWaysTest, ::testing::Bool());

TEST_P(X11BothWaysTest, MonitorTakesTextImageAndPrefersTheImage) {
  const std::string text = "a text held by an application";
  const std::string png = FakePng(4000, 1);
  auto m = MakeMonitor();
  m->Start(tasks_);
  {
    XOwner owner(display(), {{"UTF8_STRING", text}});
    auto item = Next(*m);
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(std::holds_alternative<TextPayload>(*item));
    EXPECT_EQ(std::get<TextPayload>(*item).Content, text);
  }
  {
    XOwner owner(display(), {{"image/png", png}});
    auto item = Next(*m);
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(std::holds_alternative<ImagePayload>(*item));
    EXPECT_EQ(std::get<ImagePayload>(*item).Data, png);
  }
  {
    const std::string png2 = FakePng(3000, 2);
    XOwner owner(display(), {{"UTF8_STRING", "text beside an image"}, {"image/png", png2}});
    auto item = Next(*m);
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(std::holds_alternative<ImagePayload>(*item));
    EXPECT_EQ(std::get<ImagePayload>(*item).Data, png2);
    EXPECT_FALSE(Next(*m, 500ms).has_value());
  }
}

TEST_P(X11BothWaysTest, OwnerNotReadyAtFirstIsAskedAgain) {
  auto m = MakeMonitor();
  m->Start(tasks_);
  XOwner owner(display(), {{"UTF8_STRING", "ready on the third request"}},
               XOwnerOptions{.refuse_data = 2});
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Preview(*item), "ready on the third request");
}

TEST_F(X11Test, OwnerThatAnswersAnyTargetStillGivesText) {
  // xclip answers whatever target is asked with its data; only TARGETS
  // tells that it holds a text.
  dir_.Write("in.txt", "text put on the clipboard by xclip");
  testing::Process xclip(testing::ProcessOptions{
      .argv = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", dir_.file("in.txt")},
      .env = {{"DISPLAY", display()}}});
  auto clip = NewX11Clipboard(display());
  ASSERT_TRUE(clip->Init().has_value());
  Snapshot s;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        s = clip->Read(ReadLimits{});
        return !s.text.empty() || !s.image.empty();
      },
      10s));
  EXPECT_TRUE(s.image.empty());
  EXPECT_EQ(s.text, "text put on the clipboard by xclip");
}

// An owner named in filter.exclude_apps is not read: by its WM_CLASS
// instance or class (any letter case), or by the process its _NET_WM_PID
// names (darv's own serving process, forked from this test, carries one).
TEST_F(X11Test, ExcludedApplicationsAreSkippedByClassOrProcessName) {
  auto m = MakeMonitor();
  m->ExcludeApps({"keepassxc", "clipboard_x11_test"});
  m->Start(tasks_);
  {
    testing::XOwner safe(display(), {{"UTF8_STRING", "from the password safe"}},
                         {.wm_instance = "KeePassXC", .wm_class = "KeePassXC"});
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return log_.Count(
                     "[INFO] Skipped clipboard content of an excluded application (keepassxc)") ==
                 1;
        },
        10s))
        << log_.Text();
    EXPECT_FALSE(Next(*m, 300ms).has_value());
  }
  {
    testing::XOwner editor(display(), {{"UTF8_STRING", "from an editor"}},
                           {.wm_instance = "gedit", .wm_class = "Gedit"});
    auto item = Next(*m);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(Preview(*item), "from an editor");
  }
  auto writer = NewX11Clipboard(display());
  ASSERT_TRUE(writer->Init().has_value());
  ASSERT_TRUE(writer->WriteText("served by a process that is excluded"));
  NoteServer();
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return log_.Count(
                   "[INFO] Skipped clipboard content of an excluded application "
                   "(clipboard_x11_test)") == 1;
      },
      10s))
      << log_.Text();
  EXPECT_FALSE(Next(*m, 300ms).has_value());
  EXPECT_EQ(log_.Text().find("password safe"), std::string::npos);
}

TEST_F(X11Test, UnchangedClipboardIsNotReadAgain) {
  auto clip = NewX11Clipboard(display());
  ASSERT_TRUE(clip->Init().has_value());
  auto a = std::make_unique<XOwner>(
      display(), std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", "first owner"}});
  EXPECT_EQ(clip->Read(ReadLimits{}).text, "first owner");
  int asked = a->requests();
  Snapshot again = clip->Read(ReadLimits{});
  EXPECT_TRUE(again.unchanged);
  EXPECT_EQ(a->requests(), asked);
  {
    XOwner b(display(), {{"UTF8_STRING", "second owner"}});
    EXPECT_EQ(clip->Read(ReadLimits{}).text, "second owner");
  }
  // b gave the selection up; nobody owns it now (the server may tell so a
  // moment later).
  Snapshot none;
  ASSERT_TRUE(testing::WaitFor([&] { return !(none = clip->Read(ReadLimits{})).unchanged; }, 5s));
  EXPECT_TRUE(none.text.empty());
}

TEST_F(X11Test, NewOwnerIsReadWithoutWaitingForTheNextPoll) {
  // With a poll interval this long, only the server's announcement of a new
  // owner can bring the reads forward: content replaced within moments (a
  // burst of copies) is still read while its owner serves it.
  auto m = NewMonitor(1, 0, 60s, {}, 0, dir_.file("status.json"), NewX11Clipboard(display()));
  m->Start(tasks_);
  for (const char* text : {"first of a burst", "second of a burst", "third of a burst"}) {
    XOwner owner(display(), {{"UTF8_STRING", text}});
    auto item = Next(*m, 10s);
    ASSERT_TRUE(item.has_value()) << text;
    ASSERT_TRUE(std::holds_alternative<TextPayload>(*item));
    EXPECT_EQ(std::get<TextPayload>(*item).Content, text);
  }
  // Nor does a stop wait for the next poll, with nothing on the display
  // to wake the monitor.
  XOwner owner(display(), {{"UTF8_STRING", "held while stopping"}});
  ASSERT_TRUE(Next(*m, 10s).has_value());
  std::this_thread::sleep_for(300ms);
  auto stopped = std::async(std::launch::async, [&] { m->Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST_F(X11Test, FilteredTextLeavesNoTrace) {
  auto m = MakeMonitor(100);
  XOwner owner(display(), {{"UTF8_STRING", std::string(60, 'f')}});
  m->Start(tasks_);
  EXPECT_FALSE(Next(*m, 1s).has_value());
  EXPECT_FALSE(base::PathExists(dir_.file("status.json")));
}

TEST_P(X11BothWaysTest, DuplicateSuppressedAcrossRestart) {
  const std::string text = "copied before the restart";
  XOwner owner(display(), {{"UTF8_STRING", text}});
  {
    auto m = MakeMonitor();
    m->Start(tasks_);
    ASSERT_TRUE(Next(*m).has_value());
    m->Stop();
  }
  auto m = MakeMonitor();
  EXPECT_EQ(log_.Count("[INFO] Restored lastHash from status: " + base::Md5Hex(text).substr(0, 8) +
                       "..."),
            1);
  m->Start(tasks_);
  EXPECT_FALSE(Next(*m, 1s).has_value());
  XOwner next(display(), {{"UTF8_STRING", "copied after the restart"}});
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Preview(*item), "copied after the restart");
}

TEST_F(X11Test, LargeContentComesInIncrChunks) {
  const std::string png = FakePng(5 << 20, 3);
  auto m = MakeMonitor();
  m->Start(tasks_);
  XOwner owner(display(), {{"image/png", png}}, XOwnerOptions{.chunk = 64 * 1024});
  auto item = Next(*m, 30s);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<ImagePayload>(*item));
  EXPECT_EQ(std::get<ImagePayload>(*item).Data.size(), png.size());
  EXPECT_EQ(Hash(*item), base::Md5Hex(png));
}

TEST_F(X11Test, HugeImageIsTaken) {
  const std::string png = FakePng(50 << 20, 4);
  auto m = MakeMonitor();
  m->Start(tasks_);
  XOwner owner(display(), {{"image/png", png}}, XOwnerOptions{.chunk = 256 * 1024});
  auto item = Next(*m, 60s);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Hash(*item), base::Md5Hex(png));
}

TEST_F(X11Test, TextLengthLimitAtOneMebibyte) {
  auto m = MakeMonitor(1, 0);
  m->Start(tasks_);
  {
    XOwner owner(display(), {{"UTF8_STRING", std::string((1 << 20) + 1, 'o')}});
    EXPECT_FALSE(Next(*m, 1500ms).has_value());
  }
  XOwner owner(display(), {{"UTF8_STRING", std::string(1 << 20, 'e')}});
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<TextPayload>(*item).Content, std::string(1 << 20, 'e'));
}

TEST_F(X11Test, InvalidUTF8TextIsDeliveredAsIs) {
  const std::string text = "caf\xc3\xa9 \xff\xfe broken \xe4\xb8";
  auto m = MakeMonitor();
  m->Start(tasks_);
  XOwner owner(display(), {{"UTF8_STRING", text}});
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<TextPayload>(*item).Content, text);
}

TEST_F(X11Test, OwnerThatNeverAnswersCountsAsEmpty) {
  auto clip = NewX11Clipboard(display());
  auto init = clip->Init();
  ASSERT_TRUE(init.has_value()) << init.error().message();
  {
    XOwner hung(display(), {{"UTF8_STRING", "never sent"}}, XOwnerOptions{.never_answer = true});
    auto start = Clock::now();
    Snapshot s = clip->Read(ReadLimits{});
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(s.text.empty());
    EXPECT_FALSE(s.unchanged);
    // Its targets were never listed: they may hold the password-manager
    // hint, so the content counts as a secret.
    EXPECT_TRUE(s.secret);
    EXPECT_FALSE(clip->Read(ReadLimits{}).unchanged) << "a timed-out read is tried again";

    auto m = MakeMonitor();
    m->Start(tasks_);
    EXPECT_FALSE(Next(*m, 1500ms).has_value());
    start = Clock::now();
    m->Stop();
    EXPECT_LT(Clock::now() - start, 3s);
  }
  // The polling goes on once a working owner takes over.
  auto m = MakeMonitor();
  XOwner hung(display(), {{"UTF8_STRING", "never sent"}}, XOwnerOptions{.never_answer = true});
  m->Start(tasks_);
  std::this_thread::sleep_for(1500ms);
  XOwner good(display(), {{"UTF8_STRING", "answered at last"}});
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Preview(*item), "answered at last");
}

// A TARGETS list too long to read whole may hide the hint: such content
// counts as a secret and is not read.
TEST_F(X11Test, TargetsListTooLongToReadCountsAsSecret) {
  auto clip = NewX11Clipboard(display());
  ASSERT_TRUE(clip->Init().has_value());
  std::vector<std::pair<std::string, std::string>> targets = {{"UTF8_STRING", "s3cr3t-behind"}};
  for (int i = 0; i < 20000; ++i) targets.emplace_back("X_FILLER_" + std::to_string(i), "x");
  targets.emplace_back("x-kde-passwordManagerHint", "secret");
  XOwner owner(display(), std::move(targets));
  Snapshot s;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        s = clip->Read(ReadLimits{});
        return s.secret || !s.text.empty();
      },
      20s));
  EXPECT_TRUE(s.secret);
  EXPECT_TRUE(s.text.empty());
}

TEST_F(X11Test, NoDisplayMeansFailedInitEmptyReadsFailedWrites) {
  auto clip = NewX11Clipboard(":9999");
  auto st = clip->Init();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(":9999"), std::string::npos);
  Snapshot s = clip->Read(ReadLimits{});
  EXPECT_TRUE(s.text.empty() && s.image.empty() && !s.unchanged);
  EXPECT_FALSE(clip->WriteText("nowhere to go"));

  testing::TempDir dir;
  auto m = NewMonitor(0, 0, 50ms, {}, 0, dir.file("status.json"), NewX11Clipboard(":9999"));
  EXPECT_EQ(log_.Count("[WARN] "), 1);
}

}  // namespace
}  // namespace darv::clipboard
