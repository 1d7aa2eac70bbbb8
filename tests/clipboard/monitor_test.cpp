#include "clipboard/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "support/log_capture.h"
#include "support/memory_clipboard.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::clipboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::MemoryClipboard;

TEST(ShouldFilter, LengthsInBytesAndExcludeWords) {
  const std::string pad(100, 'x');
  std::string chinese;
  for (int i = 0; i < 34; ++i) chinese += "\xe4\xb8\xad";  // 34 characters, 102 bytes
  struct Case {
    std::string text;
    std::vector<std::string> words;
    bool filtered;
  } cases[] = {
      {std::string(99, 'a'), {}, true},
      {std::string(100, 'a'), {}, false},
      {std::string(1048576, 'a'), {}, false},
      {std::string(1048577, 'a'), {}, true},
      {chinese, {}, false},
      {pad + "the draft plan", {"draft"}, true},
      {pad + "Draft", {"draft"}, false},
      {pad + "drafting", {"draft"}, true},
      {pad, {""}, true},
      {pad, {"nope", "xx"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldFilter(c.text, 100, 1048576, c.words), c.filtered)
        << c.text.substr(0, 120) << " (" << c.text.size() << " bytes)";
  }
}

TEST(Payload, KindsAnswerThroughTheVariant) {
  Payload t = TextPayload{"some text", base::Time::Now(), base::Md5Hex("some text")};
  Payload i = ImagePayload{"\x89PNG", base::Time::Now(), base::Md5Hex("\x89PNG")};
  EXPECT_EQ(Type(t), "text");
  EXPECT_EQ(Preview(t), "some text");
  EXPECT_EQ(Hash(t), base::Md5Hex("some text"));
  EXPECT_EQ(Type(i), "image");
  EXPECT_EQ(Preview(i), "[IMAGE]");
}

TEST(ItemChannel, BoundedNonBlockingAndClosable) {
  ItemChannel ch(2);
  auto item = [](std::string s) { return Payload{TextPayload{s, {}, base::Md5Hex(s)}}; };
  EXPECT_TRUE(ch.TrySend(item("a")));
  EXPECT_TRUE(ch.TrySend(item("b")));
  EXPECT_FALSE(ch.TrySend(item("c")));  // full
  EXPECT_EQ(Preview(*ch.Receive({})), "a");
  ch.Close();
  EXPECT_FALSE(ch.TrySend(item("late")));    // dropped, no failure
  EXPECT_EQ(Preview(*ch.Receive({})), "b");  // what was queued is still delivered
  EXPECT_FALSE(ch.Receive({}).has_value());

  ItemChannel empty(1);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(empty.Receive(stop.get_token()).has_value());
  stopper.join();
  EXPECT_FALSE(empty.Receive({}, Clock::now() + 20ms).has_value());

  // A receiver without a deadline wakes for a sender.
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    empty.TrySend(item("woken"));
  });
  auto got = empty.Receive(std::stop_source().get_token());
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Preview(*got), "woken");
}

// A monitor polling an in-memory clipboard every few milliseconds.
class MonitorTest : public ::testing::Test {
 protected:
  static constexpr auto kPoll = 10ms;

  std::unique_ptr<Monitor> Make(int64_t min = 0, int64_t max = 0,
                                std::vector<std::string> words = {}, int capacity = 0) {
    auto clip = std::make_unique<MemoryClipboard>();
    clip_ = clip.get();
    return NewMonitor(min, max, kPoll, std::move(words), capacity, status(), std::move(clip));
  }
  std::string status() const { return dir_.file("status.json"); }

  static std::optional<Payload> Next(Monitor& m, std::chrono::milliseconds wait = 3s) {
    return m.Items().Receive({}, Clock::now() + wait);
  }
  // Waits until the monitor has read the clipboard n more times.
  void Ticks(int n) {
    int target = clip_->reads() + n;
    ASSERT_TRUE(testing::WaitFor([&] { return clip_->reads() >= target; }, 5s));
  }

  testing::TempDir dir_;
  MemoryClipboard* clip_ = nullptr;
  testing::LogCapture log_;
  base::TaskGroup tasks_;
};

