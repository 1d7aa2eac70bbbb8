// The Wayland clipboard against a private headless sway (the wlroots
// data-control protocol), with test-side sources that offer several types
// at once, wl-copy as a third-party source, and the monitor on top; and
// against a reduced compositor for what sway cannot show: the
// ext-data-control-v1 protocol, and a compositor without data control. What
// both backends promise is held against both in backend_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/tasks.h"
#include "clipboard/backend.h"
#include "clipboard/clipboard.h"
#include "clipboard/monitor.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/sway.h"
#include "support/temp_dir.h"
#include "support/test_compositor.h"
#include "support/wl_source.h"

namespace darv::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WlSource;
using testing::WlSourceOptions;

constexpr char kUtf8[] = "text/plain;charset=utf-8";

std::string FakePng(size_t n, unsigned seed) {
  std::string s = "\x89PNG\r\n\x1a\n";
  std::mt19937 gen(seed);
  while (s.size() < n) s.push_back(static_cast<char>(gen() & 0xff));
  return s;
}

class WaylandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      sway_ = new testing::Sway();
    } catch (const std::exception& e) {
      skip_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }
  void SetUp() override {
    if (sway_ == nullptr) GTEST_SKIP() << "sway cannot run here: " << skip_;
  }

  static const std::string& display() { return sway_->socket(); }
  std::unique_ptr<Clipboard> Open() {
    auto clip = NewWaylandClipboard(display());
    auto st = clip->Init();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return clip;
  }
  // Reads until the clipboard has content (or the mark of a secret).
  static Snapshot ReadNew(Clipboard& clip, ReadLimits limits = {}) {
    Snapshot s;
    testing::WaitFor(
        [&] {
          s = clip.Read(limits);
          return s.secret || s.text_too_long || !s.text.empty() || !s.image.empty();
        },
        5s);
    return s;
  }
  // wl-copy as an application, holding data until replaced; --type only
  // for a type other than text.
  testing::Process WlCopy(const std::string& data, const std::string& type = "") {
    std::vector<std::string> argv{"/usr/bin/wl-copy", "--foreground"};
    if (!type.empty()) argv.insert(argv.end(), {"--type", type});
    return testing::Process(
        testing::ProcessOptions{.argv = argv, .env = sway_->ClientEnv(), .stdin_data = data});
  }
  // The serving processes that writes left behind: forks of this program.
  static std::vector<pid_t> Servers() { return testing::ForksOfThisProgram(); }
  void TearDown() override {
    for (pid_t pid : Servers()) ::kill(pid, SIGTERM);
  }

  static testing::Sway* sway_;
  static std::string skip_;
  testing::TempDir dir_;
  testing::LogCapture log_;
};

testing::Sway* WaylandTest::sway_ = nullptr;
std::string WaylandTest::skip_;

TEST_F(WaylandTest, ThirdPartySourcesAreRead) {
  auto clip = Open();
  {
    auto copy = WlCopy("copied by wl-copy \xe2\x9c\x93");
    EXPECT_EQ(ReadNew(*clip).text, "copied by wl-copy \xe2\x9c\x93");
  }
  const std::string png = FakePng(200000, 2);
  auto copy = WlCopy(png, "image/png");
  Snapshot s = ReadNew(*clip);
  EXPECT_TRUE(s.image == png) << s.image.size() << " bytes";
}

TEST_F(WaylandTest, PasswordHintKeepsTheContentUnread) {
  auto clip = Open();
  std::string first;
  {
    WlSource src(display(), {{kUtf8, "s3cr3t-value"}, {"x-kde-passwordManagerHint", "secret"}});
    Snapshot s = ReadNew(*clip);
    EXPECT_TRUE(s.secret);
    EXPECT_TRUE(s.text.empty() && s.image.empty());
    EXPECT_EQ(src.requests(), 0) << "a secret is not even asked for";
    first = s.secret_id;
    EXPECT_FALSE(first.empty());
  }
  WlSource next(display(),
                {{"image/png", FakePng(1000, 3)}, {"x-kde-passwordManagerHint", "secret"}});
  Snapshot s = ReadNew(*clip);
  EXPECT_TRUE(s.secret);
  EXPECT_NE(s.secret_id, first) << "one secret told from the next";
  EXPECT_EQ(next.requests(), 0);
}

