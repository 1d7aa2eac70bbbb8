#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/time.h"
#include "base/utf8.h"
#include "history/store.h"
#include "support/log_capture.h"
#include "support/process.h"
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

// The longest line of a file, without its line end.
size_t LongestLine(const std::string& text) {
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    longest = std::max(longest, nl - start);
    start = nl + 1;
  }
  return longest;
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

// Items drained from the outbox in one go are appended within one second:
// each still gets an id of its own as the history command shows it (the
// part before "_"), which restore takes.
TEST_F(StoreTest, NewIdsStayUniqueWithinOneSecondAndWhenTheClockGoesBack) {
  Store store(path_);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(store.Append({"", "item " + std::to_string(i), "text"}));
  const std::regex form("\\d{14}(-\\d+)?_[0-9a-f]{8}");
  std::vector<std::string> shown;
  auto recent = store.Recent(10);
  ASSERT_TRUE(recent);
  for (const auto& e : *recent) {
    EXPECT_TRUE(std::regex_match(e.ID, form)) << e.ID;
    shown.emplace_back(ShortID(e.ID));
    auto matching = store.Matching(shown.back());
    ASSERT_TRUE(matching);
    ASSERT_EQ(matching->size(), 1u) << shown.back();
    EXPECT_EQ(matching->front().ID, e.ID);
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end())
      << ::testing::PrintToString(shown);

  // A file written by an earlier run in this second, and by a clock that
  // was ahead: a new store finds what its ids must not repeat.
  const std::string now = base::Time::Now().Format("%Y%m%d%H%M%S");
  for (const std::string later : {"", "20991231235959_ffffffff"}) {
    SCOPED_TRACE(later);
    dir_.Write("history.jsonl", Line(now + "_aaaaaaaa", "a") + Line(now + "-2_bbbbbbbb", "b") +
                                    (later.empty() ? "" : Line(later, "ahead")));
    Store fresh(path_);
    ASSERT_TRUE(fresh.Append({"", "new", "text"}));
    const std::string id = fresh.Recent(1)->front().ID;
    if (id.starts_with(now)) {
      EXPECT_EQ(ShortID(id), now + "-3");
    } else {
      EXPECT_EQ(ShortID(id).size(), 14u) << id;  // the next second had begun
    }
  }
}

TEST_F(StoreTest, MatchingPrefersWholeThenShortIdsThenPrefixes) {
  dir_.Write("history.jsonl", Line("20250420183136_aaaaaaaa", "first") +
                                  Line("20250420183136-2_bbbbbbbb", "second") +
                                  // As histories written before held them.
                                  Line("20250420183136_cccccccc", "third") + "foreign\n" +
                                  Line("custom-id", "fourth"));
  Store store(path_);
  struct Case {
    std::string id;
    std::vector<std::string> found;
  } cases[] = {
      {"20250420183136_aaaaaaaa", {"20250420183136_aaaaaaaa"}},
      {"20250420183136-2", {"20250420183136-2_bbbbbbbb"}},
      {"20250420183136", {"20250420183136_aaaaaaaa", "20250420183136_cccccccc"}},
      {"2025042018313",
       {"20250420183136_aaaaaaaa", "20250420183136-2_bbbbbbbb", "20250420183136_cccccccc"}},
      {"20250420183136_c", {"20250420183136_cccccccc"}},
      {"custom", {"custom-id"}},
      {"2099", {}},
  };
  for (const auto& c : cases) {
    auto found = store.Matching(c.id);
    ASSERT_TRUE(found) << c.id;
    EXPECT_EQ(Ids(*found), c.found) << c.id;
  }
  EXPECT_EQ(ShortID("20250420183136_aaaaaaaa"), "20250420183136");
  EXPECT_EQ(ShortID("20250420183136-12_aaaaaaaa"), "20250420183136-12");
  EXPECT_EQ(ShortID("custom-identifier-x"), "custom-identif");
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
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"history.jsonl"});  // no temporary left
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
  // A history file whose name leaves no room for the longer name of its
  // temporary file beside it makes compaction fail.
  const std::string name(245, 'h');
  dir_.Write(name, text);
  testing::LogCapture log;
  Store store(dir_.file(name));
  EXPECT_TRUE(store.Append(Entry{}));
  auto lines = log.Lines();
  EXPECT_EQ(CountLines(dir_.Read(name)), 2001u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] History compaction failed: "), std::string::npos);
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{name});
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