TEST_F(MonitorTest, AcceptsTextAndWritesTheStatusFile) {
  auto m = Make();
  std::string text =
      std::string(60, 'a') + " and more text to pass the default minimum of one hundred bytes.";
  clip_->SetText(text);
  m->Start(tasks_);
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<TextPayload>(*item));
  EXPECT_EQ(std::get<TextPayload>(*item).Content, text);
  EXPECT_EQ(Hash(*item), base::Md5Hex(text));
  m->Stop();

  std::string data = testing::ReadFileOrEmpty(status());
  std::smatch mt;
  ASSERT_TRUE(std::regex_match(
      data, mt,
      std::regex("\\{\n  \"hash\": \"([0-9a-f]{32})\",\n"
                 "  \"last_sync\": \"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\",\n"
                 "  \"last_type\": \"text\",\n"
                 "  \"preview\": \"(.*)\"\n\\}")))
      << data;
  EXPECT_EQ(mt[1], base::Md5Hex(text));
  EXPECT_EQ(mt[2], text.substr(0, 50) + "...");
  EXPECT_EQ(log_.Count("[INFO] Clipboard monitor started (Text + Image)"), 1);
  EXPECT_EQ(log_.Count("[INFO] Clipboard monitor stopped"), 1);
}

TEST_F(MonitorTest, ImageWinsOverTextAndIsPreviewedAsImage) {
  auto m = Make();
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(300, '\x01');
  clip_->SetImage(png, std::string(200, 't'));
  m->Start(tasks_);
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(std::holds_alternative<ImagePayload>(*item));
  EXPECT_EQ(std::get<ImagePayload>(*item).Data, png);
  EXPECT_EQ(Hash(*item), base::Md5Hex(png));
  Ticks(3);
  EXPECT_FALSE(Next(*m, 50ms).has_value());  // neither the image again nor the text
  m->Stop();
  auto doc = base::ParseJson(testing::ReadFileOrEmpty(status()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["preview"], "[IMAGE]");
  EXPECT_EQ((*doc)["last_type"], "image");
  EXPECT_EQ(log_.Count("[INFO] Image detected (308 bytes), sending to sync"), 1);
}

TEST_F(MonitorTest, OnlyTheLastAcceptedItemIsRemembered) {
  auto m = Make(5);
  m->Start(tasks_);
  auto copy = [&](const std::string& s) {
    clip_->SetText(s);
    Ticks(2);
  };
  copy("first text");
  ASSERT_TRUE(Next(*m).has_value());
  copy("tiny");  // filtered: changes nothing
  copy("first text");
  EXPECT_FALSE(Next(*m, 50ms).has_value()) << "still the last accepted item";
  copy("second text");
  auto b = Next(*m);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Preview(*b), "second text");
  copy("first text");
  auto a = Next(*m);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(Preview(*a), "first text");
}

TEST_F(MonitorTest, FilteredTextNeverTouchesTheStatusFile) {
  auto m = Make(0, 0, {"secret-word"});
  m->Start(tasks_);
  clip_->SetText(std::string(60, 'x'));  // below the default minimum
  Ticks(5);
  clip_->SetText(std::string(150, 'y') + "secret-word");
  Ticks(5);
  EXPECT_FALSE(Next(*m, 20ms).has_value());
  EXPECT_FALSE(base::PathExists(status()));
}

// A new user whose first copies are short would otherwise see nothing
// happen: each skipped text is named once in the log, with why, never with
// what it says.
TEST_F(MonitorTest, SkippedTextsAreLoggedOnceEachWithWhyAndWithoutContent) {
  auto m = Make(0, 200, {"passw0rd"});
  m->Start(tasks_);
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"short-one-xyz", "[INFO] Skipped a copied text: too short: 13 bytes, under min_length 100"},
      {std::string(150, 'k') + " my passw0rd is",
       "[INFO] Skipped a copied text: it contains one of exclude_words"},
      {std::string(201, 'q'), "[INFO] Skipped a copied text: too long: over max_length 200 bytes"},
  };
  for (const auto& c : cases) {
    clip_->SetText(c.text);
    Ticks(5);  // read again and again: logged once
    EXPECT_EQ(log_.Count(c.line), 1) << log_.Text();
  }
  EXPECT_EQ(log_.Text().find("short-one"), std::string::npos);
  EXPECT_EQ(log_.Text().find("kkkk"), std::string::npos);
  EXPECT_EQ(log_.Count("[INFO] Skipped a copied text: "), 3);
  // The same short text again after another one: a copy of its own.
  clip_->SetText(std::string(120, 'a'));
  ASSERT_TRUE(Next(*m).has_value());
  clip_->SetText("short-one-xyz");
  Ticks(3);
  EXPECT_EQ(log_.Count(cases[0].line), 2);
  EXPECT_FALSE(Next(*m, 20ms).has_value());
}

