#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "outbox/outbox.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace darv::outbox {
namespace {

namespace fs = std::filesystem;

base::Time At(int64_t seconds) { return base::Time{seconds * 1'000'000'000, 3600}; }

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
  box.Remove(files[0]);
  EXPECT_EQ(box.Count(), 2u);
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
  tampered.replace(tampered.find("Z29vZA=="), 8, "YmFkIQ==");  // content no longer matches its MD5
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
      {"6_tampered.json", tampered},
  };
  for (const auto& c : cases) dir.Write("outbox/" + c.name, c.text);
  testing::LogCapture log;
  int loaded = 0;
  for (const auto& f : box.List()) loaded += box.Load(f).has_value();
  auto lines = log.Lines();
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(lines.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::exists(dir.file("outbox/bad/" + c.name))) << c.name;
    EXPECT_EQ(dir.Read("outbox/bad/" + c.name), c.text);
  }
  EXPECT_EQ(box.List(), std::vector<std::string>{good});
}

TEST(OutboxTest, BoundRefusesNewItemsButKeepsQueuedOnes) {
  testing::TempDir dir;
  Outbox box(dir.file("outbox"), 4096);
  ASSERT_TRUE(box.Put({Kind::kText, Source::kClipboard, At(1), std::string(1500, 'a')}));
  auto full = box.Put({Kind::kText, Source::kClipboard, At(2), std::string(1500, 'b')});
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("outbox is full"), std::string::npos);
  EXPECT_EQ(box.Count(), 1u);
  ASSERT_TRUE(box.Put({Kind::kText, Source::kClipboard, At(3), "small"}));
  EXPECT_EQ(box.Count(), 2u);
}

}  // namespace
}  // namespace darv::outbox
