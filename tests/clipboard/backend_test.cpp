// What every clipboard promises, held against both backends: the X11
// clipboard on a private Xvfb and the Wayland clipboard on a private headless
// sway. A peer starts the display, sets the clipboard as another client
// would, reads it as a third-party program and can be taken away; the cases
// that only one backend can show stay in x11_test.cpp and wayland_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/tasks.h"
#include "clipboard/clipboard.h"
#include "clipboard/monitor.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/sway.h"
#include "support/temp_dir.h"
#include "support/wl_source.h"
#include "support/x_owner.h"
#include "support/xvfb.h"

namespace darv::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Offer = std::vector<std::pair<std::string, std::string>>;

constexpr char kHint[] = "x-kde-passwordManagerHint";

std::string FakePng(size_t n, unsigned seed) {
  std::string s = "\x89PNG\r\n\x1a\n";
  std::mt19937 gen(seed);
  while (s.size() < n) s.push_back(static_cast<char>(gen() & 0xff));
  return s;
}

// The peers. Each owns one display server for as long as it lives, with
// Stop() and Start() to take it away and bring it back, and names:
//   kText        the type a text is offered as
//   Owner        another client holding the clipboard: (display, offer)
//   DataRequests what an Owner was asked for, the list of types aside
//   Paste        a third-party program's read of the clipboard (a type, or
//                the list of types for "TARGETS")

class X11Peer {
 public:
  static constexpr char kName[] = "X11";
  static constexpr char kText[] = "UTF8_STRING";
  static constexpr bool kMayBeMissing = false;
  using Owner = testing::XOwner;

  const std::string& display() const { return server_.display(); }
  void Stop() { server_.Stop(); }
  void Start() { server_.Start(); }
  std::unique_ptr<Clipboard> NewClipboard() const { return NewX11Clipboard(display()); }
  static int DataRequests(const Owner& o) { return o.data_requests(); }
  testing::RunResult Paste(const std::string& type) const {
    return testing::Run({"/usr/bin/xclip", "-selection", "clipboard", "-t", type, "-o"}, 20s,
                        {{"DISPLAY", display()}});
  }

 private:
  testing::Xvfb server_;
};

class WaylandPeer {
 public:
  static constexpr char kName[] = "Wayland";
  static constexpr char kText[] = "text/plain;charset=utf-8";
  // sway needs what some machines lack (it says what when it cannot start).
  static constexpr bool kMayBeMissing = true;
  using Owner = testing::WlSource;

  const std::string& display() const { return server_.socket(); }
  void Stop() { server_.Stop(); }
  void Start() { server_.Start(); }
  std::unique_ptr<Clipboard> NewClipboard() const { return NewWaylandClipboard(display()); }
  static int DataRequests(const Owner& o) { return o.requests(); }
  testing::RunResult Paste(const std::string& type) const {
    std::vector<std::string> argv{"/usr/bin/wl-paste", "--no-newline"};
    if (type == "TARGETS") {
      argv.push_back("--list-types");
    } else {
      argv.insert(argv.end(), {"--type", type});
    }
    return testing::Run(argv, 20s, server_.ClientEnv());
  }

 private:
  testing::Sway server_;
};

template <class Peer>
class ClipboardContractTest : public ::testing::Test {
 protected:
  using Owner = typename Peer::Owner;