TEST_F(MonitorTest, TextLengthLimitsAreInclusive) {
  auto m = Make(0, 0);
  m->Start(tasks_);
  clip_->SetText(std::string(1 << 20, 'm'));
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<TextPayload>(*item).Content.size(), 1u << 20);
  clip_->SetText(std::string((1 << 20) + 1, 'n'));
  Ticks(3);
  EXPECT_FALSE(Next(*m, 20ms).has_value());
}

TEST_F(MonitorTest, InvalidUTF8IsKeptAsIsAndEscapedInThePreview) {
  auto m = Make();
  // 49 ASCII bytes, then a two-byte character cut after its first byte by
  // the 50-byte preview, then invalid bytes.
  std::string text = std::string(49, 'u') + "\xc3\xa9" + "\xff\xfe" + std::string(60, 'v');
  clip_->SetText(text);
  m->Start(tasks_);
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(std::get<TextPayload>(*item).Content, text);
  EXPECT_EQ(Hash(*item), base::Md5Hex(text));
  m->Stop();
  std::string data = testing::ReadFileOrEmpty(status());
  EXPECT_NE(data.find("\"preview\": \"" + std::string(49, 'u') + "\\ufffd...\""), std::string::npos)
      << data;
}

TEST_F(MonitorTest, StatusFileRestoresTheLastHash) {
  std::string text(120, 'r');
  dir_.Write("status.json",
             "{\"hash\":\"" + base::Md5Hex(text) +
                 "\",\"last_sync\":\"x\",\"last_type\":\"text\",\"preview\":\"rrr\"}");
  auto m = Make();
  EXPECT_EQ(log_.Count("[INFO] Restored lastHash from status: " + base::Md5Hex(text).substr(0, 8) +
                       "...\n"),
            1);
  clip_->SetText(text);
  m->Start(tasks_);
  Ticks(5);
  EXPECT_FALSE(Next(*m, 20ms).has_value()) << "taken again after a restart";
  // Untouched: nothing was accepted.
  EXPECT_NE(testing::ReadFileOrEmpty(status()).find("\"last_sync\":\"x\""), std::string::npos);
}

// A full disk must not cost the remembered item: the status file is
// replaced whole or not at all.
TEST_F(MonitorTest, StatusFileSurvivesAFullDisk) {
  const std::string before = "{\"hash\":\"" + base::Md5Hex("old item") + "\"}";
  dir_.Write("status.json", before);
  auto child = testing::RunWithFileSizeLimit(20, [&] {
    auto m = Make(1);
    clip_->SetText("a new item");
    m->Start(tasks_);
    if (!Next(*m)) return 1;
    m->Stop();
    return log_.Count("[WARN] Failed to write status file: ") == 1 ? 0 : 2;
  });
  EXPECT_EQ(child, 0);
  EXPECT_EQ(testing::ReadFileOrEmpty(status()), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(MonitorTest, ShortHashIsLoggedWhole) {
  dir_.Write("status.json", "{\"hash\":\"abc\"}");
  auto m = Make();
  EXPECT_EQ(log_.Count("[INFO] Restored lastHash from status: abc...\n"), 1);
}

TEST_F(MonitorTest, BrokenStatusFilesAreIgnoredSilently) {
  const std::string text(120, 's');
  const std::string hash = base::Md5Hex(text);
  const std::string cases[] = {
      "not json",
      "[\"" + hash + "\"]",
      "\"" + hash + "\"",
      "{\"hash\": 12345}",
      "{\"hash\": [\"" + hash + "\"], \"preview\": 5, \"last_type\": {}}",
      "{\"hash\": \"" + hash,  // cut short
      std::string(100000, '['),
      "",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 60));
    dir_.Write("status.json", c);
    int before = log_.Count("Restored lastHash");
    auto m = Make();
    EXPECT_EQ(log_.Count("Restored lastHash"), before);
    clip_->SetText(text);
    m->Start(tasks_);
    auto item = Next(*m);
    ASSERT_TRUE(item.has_value()) << "nothing remembered, so the text is taken";
    m->Stop();
  }
}

