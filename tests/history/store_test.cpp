#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "history/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace darv::history {
namespace {

std::string Line(const std::string& id, const std::string& content,
                 const std::string& type = "text") {
  Entry e{id, content, type, *base::ParseRFC3339("2025-04-20T18:31:36.5+08:00"), "~/a/" + id};
  return EncodeEntry(e) + "\n";
}

std::vector<std::string> Ids(const std::vector<Entry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.ID);
  return ids;
}

size_t CountLines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.file("history.jsonl");
};

TEST_F(StoreTest, AppendWritesOneOwnerOnlyLineWithFreshIdAndTime) {
  Store store(path_);
  Entry e;
  e.Content = "hello \"world\"\n<b>";
  e.Type = "text";
  e.Timestamp = *base::ParseRFC3339("2001-01-01T00:00:00Z");
  e.NASPath = "~/darv_archive/2025/04/20/183136_hello.md";
  ASSERT_TRUE(store.Append(e));
  std::string text = dir_.Read("history.jsonl");
  ASSERT_EQ(CountLines(text), 1u);
  std::regex form(
      R"re(\{"id":"\d{14}_[0-9a-f]{8}","content":"hello \\"world\\"\\n\\u003cb\\u003e","type":"text","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)","nas_path":"~/darv_archive/2025/04/20/183136_hello.md"\}\n)re");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  struct stat st {};
  ::stat(path_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto got = store.Recent(1);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Content, e.Content);
  EXPECT_NE((*got)[0].Timestamp.unix_seconds(), e.Timestamp.unix_seconds());  // time of appending
  // A caller's id is kept; two ids of one second share their time part.
  ASSERT_TRUE(store.Append(Entry{"my-id", "x", "text", {}, ""}));
  ASSERT_TRUE(store.Append(Entry{}));
  got = store.Recent(10);
  EXPECT_EQ((*got)[1].ID, "my-id");
  EXPECT_EQ((*got)[0].ID.substr(0, 14), (*got)[2].ID.substr(0, 14));
  EXPECT_NE((*got)[0].ID, (*got)[2].ID);
}

TEST_F(StoreTest, RecentAndFindSkipUndecodableLines) {
  dir_.Write("history.jsonl", Line("20250420183136_aaaaaaaa", "first") + "\n" + "foreign text\n" +
                                  Line("20250420183136_bbbbbbbb", "second", "image") +
                                  "{\"id\":\"x\",\"timestamp\":\"yesterday\"}\n" +
                                  Line("20250420183137_cccccccc", "third") + "{\"id\":\"trunc");
  Store store(path_);
  auto recent = store.Recent(5);
  ASSERT_TRUE(recent);
  EXPECT_EQ(Ids(*recent),
            (std::vector<std::string>{"20250420183137_cccccccc", "20250420183136_bbbbbbbb",
                                      "20250420183136_aaaaaaaa"}));
  EXPECT_EQ((*recent)[0].Timestamp.offset, 8 * 3600);
  EXPECT_EQ(Ids(*store.Recent(2)).size(), 2u);
  EXPECT_TRUE(store.Recent(0)->empty());
  EXPECT_TRUE(store.Recent(-3)->empty());

  EXPECT_EQ((*store.Find("20250420183136"))->ID, "20250420183136_aaaaaaaa");
  EXPECT_EQ((*store.Find(""))->ID, "20250420183136_aaaaaaaa");
  EXPECT_EQ((*store.Find("20250420183136_bbbbbbbb"))->Type, "image");
  auto none = store.Find("2099");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StoreTest, MissingFileAndOverlongLines) {
  Store store(path_);
  auto recent = store.Recent(20);
  ASSERT_TRUE(recent);
  EXPECT_TRUE(recent->empty());
  EXPECT_FALSE(store.Find("x"));  // restore reports this as a missing entry

  dir_.Write("history.jsonl", Line("20250420183136_aaaaaaaa", "first") +
                                  std::string(3 * 1024 * 1024, 'x') + "\n" +
                                  Line("20250420183137_bbbbbbbb", "after"));
  auto failed = store.Recent(20);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("read history error: "))
      << failed.error().message();
  // Find stops at its first match, before the long line.
  EXPECT_TRUE(store.Find("20250420183136"));
  auto find_failed = store.Find("20250420183137");
  ASSERT_FALSE(find_failed);
  EXPECT_TRUE(find_failed.error().message().starts_with("find history error: "));
}

TEST_F(StoreTest, CompactionKeepsNewestEntriesInOrder) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += Line(fmt::format("id{}", i), fmt::format("c{}", i));
  dir_.Write("history.jsonl", text);
  testing::LogCapture log;
  Store store(path_);
  ASSERT_TRUE(store.Append(Entry{"id2000", "c2000", "text", {}, ""}));
  auto lines = log.Lines();
  std::string after = dir_.Read("history.jsonl");
  EXPECT_EQ(CountLines(after), 1000u);
  auto all = store.Recent(5000);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front().ID, "id2000");
  EXPECT_EQ(all->back().ID, "id1001");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO] History compacted: 1000 entries remaining"), std::string::npos);
  EXPECT_FALSE(base::PathExists(path_ + ".tmp"));
  struct stat st {};
  ::stat(path_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next compaction comes 1001 appends later, not at once.
  ASSERT_TRUE(store.Append(Entry{}));
  EXPECT_EQ(CountLines(dir_.Read("history.jsonl")), 1001u);
}

TEST_F(StoreTest, UndecodableLinesCountButCompactionWaitsForEnoughEntries) {
  // 1500 junk lines and 501 entries: over the threshold but too few entries
  // to compact, so nothing is rewritten and no valid entry is lost.
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "junk\n";
  for (int i = 0; i < 500; ++i) text += Line("id" + std::to_string(i), "c");
  dir_.Write("history.jsonl", text);
  Store store(path_);
  ASSERT_TRUE(store.Append(Entry{}));
  EXPECT_EQ(CountLines(dir_.Read("history.jsonl")), 2001u);
  EXPECT_EQ(store.Recent(5000)->size(), 501u);
}

TEST_F(StoreTest, CompactionFailureKeepsFileAndAppend) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += Line("id" + std::to_string(i), "c");
  dir_.Write("history.jsonl", text);
  // A directory where the temporary file must go makes compaction fail.
  ASSERT_EQ(::mkdir((path_ + ".tmp").c_str(), 0700), 0);
  testing::LogCapture log;
  Store store(path_);
  EXPECT_TRUE(store.Append(Entry{}));
  auto lines = log.Lines();
  EXPECT_EQ(CountLines(dir_.Read("history.jsonl")), 2001u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] History compaction failed: "), std::string::npos);
}

TEST_F(StoreTest, ConcurrentAppendsWriteWholeLines) {
  Store store(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(
            store.Append(Entry{"", std::string(1000, static_cast<char>('a' + t)), "text", {}, ""}));
        if (i % 10 == 0) {
          ASSERT_TRUE(store.Recent(5));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.Recent(1000)->size(), 400u);
  EXPECT_EQ(CountLines(dir_.Read("history.jsonl")), 400u);
}

}  // namespace
}  // namespace darv::history