// The text that made the whole history unreadable: 400,000 bytes of "<",
// each written as the six bytes of its escape.
TEST_F(StoreTest, LongContentIsCutSoEveryReaderTakesTheLine) {
  Store store(path_);
  const std::string text(400000, '<');
  ASSERT_TRUE(store.Append(Entry{"", text, "text", {}, "~/darv_archive/2025/04/20/lt.md"}));
  ASSERT_TRUE(store.Append(Entry{"", "after", "text", {}, ""}));
  std::string file = dir_.Read("history.jsonl");
  EXPECT_EQ(CountLines(file), 2u);
  EXPECT_LT(LongestLine(file), kMaxLineBytes);

  auto recent = store.Recent(20);
  ASSERT_TRUE(recent) << recent.error().message();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].Content, "after");
  const Entry& cut = (*recent)[1];
  auto found = store.Find(cut.ID);
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->Content == cut.Content);
  EXPECT_EQ(cut.NASPath, "~/darv_archive/2025/04/20/lt.md");
  auto note = FindCut(cut.Content);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->total, text.size());
  EXPECT_GT(note->kept, 300000u / 6);  // the line is filled, not emptied
  EXPECT_TRUE(cut.Content.substr(0, note->kept) == std::string(note->kept, '<'));
  EXPECT_EQ(
      cut.Content.substr(note->kept),
      fmt::format("\n\n[cut: {} of 400000 bytes; the full text is in the archive]", note->kept));
}