// A source cannot push the hint out of sight by offering many types before
// it: the hint counts wherever it stands in the list.
TEST_F(WaylandTest, PasswordHintCountsAfterHundredsOfOtherTypes) {
  auto clip = Open();
  std::vector<std::pair<std::string, std::string>> types = {{kUtf8, "s3cr3t-far-down"}};
  for (int i = 0; i < 300; ++i)
    types.emplace_back("application/x-filler-" + std::to_string(i), "x");
  types.emplace_back("x-kde-passwordManagerHint", "secret");
  WlSource src(display(), types);
  Snapshot s = ReadNew(*clip);
  EXPECT_TRUE(s.secret);
  EXPECT_TRUE(s.text.empty());
  EXPECT_EQ(src.requests(), 0);
}

TEST_F(WaylandTest, SourceNotReadyAtFirstIsAskedAgainAFewTimes) {
  auto clip = Open();
  WlSource slow(display(), {{kUtf8, "ready on the third request"}}, WlSourceOptions{.refuse = 2});
  std::string got;
  for (int i = 0; i < 3 && got.empty(); ++i) {
    clip->WaitForChange(Clock::now() + 5s, {});
    got = clip->Read({}).text;
  }
  EXPECT_EQ(got, "ready on the third request");
  EXPECT_EQ(slow.requests(), 3);

  WlSource never(display(), {{kUtf8, "never ready"}}, WlSourceOptions{.refuse = 100});
  for (int i = 0; i < 5; ++i) {
    clip->WaitForChange(Clock::now() + 1s, {});
    (void)clip->Read({});
  }
  EXPECT_EQ(never.requests(), 3) << "given up on after a few empty answers";
}

TEST_F(WaylandTest, StalledOrEndlessSourceCostsAtMostTheReadBounds) {
  auto clip = Open();
  {
    WlSource hung(display(), {{kUtf8, "never sent"}}, WlSourceOptions{.never_write = true});
    clip->WaitForChange(Clock::now() + 5s, {});
    auto start = Clock::now();
    Snapshot s = clip->Read({});
    EXPECT_LT(Clock::now() - start, kDataTimeout + 3s);
    EXPECT_TRUE(s.text.empty() && !s.unchanged);
    EXPECT_TRUE(clip->Read({}).unchanged) << "a source that stalled is not asked again";
    EXPECT_EQ(hung.requests(), 1);
  }
  {
    WlSource endless(display(), {{kUtf8, std::string(4096, 'e')}},
                     WlSourceOptions{.endless = true});
    ReadLimits limits;
    limits.max_text = 1 << 20;
    Snapshot s = ReadNew(*clip, limits);
    EXPECT_TRUE(s.text_too_long);
    EXPECT_TRUE(s.text.empty());
  }
  // A read of a stalled source ends as soon as another selection replaces
  // it, and the new one is read next.
  WlSource hung(display(), {{kUtf8, "never sent"}}, WlSourceOptions{.never_write = true});
  clip->WaitForChange(Clock::now() + 5s, {});
  auto start = Clock::now();
  auto reading = std::async(std::launch::async, [&] { return clip->Read({}); });
  ASSERT_TRUE(testing::WaitFor([&] { return hung.requests() == 1; }, 5s));
  WlSource good(display(), {{kUtf8, "the next selection"}});
  Snapshot s = reading.get();
  EXPECT_LT(Clock::now() - start, kDataTimeout);
  EXPECT_TRUE(s.text.empty());
  EXPECT_EQ(ReadNew(*clip).text, "the next selection");
}