  static void SetUpTestSuite() {
    try {
      peer_ = new Peer();
    } catch (const std::exception& e) {
      missing_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (peer_ != nullptr) return;
    if (Peer::kMayBeMissing) GTEST_SKIP() << Peer::kName << " cannot run here: " << missing_;
    FAIL() << "no " << Peer::kName << " display server: " << missing_;
  }
  // A server left by a write is stopped by its PID; a display taken away
  // comes back for the next case whatever this one found.
  void TearDown() override {
    for (pid_t pid : Servers()) ::kill(pid, SIGTERM);
    if (away_) BringDisplayBack();
  }

  void TakeDisplayAway() {
    away_ = true;
    peer().Stop();
  }
  void BringDisplayBack() {
    away_ = false;
    try {
      peer().Start();
    } catch (const std::exception& e) {
      FAIL() << "the display did not come back: " << e.what();
    }
  }

  static Peer& peer() { return *peer_; }
  static const std::string& display() { return peer_->display(); }
  static Offer Text(const std::string& text) { return {{Peer::kText, text}}; }

  std::unique_ptr<Clipboard> Open() {
    auto clip = peer().NewClipboard();
    auto st = clip->Init();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return clip;
  }
  // Reads until the clipboard has content (or the mark of a secret).
  static Snapshot ReadNew(Clipboard& clip, ReadLimits limits = {}) {
    Snapshot s;
    testing::WaitFor(
        [&] {
          clip.WaitForChange(Clock::now() + 200ms, {});
          s = clip.Read(limits);
          return s.secret || s.text_too_long || !s.text.empty() || !s.image.empty();
        },
        10s);
    return s;
  }
  std::unique_ptr<Monitor> MakeMonitor(std::chrono::milliseconds poll) {
    return NewMonitor(1, 0, poll, {}, 0, dir_.file("status.json"), Open());
  }
  // The serving processes that writes left behind: forks of this program.
  static std::vector<pid_t> Servers() { return testing::ForksOfThisProgram(); }

  static inline Peer* peer_ = nullptr;
  static inline std::string missing_;
  testing::TempDir dir_;
  testing::LogCapture log_;
  base::TaskGroup tasks_;
  bool away_ = false;
};

class PeerNames {
 public:
  template <class Peer>
  static std::string GetName(int) {
    return Peer::kName;
  }
};

using Peers = ::testing::Types<X11Peer, WaylandPeer>;
TYPED_TEST_SUITE(ClipboardContractTest, Peers, PeerNames);

TYPED_TEST(ClipboardContractTest, ReadsTextAndImageByteExactPreferringTheImage) {
  using Owner = typename TestFixture::Owner;
  auto clip = this->Open();
  const std::string text = "caf\xc3\xa9 \xff\xfe not quite UTF-8 \xe4\xb8";
  {
    Owner src(this->display(), this->Text(text));
    Snapshot s = this->ReadNew(*clip);
    EXPECT_EQ(s.text, text);
    EXPECT_TRUE(s.image.empty());
    EXPECT_TRUE(clip->Read({}).unchanged) << "read once, not again while nothing changes";
  }
  const std::string png = FakePng(3 << 20, 1);  // large enough for X11's INCR
  Owner src(this->display(), {{TypeParam::kText, "text beside an image"}, {"image/png", png}});
  Snapshot s = this->ReadNew(*clip);
  EXPECT_TRUE(s.image == png) << s.image.size() << " bytes";
  EXPECT_TRUE(s.text.empty());
  EXPECT_EQ(TypeParam::DataRequests(src), 1) << "the text is not asked for beside an image";
}

// Content offered with the password-manager hint, text or image, is skipped
// with one line each and leaves no trace: no item, no saved state, none of
// its bytes in the log.
TYPED_TEST(ClipboardContractTest, PasswordHintKeepsTheContentOut) {
  using Owner = typename TestFixture::Owner;
  const std::string secret = "s3cr3t-passw0rd-from-the-manager";
  auto m = this->MakeMonitor(50ms);
  m->Start(this->tasks_);
  const Offer offers[] = {{{TypeParam::kText, secret}, {kHint, "secret"}},
                          {{"image/png", FakePng(1000, 3)}, {kHint, "secret"}}};
  int skipped = 0;
  for (const Offer& offer : offers) {
    Owner src(this->display(), offer);
    ++skipped;
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return this->log_.Count("[INFO] Skipped clipboard content marked as secret") == skipped;
        },
        10s))
        << this->log_.Text();
  }
  EXPECT_EQ(this->log_.Text().find(secret), std::string::npos);
  EXPECT_FALSE(base::PathExists(this->dir_.file("status.json")));
  // The first item is the plain text that came after: no secret went before.
  Owner plain(this->display(), this->Text("plain text"));
  auto item = m->Items().Receive({}, Clock::now() + 10s);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Preview(*item), "plain text");
  m->Stop();
}

// A write forks a process that serves the content after the writer is gone,
// to third-party readers and to our own, until someone else takes the
// clipboard.
TYPED_TEST(ClipboardContractTest, WrittenContentOutlivesTheWriterUntilReplaced) {
  using Owner = typename TestFixture::Owner;
  const std::string text = "restored text \xe4\xb8\xad\xe6\x96\x87";
  const std::string png = FakePng(3 << 20, 5);
  ASSERT_TRUE(this->peer().NewClipboard()->WriteText(text));
  auto servers = this->Servers();
  ASSERT_EQ(servers.size(), 1u);
  auto out = this->peer().Paste(TypeParam::kText);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, text);
  auto types = this->peer().Paste("TARGETS");
  EXPECT_NE(types.out.find(TypeParam::kText), std::string::npos) << types.out;
  EXPECT_NE(types.out.find("UTF8_STRING"), std::string::npos) << types.out;
  EXPECT_EQ(types.out.find("image/png"), std::string::npos) << types.out;

  ASSERT_TRUE(this->peer().NewClipboard()->WriteImage(png));
  // The text's server lost the clipboard to the image's and ends.
  pid_t text_server = servers.front();
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(text_server); }, 10s));
  servers = this->Servers();
  ASSERT_EQ(servers.size(), 1u);
  out = this->peer().Paste("image/png");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(out.out == png) << out.out.size() << " bytes";
  auto clip = this->Open();
  EXPECT_TRUE(this->ReadNew(*clip).image == png);

  pid_t image_server = servers.front();
  { Owner other(this->display(), this->Text("someone else")); }
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(image_server); }, 10s));
}