// The writer's limit is the readers' one, line end included: a line that
// just fits is written whole, one that would not is cut at a character
// boundary, and both are read back.
TEST_F(StoreTest, LinesFitTheReadersLimitExactly) {
  Entry base{"20250420183136_aaaaaaaa", "", "text",
             *base::ParseRFC3339("2025-04-20T18:31:36.5+08:00"), "~/a.md"};
  const size_t fixed = EncodeEntry(base).size();  // all but the content's characters
  const size_t room = kMaxLineBytes - 1 - fixed;  // content bytes of a line that just fits
  auto times = [](const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string name;
    std::string content;
    size_t escaped_unit;  // the most bytes one character takes inside the JSON string
  } cases[] = {
      {"plain, just fits", std::string(room, 'a'), 1},
      {"plain, one byte over", std::string(room + 1, 'a'), 1},
      {"html characters", std::string(room / 6 + 1, '<'), 6},
      {"three-byte characters", times("字", room / 3 + 1), 3},
      {"invalid bytes, fit as U+FFFD", std::string(room / 6 + 1, '\xff'), 6},
      {"invalid bytes", std::string(room / 3 + 1, '\xff'), 3},
      {"mixed", times("a<字\xff\n", room / 17 + 1), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = base;
    e.Content = c.content;
    auto line = EncodeLine(e);
    ASSERT_TRUE(line);
    ASSERT_LE(line->size(), kMaxLineBytes);
    EXPECT_EQ(line->back(), '\n');
    auto back = DecodeEntry(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(back);
    auto note = FindCut(back->Content);
    // (Contents are compared with EXPECT_TRUE: a failure must not print megabytes.)
    Entry clean = base;
    clean.Content = base::SanitizeUTF8(c.content);
    if (c.content.size() == room) {
      EXPECT_EQ(line->size(), kMaxLineBytes);
      EXPECT_FALSE(note);
      EXPECT_TRUE(back->Content == c.content);
    } else if (EncodeEntry(clean).size() < kMaxLineBytes) {
      EXPECT_FALSE(note);
      EXPECT_TRUE(back->Content == clean.Content);
    } else {
      ASSERT_TRUE(note);
      // Counted in the bytes that readers see (U+FFFD for an invalid byte):
      // whole characters, and the room used but for less than one of them
      // (and the note's number, which may be shorter than it was measured).
      EXPECT_EQ(note->total, clean.Content.size());
      size_t at = 0;
      while (at < note->kept) at += static_cast<size_t>(base::DecodeRune(clean.Content, at).width);
      EXPECT_EQ(at, note->kept);
      EXPECT_TRUE(back->Content.substr(0, note->kept) == clean.Content.substr(0, note->kept));
      EXPECT_GT(line->size() + c.escaped_unit + 8, kMaxLineBytes);
    }
    dir_.Write("history.jsonl", *line);
    Store store(path_);
    auto recent = store.Recent(1);
    ASSERT_TRUE(recent) << recent.error().message();
    ASSERT_EQ(recent->size(), 1u);
    EXPECT_TRUE((*recent)[0].Content == back->Content);
    auto found = store.Find("");  // the other reader
    ASSERT_TRUE(found && *found);
  }
  // Readers keep refusing a foreign line one byte past the limit.
  Entry over = base;
  over.Content = std::string(room + 1, 'a');
  dir_.Write("history.jsonl", EncodeEntry(over) + "\n");
  EXPECT_FALSE(Store(path_).Recent(1));
  EXPECT_FALSE(Store(path_).Find(""));
}

TEST(FindCutTest, OnlyTheStoresOwnNoteCounts) {
  const std::string note = "\n\n[cut: 3 of 10 bytes; the full text is in the archive]";
  struct Case {
    std::string content;
    bool cut;
  } cases[] = {
      {"abc" + note, true},
      {"ab" + note, false},         // the note misstates its place
      {"abc" + note + " ", false},  // text after it
      {"abc\n\n[cut: 3 of 3 bytes; the full text is in the archive]", false},  // nothing cut
      {"abc\n\n[cut: 3 of x bytes; the full text is in the archive]", false},
      {"abc\n\n[cut: +3 of 10 bytes; the full text is in the archive]", false},
      {"a text about [cut: 3 of 10 bytes; the full text is in the archive]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FindCut(c.content).has_value(), c.cut) << c.content;
  EXPECT_EQ(FindCut("abc" + note)->kept, 3u);
  EXPECT_EQ(FindCut("abc" + note)->total, 10u);
}

// A full disk or a file size limit cuts a write short: the file goes back
// to its old size, and a line someone else left unfinished is ended before
// the next entry, so that no entry is glued onto a fragment.
TEST_F(StoreTest, FailedWritesLeaveNoFragmentBehind) {
  {
    Store store(path_);
    ASSERT_TRUE(store.Append(Entry{"first", "one", "text", {}, ""}));
  }
  const std::string before = dir_.Read("history.jsonl");
  auto child = testing::RunWithFileSizeLimit(static_cast<off_t>(before.size() + 100), [&] {
    Store store(path_);
    auto st = store.Append(Entry{"", std::string(1000, 'x'), "text", {}, ""});
    if (st) return 1;
    return st.error().message() == "write " + path_ + ": file too large" ? 0 : 2;
  });
  ASSERT_EQ(child, 0);
  EXPECT_EQ(dir_.Read("history.jsonl"), before);

  Store store(path_);
  ASSERT_TRUE(store.Append(Entry{"second", "two", "text", {}, ""}));
  // A fragment from elsewhere (a copy cut short, a crash) at the end.
  dir_.Write("history.jsonl", dir_.Read("history.jsonl") + R"({"id":"fragment","cont)");
  ASSERT_TRUE(store.Append(Entry{"third", "three", "text", {}, ""}));
  auto recent = store.Recent(10);
  ASSERT_TRUE(recent);
  EXPECT_EQ(Ids(*recent), (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_TRUE(*store.Find("third"));
  EXPECT_TRUE(dir_.Read("history.jsonl").ends_with("\"nas_path\":\"\"}\n"));
}

// Compaction writes foreign lines the writer's way, which may make them
// longer: they are cut like new ones instead of making the file unreadable.
TEST_F(StoreTest, CompactionKeepsEveryLineReadable) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    if (i == 1500) {
      // Valid JSON with a raw "<": 1.5 MB here, 9 MB once escaped.
      text += R"({"id":"foreign","content":")" + std::string(1500000, '<') +
              R"(","type":"text","timestamp":"2025-04-20T18:31:36+08:00","nas_path":"~/f.md"})" +
              "\n";
    } else {
      text += Line(fmt::format("id{}", i), "c");
    }
  }
  dir_.Write("history.jsonl", text);
  Store store(path_);
  {
    testing::LogCapture quiet;
    ASSERT_TRUE(store.Append(Entry{}));
  }
  std::string after = dir_.Read("history.jsonl");
  EXPECT_EQ(CountLines(after), 1000u);
  EXPECT_LT(LongestLine(after), kMaxLineBytes);
  auto all = store.Recent(5000);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1000u);
  auto foreign = store.Find("foreign");
  ASSERT_TRUE(foreign && *foreign);
  auto note = FindCut((*foreign)->Content);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->total, 1500000u);
}

TEST(RemoveEntriesTest, DropsMatchingEntriesAndKeepsEveryOtherLineAsItWas) {
  testing::TempDir dir;
  const std::string path = dir.file("history.jsonl");
  Store store(path, 1000);
  for (const char* c : {"keep one", "drop me", "keep two", "drop me"}) {
    Entry e;
    e.Content = c;
    e.Type = "text";
    e.NASPath = std::string("/a/") + c;
    ASSERT_TRUE(store.Append(e));
  }
  // A line that does not decode stays as it is.
  std::string data = testing::ReadFileOrEmpty(path) + "not json\n";
  dir.Write("history.jsonl", data);
  auto n = RemoveEntries(path, [](const Entry& e) { return e.Content == "drop me"; });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  std::string after = testing::ReadFileOrEmpty(path);
  EXPECT_EQ(after.find("drop me"), std::string::npos);
  EXPECT_NE(after.find("keep one"), std::string::npos);
  EXPECT_TRUE(after.ends_with("not json\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto none = RemoveEntries(path, [](const Entry&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(testing::ReadFileOrEmpty(path), after);
  auto missing = RemoveEntries(dir.file("none.jsonl"), [](const Entry&) { return true; });
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

}  // namespace
}  // namespace darv::history