TEST_F(WaylandTest, StopEndsWaitsAndReads) {
  auto clip = Open();
  WlSource hung(display(), {{kUtf8, "never sent"}}, WlSourceOptions{.never_write = true});
  clip->WaitForChange(Clock::now() + 5s, {});
  std::stop_source stop;
  auto reading = std::async(std::launch::async, [&] { return clip->Read({}, stop.get_token()); });
  ASSERT_TRUE(testing::WaitFor([&] { return hung.requests() == 1; }, 5s));
  stop.request_stop();
  EXPECT_EQ(reading.wait_for(2s), std::future_status::ready);

  // Nothing changes: the wait ends only on stop.
  std::stop_source stop2;
  auto waiting = std::async(std::launch::async,
                            [&] { clip->WaitForChange(Clock::now() + 60s, stop2.get_token()); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  stop2.request_stop();
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
}

// Context switches so far of every thread of this process but the caller.
long OtherThreadsSwitches() {
  long total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (std::atoi(e.path().filename().c_str()) == ::gettid()) continue;
    std::string status = testing::ReadFileOrEmpty((e.path() / "status").string());
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = status.find(std::string("\n") + key);
      if (at != std::string::npos) total += std::atol(status.c_str() + at + std::strlen(key) + 1);
    }
  }
  return total;
}

TEST_F(WaylandTest, MonitorTakesWhatIsAnnouncedAndSleepsMeanwhile) {
  auto m = NewMonitor(1, 0, 100ms, {}, 0, dir_.file("status.json"), Open());
  base::TaskGroup tasks;
  m->Start(tasks);
  auto next = [&](std::chrono::milliseconds wait = 10s) {
    return m->Items().Receive({}, Clock::now() + wait);
  };
  const std::string png = FakePng(500000, 11);
  {
    WlSource src(display(), {{kUtf8, "beside the image"}, {"image/png", png}});
    auto item = next();
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(std::holds_alternative<ImagePayload>(*item));
    EXPECT_TRUE(std::get<ImagePayload>(*item).Data == png);
    EXPECT_EQ(Hash(*item), base::Md5Hex(png));
  }
  WlSource secret(display(),
                  {{kUtf8, "s3cr3t-in-the-monitor"}, {"x-kde-passwordManagerHint", "secret"}});
  ASSERT_TRUE(testing::WaitFor(
      [&] { return log_.Count("[INFO] Skipped clipboard content marked as secret") == 1; }, 10s));
  EXPECT_EQ(secret.requests(), 0);
  EXPECT_EQ(log_.Text().find("s3cr3t"), std::string::npos);

  const std::string text = "a text held by a Wayland client \xe2\x9c\x93";
  WlSource src(display(), {{kUtf8, text}});
  auto item = next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Preview(*item), text);
  // Idle: neither the monitor's task nor the source is woken.
  std::this_thread::sleep_for(300ms);
  long before = OtherThreadsSwitches();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(OtherThreadsSwitches() - before, 2) << "an idle clipboard costs no wake-ups";
  EXPECT_EQ(src.requests(), 1);
  EXPECT_FALSE(next(0ms).has_value());
  m->Stop();
}