TEST_F(MonitorTest, WrongTypedMembersDoNotHideAGoodHash) {
  std::string text(120, 'w');
  dir_.Write("status.json",
             "{\"hash\":\"" + base::Md5Hex(text) + "\",\"preview\":7,\"last_type\":null}");
  auto m = Make();
  clip_->SetText(text);
  m->Start(tasks_);
  Ticks(3);
  EXPECT_FALSE(Next(*m, 20ms).has_value());
}

TEST_F(MonitorTest, FullChannelDropsWithWarningAndStillRemembers) {
  auto m = Make(1, 0, {}, 1);
  m->Start(tasks_);
  clip_->SetText("text one");
  ASSERT_TRUE(testing::WaitFor([&] { return m->Items().size() == 1; }, 3s));
  clip_->SetText("text two");
  ASSERT_TRUE(testing::WaitFor(
      [&] { return log_.Count("[WARN] Item channel full, dropping item") == 1; }, 3s));
  clip_->SetImage("PNG-ish bytes");
  ASSERT_TRUE(
      testing::WaitFor([&] { return log_.Count("[WARN] Image channel full, dropping") == 1; }, 3s));
  Ticks(3);
  // The dropped image is still the remembered item: not taken again.
  EXPECT_EQ(log_.Count("Image detected"), 1);
  EXPECT_EQ(Preview(*Next(*m)), "text one");
}

TEST_F(MonitorTest, TheGroupStoppingEndsThePollingTask) {
  base::TaskGroup tasks;
  auto m = Make();
  m->Start(tasks);
  Ticks(2);
  EXPECT_FALSE(tasks.WaitFor(20ms));  // the polling task is the group's
  tasks.RequestStop();
  ASSERT_TRUE(tasks.WaitFor(5s));
  EXPECT_EQ(log_.Count("[INFO] Clipboard monitor stopped"), 1);
  m->Stop();  // nothing left to wait for
}

// A sink takes the items instead of the channel, each before its hash is
// recorded (a sink that makes it durable has done so before the status file
// names it), with the hash of what it holds: a redacted text's, not the
// copied one's.
TEST_F(MonitorTest, SinkTakesEachItemBeforeTheStatusFileNamesIt) {
  auto m = Make(1);
  m->SetSecrets(secrets::Mode::kRedact);
  struct Taken {
    Payload item;
    std::string status;  // the status file when the sink had the item
  };
  std::vector<Taken> taken;  // by the polling task
  std::mutex mu;
  m->SetSink([&](Payload p) {
    std::string status_then = testing::ReadFileOrEmpty(status());
    std::lock_guard lock(mu);
    taken.push_back({std::move(p), std::move(status_then)});
  });
  m->Start(tasks_);
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(100, '\x02');
  const std::string token = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
  const std::string redacted = "token [redacted: GitHub token]";
  struct Case {
    std::function<void()> copy;
    std::string type, preview, read_hash, item_hash;
  } cases[] = {
      {[&] { clip_->SetImage(png); }, "image", "[IMAGE]", base::Md5Hex(png), base::Md5Hex(png)},
      {[&] { clip_->SetText("plain text"); }, "text", "plain text", base::Md5Hex("plain text"),
       base::Md5Hex("plain text")},
      {[&] { clip_->SetText("token " + token); }, "text", redacted, base::Md5Hex("token " + token),
       base::Md5Hex(redacted)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.preview);
    c.copy();
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return taken.size() > i;
        },
        3s));
    ASSERT_TRUE(testing::WaitFor(
        [&] { return testing::ReadFileOrEmpty(status()).find(c.read_hash) != std::string::npos; },
        3s))
        << "the status file names the content as read";
    std::lock_guard lock(mu);
    ASSERT_EQ(taken.size(), i + 1);
    EXPECT_EQ(Type(taken[i].item), c.type);
    EXPECT_EQ(Preview(taken[i].item), c.preview);
    EXPECT_EQ(Hash(taken[i].item), c.item_hash);
    EXPECT_EQ(taken[i].status.find(c.read_hash), std::string::npos)
        << "the sink had the item before its hash was recorded";
  }
  EXPECT_EQ(m->Items().size(), 0u) << "nothing goes to the channel beside the sink";
}

