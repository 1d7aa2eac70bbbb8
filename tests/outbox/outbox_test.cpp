#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "outbox/outbox.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace darv::outbox {
namespace {

namespace fs = std::filesystem;

base::Time At(int64_t seconds) { return base::Time{seconds * 1'000'000'000, 3600}; }

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutboxTest, ItemsRoundTripExactlyInCaptureOrder) {
  testing::TempDir dir;
  Outbox box(dir.file("outbox"), 0);
  std::string binary("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);
  ASSERT_TRUE(box.Put({Kind::kImage, Source::kClipboard, At(300), binary}));
  ASSERT_TRUE(box.Put({Kind::kText, Source::kRelay, At(100), "invalid \xff utf-8 stays as it is"}));
  ASSERT_TRUE(box.Put({Kind::kText, Source::kClipboard, At(200), ""}));
  auto files = box.List();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(Count(dir.file("outbox")), 3u);
  auto first = box.Load(files[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, Source::kRelay);
  EXPECT_EQ(first->kind, Kind::kText);
  EXPECT_EQ(first->content, "invalid \xff utf-8 stays as it is");
  EXPECT_EQ(first->timestamp, At(100));
  EXPECT_EQ(box.Load(files[1])->content, "");
  EXPECT_EQ(box.Load(files[2])->content, binary);

  struct stat st {};
  ::stat(dir.file("outbox").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat(files[0].c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto waiting = box.ClaimWaiting();
  ASSERT_EQ(waiting.size(), 3u);
  waiting[0].Done();
  EXPECT_EQ(box.Count(), 2u);
}

// A done record's file is written over by the next record rather than
// freed; nothing ever lists, counts or claims it.
TEST(OutboxTest, ADoneRecordsFileServesTheNextOne) {
  testing::TempDir dir;
  Outbox box(dir.file("outbox"), 0);
  const std::string image(5000, 'i');
  auto a = box.Put({Kind::kImage, Source::kClipboard, At(1), image});
  auto b = box.Put({Kind::kText, Source::kClipboard, At(2), "b"});
  ASSERT_TRUE(a && b);
  struct stat st {};
  ::stat(a->path().c_str(), &st);
  const ino_t a_file = st.st_ino;
  a->Done();
  b->Done();  // a spare is there already: this one goes
  EXPECT_EQ(box.Count(), 0u);
  EXPECT_TRUE(box.ClaimWaiting().empty());
  EXPECT_EQ(Count(dir.file("outbox")), 0u);
  EXPECT_EQ(NamesIn(dir.file("outbox")), std::vector<std::string>{".spare"});

  auto c = box.Put({Kind::kText, Source::kRelay, At(3), "a short text"});
  ASSERT_TRUE(c);
  ::stat(c->path().c_str(), &st);
  EXPECT_EQ(st.st_ino, a_file);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto item = box.Load(c->path());
  ASSERT_TRUE(item) << "the image's bytes past the text are cut";
  EXPECT_EQ(item->content, "a short text");
  EXPECT_EQ(item->source, Source::kRelay);
  EXPECT_EQ(NamesIn(dir.file("outbox")).size(), 1u);
}

TEST(OutboxTest, ARecordHasOneOwnerAtATime) {
  testing::TempDir dir;
  Outbox box(dir.file("outbox"), 0);
  auto live = box.Put({Kind::kText, Source::kClipboard, At(1), "archived by its writer"});
  ASSERT_TRUE(live);
  ASSERT_TRUE(box.Put({Kind::kText, Source::kClipboard, At(2), "let go by its writer"}));
  EXPECT_EQ(box.Count(), 2u);

  // The drain gets only what nobody holds, and only once while it holds it.
  auto drained = box.ClaimWaiting();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(box.Load(drained[0].path())->content, "let go by its writer");
  EXPECT_TRUE(box.ClaimWaiting().empty());
  Claim moved = std::move(drained[0]);
  drained.clear();
  EXPECT_TRUE(box.ClaimWaiting().empty()) << "a moved claim still holds";

  // A record rewritten in place keeps its name and its owner.
  ASSERT_TRUE(live->Replace({Kind::kText, Source::kClipboard, At(1), "with its title"}));
  EXPECT_EQ(box.Load(live->path())->content, "with its title");
  EXPECT_EQ(box.Count(), 2u);
  EXPECT_TRUE(box.ClaimWaiting().empty());

  live->Done();
  EXPECT_EQ(box.Count(), 1u);
  EXPECT_TRUE(box.ClaimWaiting().empty());
  { Claim gone = std::move(moved); }  // let go without Done: the record stays
  auto again = box.ClaimWaiting();
  ASSERT_EQ(again.size(), 1u);
  again[0].Done();
  EXPECT_EQ(box.Count(), 0u);
}

// The host as the drain and the writers see it: counts each content archived.
class FakeArchive {
 public:
  void Archive(const std::string& content) {
    std::lock_guard lock(mu_);
    ++archived_[content];
  }
  std::map<std::string, int> archived() const {
    std::lock_guard lock(mu_);
    return archived_;
  }

 private:
  mutable std::mutex mu_;  // guards archived_
  std::map<std::string, int> archived_;
};

// Writers archive their own items while the drain passes again and again;
// every third item fails for good and is left to the drain.
TEST(OutboxTest, WritersAndTheDrainArchiveEveryRecordOnce) {
  testing::TempDir dir;
  Outbox box(dir.file("outbox"), 0);
  FakeArchive host;
  constexpr int kWriters = 4, kItems = 60;
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kItems; ++i) {
        Item item{Kind::kText, Source::kClipboard, At(i), fmt::format("item {} of {}", i, w)};
        auto claim = box.Put(item);
        EXPECT_TRUE(claim) << claim.error().message();
        if (!claim || i % 3 == 0) continue;
        std::this_thread::yield();
        host.Archive(item.content);
        claim->Done();
      }
      --writing;
    });
  }
  threads.emplace_back([&] {
    for (;;) {
      const bool last = writing == 0;  // a pass after the last write sees every record
      for (Claim& c : box.ClaimWaiting()) {
        auto item = box.Load(c.path());
        ASSERT_TRUE(item) << c.path();
        host.Archive(item->content);
        c.Done();
      }
      if (last) return;
    }
  });
  for (auto& t : threads) t.join();

  auto archived = host.archived();
  EXPECT_EQ(archived.size(), static_cast<size_t>(kWriters * kItems));
  for (const auto& [content, times] : archived) EXPECT_EQ(times, 1) << content;
  EXPECT_EQ(box.Count(), 0u);
}

TEST(OutboxTest, FilesNameKindAndSourceAsText) {
  // Files queued by an earlier run must keep decoding.
  auto item =
      Decode(R"({"version":1,"type":"image","source":"relay","timestamp":"2025-01-01T00:00:00Z",)"
             R"("md5":"d41d8cd98f00b204e9800998ecf8427e","content_base64":""})");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->kind, Kind::kImage);
  EXPECT_EQ(item->source, Source::kRelay);
  std::string text = Encode({Kind::kText, Source::kClipboard, At(1), "x"});
  EXPECT_NE(text.find(R"("type":"text","source":"clipboard")"), std::string::npos) << text;
}

TEST(OutboxTest, UndecodableFilesAreMovedAsideNeverDeleted) {
  testing::TempDir dir;
  Outbox box(dir.file("outbox"), 0);
  ASSERT_TRUE(box.Put({Kind::kText, Source::kClipboard, At(1), "good"}));
  std::string good = box.List()[0];
  std::string tampered = base::ReadWholeFile(good).value();
  std::string cut = tampered.substr(0, tampered.size() - 1);  // shorter than its size says
  tampered.replace(tampered.rfind("good"), 4, "bad!");        // content no longer matches its MD5
  // A record of the earlier version, which held its content in base64.
  const std::string old_name = "00000000000000000002_old.json";
  dir.Write("outbox/" + old_name,
            R"({"version":1,"type":"text","source":"clipboard","timestamp":"2025-01-01T00:00:00Z",)"
            R"("md5":"149603e6c03516362a8da23f624db945","content_base64":"b2xk"})"
            "\n");
  struct Case {
    std::string name, text;
  } cases[] = {
      {"0_empty.json", ""},
      {"1_notjson.json", "garbage"},
      {"2_array.json", "[1]"},
      {"3_version.json", R"({"version":2})"},
      {"4_type.json",
       R"({"version":1,"type":"video","source":"clipboard","timestamp":"2025-01-01T00:00:00Z","md5":"","content_base64":""})"},
      {"5_base64.json",
       R"({"version":1,"type":"text","source":"clipboard","timestamp":"2025-01-01T00:00:00Z","md5":"","content_base64":"***"})"},
      {"6_tampered.item", tampered},
      {"7_cut.item", cut},
      {"8_oldtampered.json",
       R"({"version":1,"type":"text","source":"clipboard","timestamp":"2025-01-01T00:00:00Z",)"
       R"("md5":"d41d8cd98f00b204e9800998ecf8427e","content_base64":"b2xk"})"},
  };
  for (const auto& c : cases) dir.Write("outbox/" + c.name, c.text);
  testing::LogCapture log;
  int loaded = 0;
  for (const auto& f : box.List()) loaded += box.Load(f).has_value();
  auto lines = log.Lines();
  EXPECT_EQ(loaded, 2);
  EXPECT_EQ(lines.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::exists(dir.file("outbox/bad/" + c.name))) << c.name;
    EXPECT_EQ(dir.Read("outbox/bad/" + c.name), c.text);
  }
  EXPECT_EQ(box.List(), (std::vector<std::string>{dir.file("outbox/" + old_name), good}));
  auto old = box.Load(dir.file("outbox/" + old_name));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->content, "old");
}

TEST(OutboxTest, BoundRefusesNewItemsButKeepsQueuedOnes) {
  testing::TempDir dir;
  Outbox box(dir.file("outbox"), 4096);
  ASSERT_TRUE(box.Put({Kind::kText, Source::kClipboard, At(1), std::string(2500, 'a')}));
  auto full = box.Put({Kind::kText, Source::kClipboard, At(2), std::string(2500, 'b')});
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("outbox is full"), std::string::npos);
  EXPECT_EQ(box.Count(), 1u);
  ASSERT_TRUE(box.Put({Kind::kText, Source::kClipboard, At(3), "small"}));
  EXPECT_EQ(box.Count(), 2u);
}

}  // namespace
}  // namespace darv::outbox