TEST_F(WaylandTest, AutoChoiceFollowsWhatTheSessionOffers) {
  testing::TestCompositor gnome_like({});
  testing::TestCompositor ext_only({.ext = true});
  const std::string none = dir_.file("no-compositor-here");
  struct Case {
    Backend backend;
    Session session;
    std::string begins;  // of the description
    std::string tells;   // somewhere in it
    Pacing pacing;       // kChanges: the Wayland backend
  } cases[] = {
      {Backend::kAuto,
       {display(), ":7"},
       "wayland (zwlr_data_control_manager_v1 on ",
       display(),
       Pacing::kChanges},
      {Backend::kAuto,
       {ext_only.socket(), ":7"},
       "wayland (ext_data_control_manager_v1 on ",
       "",
       Pacing::kChanges},
      {Backend::kAuto,
       {gnome_like.socket(), ":7"},
       "x11 on :7 (",
       "offers no data-control",
       Pacing::kBeat},
      {Backend::kAuto, {none, ":7"}, "x11 on :7 (", "cannot connect", Pacing::kBeat},
      // The compositor may be on its way: nothing else would ever work.
      {Backend::kAuto, {none, ""}, "wayland (", "connecting when it is", Pacing::kChanges},
      {Backend::kAuto, {"", ":7"}, "x11 on :7", "", Pacing::kBeat},
      {Backend::kAuto, {"", ""}, "x11 on $DISPLAY (not set)", "", Pacing::kBeat},
      {Backend::kX11, {display(), ":7"}, "x11 on :7", "", Pacing::kBeat},
      {Backend::kWayland, {gnome_like.socket(), ":7"}, "wayland (", "", Pacing::kChanges},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.wayland_display + " | " + c.session.x_display);
    auto chosen = ChooseClipboard(c.backend, c.session);
    ASSERT_NE(chosen.clipboard, nullptr);
    EXPECT_TRUE(chosen.description.starts_with(c.begins)) << chosen.description;
    EXPECT_NE(chosen.description.find(c.tells), std::string::npos) << chosen.description;
    EXPECT_EQ(chosen.clipboard->pacing(), c.pacing);
  }
  // Neither display: the X11 error as before.
  auto st = ChooseClipboard(Backend::kAuto, {}).clipboard->Init();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cannot open X display: DISPLAY is not set");
  // Data control forced where there is none.
  st = ChooseClipboard(Backend::kWayland, {gnome_like.socket(), ""}).clipboard->Init();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("offers no data-control protocol"), std::string::npos);

  struct Name {
    const char* text;
    std::optional<Backend> backend;
  } names[] = {{"auto", Backend::kAuto},
               {"wayland", Backend::kWayland},
               {"x11", Backend::kX11},
               {"X11", std::nullopt},
               {"", std::nullopt}};
  for (const auto& n : names) {
    auto b = ParseBackend(n.text);
    EXPECT_EQ(b ? std::optional(*b) : std::nullopt, n.backend) << n.text;
  }
}

// The standard protocol goes through the same code as the wlroots one with
// its own interfaces: reads, writes served after the writer has gone, a
// new selection that ends the previous server, and a compositor that goes
// away. The reduced compositor also announces a wlroots manager whose bind
// is a protocol error, so that taking it instead of ext would show.
TEST(ExtDataControl, ReadsWritesAndReconnectsThroughTheStandardProtocol) {
  testing::TestCompositor compositor({.ext = true, .wlr_global = true});
  auto reader = NewWaylandClipboard(compositor.socket());
  auto st = reader->Init();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto read = [&] {
    Snapshot s;
    testing::WaitFor(
        [&] {
          reader->WaitForChange(Clock::now() + 1s, {});
          s = reader->Read({});
          return !s.text.empty() || !s.image.empty();
        },
        10s);
    return s;
  };
  const std::string text = "written through ext-data-control-v1";
  ASSERT_TRUE(NewWaylandClipboard(compositor.socket())->WriteText(text));
  EXPECT_EQ(read().text, text);
  const std::string png = FakePng(2 << 20, 7);
  ASSERT_TRUE(NewWaylandClipboard(compositor.socket())->WriteImage(png));
  EXPECT_TRUE(read().image == png);
  EXPECT_TRUE(reader->Health().has_value());

  compositor.Stop();
  reader->WaitForChange(Clock::now() + 10s, {});
  EXPECT_FALSE(reader->Health().has_value());
  compositor.Start();
  ASSERT_TRUE(reader->Init().has_value());
  ASSERT_TRUE(NewWaylandClipboard(compositor.socket())->WriteText("after the restart"));
  EXPECT_EQ(read().text, "after the restart");
}

}  // namespace
}  // namespace darv::clipboard
