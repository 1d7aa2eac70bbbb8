// The Wayland clipboard against a private headless sway, with test-side
// sources that offer several types at once, wl-clipboard as a third-party
// source and reader, and the monitor on top.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "base/files.h"
#include "clipboard/clipboard.h"
#include "clipboard/log_capture.h"
#include "clipboard/monitor.h"
#include "support/process.h"
#include "support/sway.h"
#include "support/temp_dir.h"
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
  testing::RunResult WlPaste(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/wl-paste");
    return testing::Run(args, 20s, sway_->ClientEnv());
  }

  static testing::Sway* sway_;
  static std::string skip_;
  testing::TempDir dir_;
  LogCapture log_;
};

testing::Sway* WaylandTest::sway_ = nullptr;
std::string WaylandTest::skip_;

TEST_F(WaylandTest, ReadsTextAndImageByteExact) {
  auto clip = Open();
  const std::string text = "caf\xc3\xa9 \xff\xfe not quite UTF-8 \xe4\xb8";
  {
    WlSource src(display(), {{kUtf8, text}});
    Snapshot s = ReadNew(*clip);
    EXPECT_EQ(s.text, text);
    EXPECT_TRUE(s.image.empty());
    EXPECT_TRUE(clip->Read({}).unchanged) << "read once, not again while nothing changes";
  }
  const std::string png = FakePng(3 << 20, 1);
  WlSource src(display(), {{kUtf8, "text beside an image"}, {"image/png", png}});
  Snapshot s = ReadNew(*clip);
  EXPECT_TRUE(s.image == png) << s.image.size() << " bytes";
  EXPECT_TRUE(s.text.empty());
  EXPECT_EQ(src.requests(), 1) << "the text is not asked for beside an image";
}

}  // namespace
}  // namespace darv::clipboard