TEST_F(MonitorTest, PasswordManagerSecretsAreSkippedAndReportedOnce) {
  auto m = Make(1);
  m->Start(tasks_);
  const std::string secret = "hunter2-correct-horse-battery-staple";
  clip_->SetText(secret, /*secret=*/true);
  Ticks(5);
  clip_->SetText("another-secret-value", true);
  Ticks(5);
  EXPECT_FALSE(Next(*m, 20ms).has_value());
  EXPECT_FALSE(base::PathExists(status()));
  EXPECT_EQ(log_.Count("[INFO] Skipped clipboard content marked as secret by a password manager"),
            2);
  EXPECT_EQ(log_.Text().find("hunter2"), std::string::npos);
  clip_->SetText("an ordinary text");
  ASSERT_TRUE(Next(*m).has_value());
}

TEST_F(MonitorTest, UnreachableClipboardWarnsAndYieldsNothing) {
  auto clip = std::make_unique<MemoryClipboard>();
  clip->FailInit(base::Error("no display here"));
  clip->SetText(std::string(200, 'z'));
  auto* raw = clip.get();
  auto m = NewMonitor(0, 0, kPoll, {}, 0, status(), std::move(clip));
  EXPECT_EQ(log_.Count("[WARN] "), 1);
  EXPECT_EQ(log_.Count("no display here"), 1);
  m->Start(tasks_);
  int target = raw->reads() + 3;
  ASSERT_TRUE(testing::WaitFor([&] { return raw->reads() >= target; }, 3s));
  EXPECT_FALSE(Next(*m, 20ms).has_value());
  // The display that was not there at start is connected to once it is.
  raw->Recover();
  auto item = Next(*m, 10s);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Preview(*item), std::string(200, 'z'));
  EXPECT_EQ(log_.Count("[INFO] Clipboard connected again"), 1);
}

TEST_F(MonitorTest, LostClipboardIsReportedOnceAndConnectedAgainWithGrowingDelays) {
  auto m = Make(1);
  m->Start(tasks_);
  clip_->SetText("before the loss");
  ASSERT_TRUE(Next(*m).has_value());
  const int before = clip_->inits();
  clip_->Lose(base::Error("the display went away"));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return log_.Count(
                   "[WARN] Clipboard connection lost, reconnecting: the display went away") == 1;
      },
      3s));
  // One attempt a second after the loss, the next two seconds later: no
  // tight loop against a display that is gone.
  ASSERT_TRUE(testing::WaitFor([&] { return clip_->inits() > before; }, 5s));
  const int first = clip_->inits();
  clip_->SetText("copied while the display was away");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(clip_->inits(), first);
  EXPECT_FALSE(Next(*m, 0ms).has_value());
  EXPECT_EQ(log_.Count("[WARN] "), 1) << "reported once";

  clip_->Recover();
  auto item = Next(*m, 10s);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Preview(*item), "copied while the display was away");
  EXPECT_EQ(log_.Count("[INFO] Clipboard connected again"), 1);
}

TEST_F(MonitorTest, ClipboardThatAnnouncesChangesIsReadOnlyAfterOneAndOncePerInterval) {
  auto clip = std::make_unique<MemoryClipboard>();
  clip->AnnounceChanges();
  clip->SetText("on the clipboard at start");
  auto* raw = clip.get();
  auto m = NewMonitor(1, 0, 300ms, {}, 0, status(), std::move(clip));
  auto start = Clock::now();
  m->Start(tasks_);
  auto item = Next(*m);
  ASSERT_TRUE(item.has_value());
  EXPECT_GE(Clock::now() - start, 300ms) << "first read one interval after the start";
  EXPECT_EQ(Preview(*item), "on the clipboard at start");

  // Nothing is read while nothing changes.
  int reads = raw->reads();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(raw->reads(), reads);

  // A burst within one interval: at most its first and its last are read.
  for (int i = 0; i < 5; ++i) {
    raw->SetText("copy " + std::to_string(i) + " of a burst");
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> got;
  while (auto next = Next(*m, 1s)) got.push_back(Preview(*next));
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.size(), 2u);
  EXPECT_EQ(got.back(), "copy 4 of a burst");
  EXPECT_LE(raw->reads() - reads, 2);
}