TYPED_TEST(ClipboardContractTest, DisplayThatGoesAwayIsSurvivedAndReconnected) {
  using Owner = typename TestFixture::Owner;
  // The suite's display, taken away under the clipboard and brought back.
  TypeParam& peer = this->peer();
  auto clip = peer.NewClipboard();
  ASSERT_TRUE(clip->Init().has_value());
  {
    Owner src(peer.display(), this->Text("before the display went"));
    EXPECT_EQ(this->ReadNew(*clip).text, "before the display went");
  }
  this->TakeDisplayAway();
  auto start = Clock::now();
  clip->WaitForChange(Clock::now() + 30s, {});
  EXPECT_LT(Clock::now() - start, 10s) << "a wait on a lost connection returns";
  Snapshot s = clip->Read({});
  EXPECT_TRUE(s.text.empty() && !s.unchanged);
  auto health = clip->Health();
  ASSERT_FALSE(health.has_value());
  EXPECT_NE(health.error().message().find(peer.display()), std::string::npos);
  EXPECT_FALSE(clip->WriteText("nowhere to go"));
  EXPECT_FALSE(clip->Init().has_value()) << "nothing to connect to yet";

  this->BringDisplayBack();
  ASSERT_TRUE(clip->Init().has_value());
  EXPECT_TRUE(clip->Health().has_value());
  Owner src(peer.display(), this->Text("after it came back"));
  EXPECT_EQ(this->ReadNew(*clip).text, "after it came back");
}

TYPED_TEST(ClipboardContractTest, MonitorSurvivesTheDisplayAndConnectsAgain) {
  using Owner = typename TestFixture::Owner;
  auto m = this->MakeMonitor(100ms);
  m->Start(this->tasks_);
  auto next = [&] { return m->Items().Receive({}, Clock::now() + 15s); };
  {
    Owner src(this->display(), this->Text("before the display went"));
    ASSERT_TRUE(next().has_value());
  }
  this->TakeDisplayAway();
  ASSERT_TRUE(testing::WaitFor(
      [&] { return this->log_.Count("[WARN] Clipboard connection lost, reconnecting: ") == 1; },
      10s));
  this->BringDisplayBack();
  ASSERT_TRUE(testing::WaitFor(
      [&] { return this->log_.Count("[INFO] Clipboard connected again") == 1; }, 10s));
  Owner src(this->display(), this->Text("after it came back"));
  auto item = next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Preview(*item), "after it came back");
  m->Stop();
}

// Copies in quick succession: whatever a backend reads of them, the monitor
// ends on the last, and a backend that learns of every change reads the burst
// once per interval without asking the copies between for their content.
TYPED_TEST(ClipboardContractTest, BurstOfCopiesEndsOnTheLast) {
  using Owner = typename TestFixture::Owner;
  auto m = this->MakeMonitor(500ms);
  m->Start(this->tasks_);
  std::this_thread::sleep_for(700ms);  // an idle monitor: the burst's first copy is read at once
  std::vector<std::unique_ptr<Owner>> burst;
  for (int i = 0; i < 5; ++i) {
    burst.push_back(std::make_unique<Owner>(
        this->display(), this->Text("copy " + std::to_string(i) + " of a burst")));
  }
  const std::string last = "copy 4 of a burst";
  std::vector<std::string> got;
  while (got.empty() || got.back() != last) {
    auto item = m->Items().Receive({}, Clock::now() + 10s);
    ASSERT_TRUE(item.has_value()) << "the last copy was not taken";
    got.push_back(Preview(*item));
  }
  EXPECT_FALSE(m->Items().Receive({}, Clock::now() + 700ms).has_value())
      << "nothing after the last copy";
  if (this->peer().NewClipboard()->pacing() == Pacing::kChanges) {
    EXPECT_LE(got.size(), 2u);
    for (int i = 1; i < 4; ++i) {
      EXPECT_EQ(TypeParam::DataRequests(*burst[i]), 0) << "copy " << i << " was read";
    }
  }
  m->Stop();
}

}  // namespace
}  // namespace darv::clipboard