TEST_F(MonitorTest, NegativeIntervalPollsAtTheDefault) {
  auto clip = std::make_unique<MemoryClipboard>();
  clip->SetText(std::string(200, 'q'));
  auto m = NewMonitor(0, 0, -5ms, {}, 0, status(), std::move(clip));
  auto start = Clock::now();
  m->Start(tasks_);
  ASSERT_TRUE(Next(*m).has_value());
  EXPECT_GE(Clock::now() - start, 400ms) << "first read one default interval after the start";
}

// What each setting of the secret filter makes of a copied text that holds
// a token: the item, the status file's preview and the one log line.
TEST_F(MonitorTest, SecretsAreRedactedOrSkippedBeforeTheItemIsTaken) {
  const std::string token = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
  const std::string text = "deploy notes: use GITHUB_TOKEN=" + token + " for the release job";
  struct Case {
    secrets::Mode mode;
    std::optional<std::string> item;  // what reaches the channel
    const char* line;
  } cases[] = {
      {secrets::Mode::kRedact,
       "deploy notes: use GITHUB_TOKEN=[redacted: GitHub token] for the release job",
       "[INFO] Redacted secrets in a copied text before archiving it (GitHub token)"},
      {secrets::Mode::kSkip, std::nullopt,
       "[INFO] Skipped a copied text that holds secrets (GitHub token)"},
      {secrets::Mode::kOff, text, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(secrets::ModeName(c.mode)));
    base::TaskGroup tasks;
    std::filesystem::remove(status());
    auto m = Make(1);
    m->SetSecrets(c.mode);
    log_.Clear();
    clip_->SetText(text);
    m->Start(tasks);
    auto item = Next(*m, c.item ? 3s : 300ms);
    Ticks(3);
    m->Stop();
    ASSERT_EQ(item.has_value(), c.item.has_value());
    if (c.item) {
      EXPECT_EQ(Preview(*item), *c.item);
      EXPECT_EQ(Hash(*item), base::Md5Hex(*c.item));
    }
    if (c.line != nullptr) {
      EXPECT_EQ(log_.Count(c.line), 1) << log_.Text();
    }
    EXPECT_EQ(log_.Text().find(token), std::string::npos);
    if (c.mode != secrets::Mode::kOff) {
      EXPECT_EQ(testing::ReadFileOrEmpty(status()).find("ghp_"), std::string::npos);
    }
  }
}

// While paused the clipboard is not read at all; what was copied during
// the pause is not taken when it ends, what is copied after it is. Both
// pacings: read on a beat (X11) and on announced changes (Wayland).
TEST_F(MonitorTest, NothingIsReadWhilePausedNorTakenFromThePause) {
  for (bool announces : {false, true}) {
    SCOPED_TRACE(announces ? "changes" : "beat");
    base::TaskGroup tasks;
    std::filesystem::remove(status());  // the last run's item
    auto m = Make(1);
    if (announces) clip_->AnnounceChanges();
    std::atomic<bool> paused{true};
    m->SetPaused([&] { return paused.load(); });
    clip_->SetText("copied before the daemon ran, during the pause");
    m->Start(tasks);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clip_->reads(), 0);
    clip_->SetText("copied during the pause");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(clip_->reads(), 0);
    paused = false;
    ASSERT_TRUE(testing::WaitFor([&] { return clip_->reads() >= 1; }, 3s));
    if (!announces) Ticks(2);  // a clipboard that announces is read only on a change
    EXPECT_FALSE(Next(*m, 100ms).has_value());
    clip_->SetText("copied after the pause");
    auto item = Next(*m);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(Preview(*item), "copied after the pause");
    // A pause that begins later stops the reads again.
    paused = true;
    std::this_thread::sleep_for(100ms);
    int reads = clip_->reads();
    clip_->SetText("copied during the second pause");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clip_->reads(), reads);
    m->Stop();
  }
}

}  // namespace
}  // namespace darv::clipboard
