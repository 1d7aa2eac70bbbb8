// The search index: reading search words and archived files, and searching a
// real SQLite index in a temporary folder.
#include "index/index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "index/internal.h"
#include "support/temp_dir.h"

namespace darv::index {
namespace {

using testing::TempDir;

std::string Show(const std::vector<Term>& terms) {
  std::string out;
  for (const Term& t : terms) out += (t.Exclude ? "-[" : "[") + t.Text + "]";
  return out;
}

TEST(QueryWords, EveryCharacterIsTakenLiterally) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello world", "[hello][world]"},
      {"  \"a phrase\"   -b -\"not this\" ", "[a phrase]-[b]-[not this]"},
      {"a - b", "[a][-][b]"},
      {"\"unclosed phrase", "[unclosed phrase]"},
      {"\"\" \" \" -\"\"", ""},
      {"中文　\"两 个\"", "[中文][两 个]"},  // an ideographic space separates too
      // FTS5 syntax is not syntax here.
      {"a OR b NEAR(c d) e* ^f body:g", "[a][OR][b][NEAR(c][d)][e*][^f][body:g]"},
      {"say\"what\" x", "[say\"what\"][x]"},
      {"--x", "-[-x]"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(Show(ParseQuery(q)), want) << q;
}

TEST(QueryWords, Dates) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2025", "2025"},
      {"2025-04", "202504"},
      {"2025/04/20", "20250420"},
      {"2025-04-20 18", "2025042018"},
      {"2025-04-20T18:31:36", "20250420183136"},
      {"2025-13", std::nullopt},
      {"2025-04-32", std::nullopt},
      {"2025-4-1", std::nullopt},
      {"2025-04-20 24:00", std::nullopt},
      {"2025-04-20 18:31:36 ", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(ParseDate(s), want) << s;
  // --until names a whole period.
  auto [lo, hi] = KeyRange("202504", "2025");
  EXPECT_EQ(lo, TimeKey("2025-04-00 00:00:00"));
  EXPECT_GT(hi, TimeKey("2025-12-31 23:59:59"));
  EXPECT_LT(hi, TimeKey("2026-01-01 00:00:00"));
}

TEST(QueryWords, MatchingFoldsCaseBeyondAscii) {
  struct Case {
    std::string word, text;
    std::optional<std::pair<size_t, size_t>> want;
  } cases[] = {
      {"abc", "xxABCx", {{2, 5}}},       {"ABC", "xxabc", {{2, 5}}}, {"é", "ÉCOLE", {{0, 2}}},
      {"École", "une école", {{4, 10}}}, {"жук", "ЖУК", {{0, 6}}},   {"ΣΟΦΙΑ", "σοφια", {{0, 10}}},
      {"中文", "我爱中文", {{6, 12}}},   {"a中", "xA中", {{1, 5}}},  {"ab", "a b", std::nullopt},
      {"中", "申", std::nullopt},        {"x", "", std::nullopt},    {"ԱԲԳ", "xաբգ", {{1, 7}}},
      {"ႠႡႢ", "ⴀⴁⴂ", {{0, 9}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Matcher(c.word).Find(c.text), c.want) << c.word;
  EXPECT_EQ(Matcher("aa").Find("aaaa", 1), std::make_pair(size_t{1}, size_t{3}));
  // Long texts are folded a few KiB at a time: a match across the seam of
  // two such pieces, or in the last bytes, is found all the same.
  for (size_t at :
       {size_t{4090}, size_t{4093}, size_t{4094}, size_t{4095}, size_t{8188}, size_t{9997}}) {
    std::string text(10000, 'x');
    text.replace(at, 3, "GoB");
    EXPECT_EQ(Matcher("gob").Find(text), std::make_pair(at, at + 3)) << at;
    EXPECT_EQ(Matcher("gob").Find(text, at + 1), std::nullopt) << at;
  }
}

// Words that the old matching compared position by position (longer than
// a few KiB, or with capitals beyond ASCII) are found in folded windows of
// the text: wherever the match stands, across the seams of the windows,
// and with near misses all along the text before it (the texts that made
// the old loop slow; how fast is for bench/).
TEST(QueryWords, LongWordsAndNonAsciiCapitalsAcrossWindowSeams) {
  struct Case {
    std::string unit;       // one character of the text
    std::string word_unit;  // the same character as the word spells it
  } cases[] = {{"a", "A"}, {"é", "É"}, {"ж", "Ж"}, {"字", "字"}};
  for (const auto& c : cases) {
    for (size_t len : {size_t{3}, size_t{300}, size_t{512}}) {
      std::string word;
      for (size_t i = 0; i + 1 < len; ++i) word += c.word_unit;
      word += "Z";
      const Matcher m(word);
      for (size_t at :
           {size_t{0}, size_t{1000}, size_t{1023}, size_t{4000}, size_t{70000}, size_t{131000}}) {
        // The text: the word's first characters again and again (a near
        // miss at every position), then the word, then more.
        std::string text;
        for (size_t i = 0; i < at; ++i) text += c.unit;
        const size_t begin = text.size();
        for (size_t i = 0; i + 1 < len; ++i) text += c.unit;
        text += "z";
        const size_t end = text.size();
        text += std::string(100, 'x');
        SCOPED_TRACE(c.unit + " " + std::to_string(len) + " at " + std::to_string(at));
        EXPECT_EQ(m.Find(text), std::make_pair(begin, end));
        EXPECT_EQ(m.Find(text, begin + 1), std::nullopt);
        EXPECT_EQ(m.Find(text.substr(0, end - 1)), std::nullopt);
      }
    }
  }
}

TEST(QueryWords, WordsTooLongOrTooManyAreRefused) {
  auto words = [](size_t n, size_t bytes) {
    std::vector<Term> t;
    for (size_t i = 0; i < n; ++i) t.push_back({std::string(bytes, 'w')});
    return t;
  };
  EXPECT_EQ(QueryProblem(words(kMaxWords, kMaxWordBytes)), std::nullopt);
  EXPECT_EQ(QueryProblem(words(kMaxWords + 1, 2)), "more than 32 search words");
  EXPECT_EQ(QueryProblem(words(1, kMaxWordBytes + 1)), "a search word is longer than 512 bytes");
  // The words a thousand-word query makes: refused before SQLite sees them.
  std::string q;
  for (int i = 0; i < 1000; ++i) q += "ab ";
  EXPECT_TRUE(QueryProblem(ParseQuery(q)).has_value());
}

TEST(QueryWords, SnippetMarksEveryMatchOnOneLine) {
  std::vector<Matcher> words{Matcher("fox"), Matcher("dog")};
  auto s = MakeSnippet("The quick\nbrown FOX\tjumps over\r\nthe lazy dog.", words, 80);
  EXPECT_EQ(s, (std::vector<std::string>{"The quick brown ", "FOX", " jumps over the lazy ", "dog",
                                         "."}));
  // A long text: cut around the first match, the cuts marked.
  std::string text = std::string(300, 'a') + " needle " + std::string(300, 'b');
  s = MakeSnippet(text, {Matcher("needle")}, 30);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], "…" + std::string(9, 'a') + " ");  // ten characters before it
  EXPECT_EQ(s[1], "needle");
  EXPECT_EQ(s[2], " " + std::string(13, 'b') + "…");
  // No match (a name-only hit): the beginning.
  EXPECT_EQ(MakeSnippet("  just text", {}, 80), (std::vector<std::string>{"just text"}));
  // A match at the start leaves an empty first piece.
  EXPECT_EQ(MakeSnippet("中文内容", {Matcher("中文")}, 80),
            (std::vector<std::string>{"", "中文", "内容"}));
}

TEST(ArchivedFiles, FrontMatterTimeAndType) {
  const std::string darv_file =
      "---\nsync_time: 2025-04-20 18:31:36\nsource: clipboard\ncontent_hash: "
      "0123456789abcdef0123456789abcdef\n---\n\n  text\n---\nwith a rule\n";
  Entry e = FromFile("2025/04/20/183136_text.md", 120, "1745145096.5", darv_file);
  EXPECT_EQ(e.Type, "text");
  EXPECT_EQ(e.Time, "2025-04-20 18:31:36");
  EXPECT_EQ(e.Source, "clipboard");
  EXPECT_EQ(e.Hash, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(e.Body, "  text\n---\nwith a rule\n");  // exactly as copied
  EXPECT_EQ(e.Size, 120);
  EXPECT_EQ(e.MTime, "1745145096.5");

  struct Case {
    std::string file, body;
  } bodies[] = {
      {"no front matter", "no front matter"},
      {"---\r\ntitle: x\r\n---\r\n\r\nbody", "body"},
      {"---\ntitle: x\n---\nbody", "body"},
      {"---\nnever closed\nbody", "---\nnever closed\nbody"},
      {"--- not a block\n---\n", "--- not a block\n---\n"},
      {"---\n---\n", ""},
  };
  for (const auto& c : bodies) EXPECT_EQ(StripFrontMatter(c.file), c.body) << c.file;

  // Times: the file name of a date folder, else the modification time.
  struct TimeCase {
    std::string path, mtime, type, time;
  } times[] = {
      {"2024/01/02/030405_abcdef01_image.png", "1", "image", "2024-01-02 03:04:05"},
      {"2024/01/02/030405.JPG", "1", "image", "2024-01-02 03:04:05"},
      {"notes/from laptop.md", "0.25", "text", base::Time::Local(0).Format("%Y-%m-%d %H:%M:%S")},
      {"2024/13/02/030405_x.md", "0", "text", base::Time::Local(0).Format("%Y-%m-%d %H:%M:%S")},
      {"2024/01/02/paper.pdf", "junk", "file", "0000-00-00 00:00:00"},
  };
  for (const auto& c : times) {
    Entry t = FromFile(c.path, 1, c.mtime, "");
    EXPECT_EQ(t.Type, c.type) << c.path;
    EXPECT_EQ(t.Time, c.time) << c.path;
    EXPECT_EQ(t.Body, "") << c.path;
  }
  // Invalid UTF-8 is stored as U+FFFD, a NUL as a space.
  EXPECT_EQ(FromFile("a.txt", 2, "0", "a\xff").Body, "a\xef\xbf\xbd");
  EXPECT_EQ(FromFile("a.txt", 4, "0", std::string("a\0b\0", 4)).Body, "a b ");
}

Entry Text(std::string path, std::string time, std::string body) {
  Entry e;
  e.Path = std::move(path);
  e.Time = std::move(time);
  e.Type = "text";
  e.Source = "clipboard";
  e.Body = std::move(body);
  return e;
}

Entry Image(std::string path, std::string time) {
  Entry e;
  e.Path = std::move(path);
  e.Time = std::move(time);
  e.Type = "image";
  return e;
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idx = Index::Open(path_, {});
    ASSERT_TRUE(idx) << idx.error().message();
    idx_ = std::move(*idx);
  }

  // The paths a search finds, in order.
  std::vector<std::string> Paths(const std::string& words, Query q = {}) {
    q.Terms = ParseQuery(words);
    auto hits = idx_->Search(q);
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::string> out;
    if (hits) {
      for (const Hit& h : hits->Items) out.push_back(h.Path);
    }
    return out;
  }

  void PutFixture() {
    Batch b;
    b.Put = {
        Text("2024/03/01/090000_a.md", "2024-03-01 09:00:00", "The Quick brown fox"),
        Text("2024/06/01/090000_b.md", "2024-06-01 09:00:00", "a lazy dog and a quick cat"),
        Text("2025/01/01/090000_c.md", "2025-01-01 09:00:00", "中华人民共和国 成立 in 1949"),
        Text("2025/02/01/090000_d.md", "2025-02-01 09:00:00", "会议记录：明天 10 点 ok"),
        Image("2025/02/02/101010_cafebabe_image.png", "2025-02-02 10:10:10"),
        Text("2025/03/01/090000_e.md", "2025-03-01 09:00:00",
             "quote \" and NEAR(x y) and * and body: in text"),
    };
    ASSERT_TRUE(idx_->Apply(b));
  }

  TempDir dir_;
  std::string path_ = dir_.file("index.db");
  std::unique_ptr<Index> idx_;
};

TEST_F(IndexTest, SearchFindsSubstringsNewestFirst) {
  PutFixture();
  // Every trigram of "zebrafish", but not the word.
  ASSERT_TRUE(idx_->Put(Text("2023/05/01/090000_z.md", "2023-05-01 09:00:00", "zebr brafi afish")));
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"quick", {"2024/06/01/090000_b.md", "2024/03/01/090000_a.md"}},
      {"QUICK BROWN", {"2024/03/01/090000_a.md"}},
      {"uic", {"2024/06/01/090000_b.md", "2024/03/01/090000_a.md"}},
      {"\"lazy dog\"", {"2024/06/01/090000_b.md"}},
      {"\"dog lazy\"", {}},
      {"quick -fox", {"2024/06/01/090000_b.md"}},
      {"quick -ca", {"2024/03/01/090000_a.md"}},  // a short excluded word
      {"人民共和", {"2025/01/01/090000_c.md"}},
      {"中华 1949", {"2025/01/01/090000_c.md"}},  // two characters: read, not looked up
      {"明天", {"2025/02/01/090000_d.md"}},
      {"ok", {"2025/02/01/090000_d.md"}},
      {"-a -o", {"2025/01/01/090000_c.md"}},                   // only excluded words
      {"cafebabe", {"2025/02/02/101010_cafebabe_image.png"}},  // an image by its name
      {"2025/01", {}},                                         // a text's path is not its content
      // What would be FTS5 syntax is text.
      {"\"(x y)\"", {"2025/03/01/090000_e.md"}},
      {"NEAR(x", {"2025/03/01/090000_e.md"}},
      {"body:", {"2025/03/01/090000_e.md"}},
      {"*", {"2025/03/01/090000_e.md"}},
      {"OR", {}},
      {"AND -quote", {"2024/06/01/090000_b.md"}},
      {"missing", {}},
      {"zebrafish", {}},
      {"afish -zebrafish", {"2023/05/01/090000_z.md"}},
      {"\"brafi afish\" ZEBR", {"2023/05/01/090000_z.md"}},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(Paths(words), want) << words;
}

TEST_F(IndexTest, FiltersLimitsOrderAndTotals) {
  PutFixture();
  Query q;
  q.Type = "image";
  EXPECT_EQ(Paths("", q), std::vector<std::string>{"2025/02/02/101010_cafebabe_image.png"});
  q = {};
  q.Since = *ParseDate("2024-06");
  q.Until = *ParseDate("2025-01");
  EXPECT_EQ(Paths("", q),
            (std::vector<std::string>{"2025/01/01/090000_c.md", "2024/06/01/090000_b.md"}));
  EXPECT_EQ(Paths("quick", q), std::vector<std::string>{"2024/06/01/090000_b.md"});
  EXPECT_EQ(Paths("in", q), std::vector<std::string>{"2025/01/01/090000_c.md"});

  q = {};
  q.Limit = 2;
  q.Offset = 1;
  q.CountTotal = true;
  q.Terms = ParseQuery("a");
  auto hits = idx_->Search(q);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(hits->Total, 3);
  ASSERT_EQ(hits->Items.size(), 2u);
  EXPECT_EQ(hits->Items[0].Path, "2025/02/02/101010_cafebabe_image.png");
  EXPECT_EQ(hits->Items[0].Type, "image");
  EXPECT_EQ(hits->Items[0].Time, "2025-02-02 10:10:10");
  EXPECT_EQ(hits->Items[1].Path, "2024/06/01/090000_b.md");
  EXPECT_EQ(hits->Items[1].Snippet, (std::vector<std::string>{"", "a", " l", "a", "zy dog ", "a",
                                                              "nd ", "a", " quick c", "a", "t"}));

  // Relevance: the text that holds the word more often first.
  ASSERT_TRUE(idx_->Put(
      Text("2023/01/01/000000_f.md", "2023-01-01 00:00:00", "quick quick quick quick quick")));
  q = {};
  q.ByRank = true;
  EXPECT_EQ(Paths("quick", q).front(), "2023/01/01/000000_f.md");
  EXPECT_EQ(Paths("quick").back(), "2023/01/01/000000_f.md");
}

// Short words are looked up through the trigrams' vocabulary and the rows'
// last characters; whichever way a search goes, its hits are the texts that
// hold the word, as reading every text finds them.
TEST_F(IndexTest, ShortWordsFindWhatReadingFinds) {
  const std::pair<std::string, std::string> texts[] = {
      {"2024/01/01/000000_a.md", "Go home"},   {"2024/01/02/000000_b.md", "cargo"},  // at the end
      {"2024/01/03/000000_c.md", "GO"},  // the whole text, in upper case
      {"2024/01/04/000000_d.md", "g"},         {"2024/01/05/000000_e.md", "雪豹在山上"},
      {"2024/01/06/000000_f.md", "看见雪豹"},  // at the end
      {"2024/01/07/000000_g.md", "豹"},        {"2024/01/08/000000_h.md", "x\"y z*"},
      {"2024/01/09/000000_i.md", "ΑΒΓ σοφία"},  // Greek: read, not looked up
      {"2024/01/10/000000_j.md", "ab\ncd"},    {"2024/01/12/000000_k.md", std::string("g\0o\0", 4)},
  };
  Batch b;
  for (const auto& [path, body] : texts) {
    b.Put.push_back(FromArchived(path, path.substr(0, 10) + " 00:00:00", false, body));
  }
  b.Put.push_back(Image("2024/01/11/000000_go.png", "2024-01-11 00:00:00"));
  ASSERT_TRUE(idx_->Apply(b));

  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string words[] = {"go", "G",  "o", "me", "e",  "雪豹", "豹",  "山", "看",
                               "\"", "z*", "*", "y",  "αβ", "σ",    "b\n", "q",  "在山"};
  for (const std::string& w : words) {
    std::map<std::string, std::string> indexed(std::begin(texts), std::end(texts));
    indexed["2024/01/11/000000_go.png"] = "2024/01/11/000000_go.png";  // by its name
    std::vector<std::string> want;
    for (auto it = indexed.rbegin(); it != indexed.rend(); ++it) {
      std::string text = lower(it->second);
      std::replace(text.begin(), text.end(), '\0', ' ');
      if (text.find(lower(w)) != std::string::npos) want.push_back(it->first);
    }
    if (w == "αβ") want = {"2024/01/09/000000_i.md"};  // folded beyond ASCII
    if (w == "σ") want = {"2024/01/09/000000_i.md"};
    // As listed (20 hits), then every hit counted and listed: the lookup,
    // never a shortcut through the newest rows.
    for (bool all : {false, true}) {
      Query q;
      q.Terms = {Term{w, false}};
      q.Limit = all ? 0 : 20;
      q.CountTotal = all;
      auto hits = idx_->Search(q);
      ASSERT_TRUE(hits) << hits.error().message();
      std::vector<std::string> got;
      for (const Hit& h : hits->Items) got.push_back(h.Path);
      EXPECT_EQ(got, want) << w;
      if (all) {
        EXPECT_EQ(hits->Total, static_cast<int64_t>(want.size())) << w;
      }
    }
  }
}

// With more rows than the first look covers: a common short word is
// answered from the newest rows, a rare one from the lookup, both newest
// first and within the date range.
TEST_F(IndexTest, ShortWordsBeyondTheNewestRows) {
  Batch b;
  for (int i = 0; i < 2500; ++i) {
    const std::string day = fmt::format("2024-{:02}-{:02}", 1 + i / 250, 1 + i % 25);
    const std::string time = fmt::format("{} {:02}:{:02}:00", day, (i / 25) % 10, i % 60);
    std::string body = fmt::format("note {} about the weather", i);
    if (i % 1000 == 3) body += " 雪豹";
    b.Put.push_back(Text(fmt::format("{}/{}.md", day, i), time, body));
  }
  ASSERT_TRUE(idx_->Apply(b));
  Query q;
  q.Limit = 3;
  EXPECT_EQ(Paths("雪豹", q), (std::vector<std::string>{"2024-09-04/2003.md", "2024-05-04/1003.md",
                                                        "2024-01-04/3.md"}));
  q.Offset = 1;
  EXPECT_EQ(Paths("豹", q), (std::vector<std::string>{"2024-05-04/1003.md", "2024-01-04/3.md"}));
  q.Offset = 0;
  q.Until = "202405";
  EXPECT_EQ(Paths("雪豹", q), (std::vector<std::string>{"2024-05-04/1003.md", "2024-01-04/3.md"}));
  q = {};
  q.Limit = 2;
  // In every text: the newest rows.
  EXPECT_EQ(Paths("th", q), Paths("", q));
  EXPECT_EQ(Paths("th", q).size(), 2u);
  q.Offset = 600;  // past the newest rows
  EXPECT_EQ(Paths("th", q), Paths("", q));
  // Counted: a common word by reading every row, a rare one by the lookup.
  for (const auto& [word, total] : {std::pair<std::string, int64_t>{"th", 2500}, {"豹", 3}}) {
    q = {};
    q.Terms = ParseQuery(word);
    q.Limit = 1;
    q.CountTotal = true;
    auto hits = idx_->Search(q);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(hits->Total, total) << word;
    ASSERT_EQ(hits->Items.size(), 1u) << word;
    EXPECT_EQ(hits->Items[0].Path, word == "th" ? "2024-10-25/2499.md" : "2024-09-04/2003.md");
  }
}

TEST_F(IndexTest, WritesReplaceRemoveAndNote) {
  PutFixture();
  // The same path again replaces its row, whether its time changed or not.
  ASSERT_TRUE(idx_->Put(Text("2024/03/01/090000_a.md", "2024-03-01 09:00:00", "slow turtle")));
  Entry moved = Text("2024/06/01/090000_b.md", "2020-01-01 00:00:00", "a moved turtle");
  moved.Size = 14;
  moved.MTime = "5";
  ASSERT_TRUE(idx_->Put(moved));
  EXPECT_EQ(Paths("quick"), std::vector<std::string>{});
  EXPECT_EQ(Paths("turtle"),
            (std::vector<std::string>{"2024/03/01/090000_a.md", "2024/06/01/090000_b.md"}));

  Batch b;
  b.Remove = {"2024/03/01/090000_a.md", "never/indexed.md"};
  b.Note = {{"2025/01/01/090000_c.md", 77, "1.5"}};
  ASSERT_TRUE(idx_->Apply(b));
  EXPECT_EQ(Paths("turtle"), std::vector<std::string>{"2024/06/01/090000_b.md"});
  auto known = idx_->Known();
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), 5u);
  std::map<std::string, std::pair<int64_t, std::string>> listed;
  for (const Listed& l : *known) listed[l.Path] = {l.Size, l.MTime};
  EXPECT_EQ(listed["2025/01/01/090000_c.md"], std::make_pair(int64_t{77}, std::string("1.5")));
  EXPECT_EQ(listed["2024/06/01/090000_b.md"], std::make_pair(int64_t{14}, std::string("5")));
  EXPECT_EQ(listed["2025/02/01/090000_d.md"], std::make_pair(int64_t{-1}, std::string()));

  // Many files of one second keep their order by time with the others.
  Batch same;
  for (int i = 0; i < 30; ++i)
    same.Put.push_back(
        Text("x/" + std::to_string(i) + ".md", "2030-01-01 00:00:00", "same second"));
  ASSERT_TRUE(idx_->Apply(same));
  Query all;
  all.Limit = 0;
  EXPECT_EQ(Paths("same second", all).size(), 30u);
  EXPECT_EQ(Paths("e").front().substr(0, 2), "x/");

  // A batch out of time order, with a path twice (its last entry holds) and
  // a path indexed before.
  using V = std::vector<std::string>;
  Batch mixed;
  mixed.Put = {Text("y/late.md", "2031-05-01 00:00:00", "mixed late"),
               Text("y/early.md", "2031-01-01 00:00:00", "mixed first"),
               Text("y/early.md", "2031-01-01 00:00:00", "mixed early"),
               Text("x/0.md", "2030-01-01 00:00:00", "mixed again")};
  ASSERT_TRUE(idx_->Apply(mixed));
  EXPECT_EQ(Paths("mixed"), (V{"y/late.md", "y/early.md", "x/0.md"}));
  EXPECT_EQ(Paths("mixed first"), V{});
  EXPECT_EQ(Paths("same second", all).size(), 29u);

  // The rows' archive: named first (the rows stay), then another (they go).
  EXPECT_EQ(*idx_->Archive(), "");
  ASSERT_TRUE(idx_->SetArchive("ann@nas:22:/srv/a"));
  EXPECT_EQ(*idx_->Count(), 37);
  ASSERT_TRUE(idx_->SetArchive("ann@nas:22:/srv/a"));
  EXPECT_EQ(*idx_->Count(), 37);
  ASSERT_TRUE(idx_->SetArchive("ann@nas:22:/srv/b"));
  EXPECT_EQ(*idx_->Archive(), "ann@nas:22:/srv/b");
  EXPECT_EQ(*idx_->Count(), 0);
}

TEST_F(IndexTest, FileIsPrivateAndReadersNeedIt) {
  PutFixture();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path_ + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reader = Index::Open(path_, {.ReadOnly = true});
  ASSERT_TRUE(reader) << reader.error().message();
  Query q;
  q.Terms = ParseQuery("fox");
  EXPECT_EQ((*reader)->Search(q)->Items.size(), 1u);
  EXPECT_FALSE((*reader)->Put(Text("a.md", "2025-01-01 00:00:00", "x")));

  auto missing = Index::Open(dir_.file("none.db"), {.ReadOnly = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no index at " + dir_.file("none.db"));
  EXPECT_FALSE(base::PathExists(dir_.file("none.db")));

  // A file of another format version: readers refuse it, a writer starts anew.
  idx_.reset();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(raw);
  reader->reset();
  auto old = Index::Open(path_, {.ReadOnly = true});
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().message().find("run darv reindex"), std::string::npos);
  auto fresh = Index::Open(path_, {});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*(*fresh)->Count(), 0);

  // Not an index at all.
  TempDir other;
  other.Write("junk.db", std::string(4096, 'x'));
  auto junk = Index::Open(other.file("junk.db"), {});
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().message().find("junk.db"), std::string::npos) << junk.error().message();
}

// Two connections, as the daemon and a reindex are: batches and single rows
// written at the same time all arrive, and the file stays sound.
TEST_F(IndexTest, TwoWritersTakeTurns) {
  auto other = Index::Open(path_, {});
  ASSERT_TRUE(other);
  std::thread batches([&] {
    for (int b = 0; b < 20; ++b) {
      Batch batch;
      for (int i = 0; i < 50; ++i) {
        std::string n = std::to_string(b * 50 + i);
        batch.Put.push_back(Text("r/" + n + ".md", "2025-01-01 00:00:00", "reindexed " + n));
      }
      EXPECT_TRUE((*other)->Apply(batch));
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    EXPECT_TRUE(idx_->Put(Text("d/" + n + ".md", "2025-01-02 00:00:00", "daemon " + n)));
  }
  batches.join();
  EXPECT_EQ(*idx_->Count(), 1200);
  Query q;
  q.Terms = ParseQuery("reindexed");
  q.CountTotal = true;
  EXPECT_EQ(idx_->Search(q)->Total, 1000);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto cb = [](void* out, int, char** v, char**) {
    *static_cast<std::string*>(out) = v[0] ? v[0] : "";
    return 0;
  };
  std::string check;
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA integrity_check", cb, &check, nullptr), SQLITE_OK);
  EXPECT_EQ(check, "ok");
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO fts(fts, rank) VALUES('integrity-check', 1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close_v2(raw);
}

}  // namespace
}  // namespace darv::index

namespace darv::index {
namespace {

// Text recognised in images: found by its words with the texts' syntax and
// shown in the snippet, kept by content hash so that a copy of the image,
// or its row read anew, gets it without another recognition.
TEST_F(IndexTest, ImagesFoundByTheirRecognisedText) {
  PutFixture();
  Entry shot = Image("2025/04/01/120000_0badf00d_image.png", "2025-04-01 12:00:00");
  Entry other = Image("2025/04/02/120000_feedface_image.png", "2025-04-02 12:00:00");
  ASSERT_TRUE(idx_->Apply(Batch{.Put = {shot, other}}));

  auto todo = idx_->ListUnrecognized();
  ASSERT_TRUE(todo);
  ASSERT_EQ(todo->size(), 3u);  // the fixture's image too, newest first
  EXPECT_EQ((*todo)[0].Path, other.Path);

  ASSERT_TRUE(idx_->PutRecognized(shot.Path, "hash-a", "Invoice 2025-118\n发票金额 已保存"));
  ASSERT_TRUE(idx_->PutRecognized(other.Path, "hash-b", ""));  // an image without text
  // A text recognised before its row came (the daemon may be that quick).
  ASSERT_TRUE(idx_->PutRecognized("2025/04/03/120000_0ddba11_image.png", "hash-c", "receipt"));
  EXPECT_EQ(*idx_->Recognized("hash-a"), "Invoice 2025-118\n发票金额 已保存");
  EXPECT_EQ(*idx_->Recognized("hash-b"), "");
  EXPECT_EQ(*idx_->Recognized("hash-z"), std::nullopt);

  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"invoice", {shot.Path}},   {"\"invoice 2025\"", {shot.Path}}, {"发票", {shot.Path}},
      {"发票金额 -invoice", {}},  {"0badf00d", {shot.Path}},  // still by its name
      {"feedface", {other.Path}},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(Paths(words), want) << words;
  EXPECT_EQ(Paths("invoice", {.Type = "image"}), V{shot.Path});
  EXPECT_EQ(Paths("invoice", {.Type = "text"}), V{});

  Query q;
  q.Terms = ParseQuery("invoice");
  auto hits = idx_->Search(q);
  ASSERT_TRUE(hits && hits->Items.size() == 1);
  EXPECT_EQ(hits->Items[0].Type, "image");
  ASSERT_GE(hits->Items[0].Snippet.size(), 2u);
  EXPECT_EQ(hits->Items[0].Snippet[1], "Invoice");

  todo = idx_->ListUnrecognized();
  ASSERT_TRUE(todo);
  ASSERT_EQ(todo->size(), 1u);
  EXPECT_EQ((*todo)[0].Path, "2025/02/02/101010_cafebabe_image.png");

  // The row put again (a reindex reading it anew, the same image archived
  // on another day) keeps, or gets, the text its content had.
  Entry again = Image(shot.Path, shot.Time);
  again.Hash = "hash-a";
  Entry copy = Image("2025/05/01/120000_0badf00d_image.png", "2025-05-01 12:00:00");
  copy.Hash = "hash-a";
  ASSERT_TRUE(idx_->Apply(Batch{.Put = {again, copy}}));
  EXPECT_EQ(Paths("invoice"), (V{copy.Path, shot.Path}));
  ASSERT_TRUE(idx_->Put(Image("2025/04/03/120000_0ddba11_image.png", "2025-04-03 12:00:00")));
  EXPECT_EQ(Paths("receipt"), V{});  // a row without the hash: its content is unknown
}

// An index of the version before recognised texts keeps its rows.
TEST_F(IndexTest, OlderIndexGainsTheTextsTable) {
  PutFixture();
  idx_.reset();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE ocr; PRAGMA user_version = 3", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close_v2(raw);
  auto idx = Index::Open(path_, {});
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(*(*idx)->Count(), 6);
  EXPECT_TRUE((*idx)->PutRecognized("2025/02/02/101010_cafebabe_image.png", "h", "total due"));
}

}  // namespace
}  // namespace darv::index

namespace darv::index {
namespace {

// A search of one type finds what the same search of every type finds of
// that type, in the same order, with the same snippets and total, whichever
// way it goes: the full-text index, a short word answered from the newest
// rows, looked up or read for everywhere, or no word at all. Texts
// outnumber images and images files, each type with words common in the
// others; one text holds an image's mark.
TEST_F(IndexTest, OneTypeFindsWhatEveryTypeFindsOfIt) {
  Batch b;
  for (int i = 0; i < 2025; ++i) {
    const std::string time = fmt::format("2024-{:02}-{:02} {:02}:{:02}:{:02}", 1 + i % 12,
                                         1 + i % 28, i / 28 % 24, i % 60, i / 1440);
    const std::string day = time.substr(0, 10);
    if (i % 4 == 1) {
      Entry e = Image(fmt::format("{}/{}_image.png", day, i), time);
      // Recognised text for most; the others are found by their names.
      if (i % 10 != 1) {
        e.Body = fmt::format("Dialog {} OK Cancel{}", i, i % 400 == 5 ? " 雪豹 budget review" : "");
      }
      b.Put.push_back(std::move(e));
    } else if (i % 400 == 2) {
      Entry e = Image(fmt::format("{}/{}_budget.pdf", day, i), time);
      e.Type = "file";
      b.Put.push_back(std::move(e));
    } else {
      b.Put.push_back(
          Text(fmt::format("{}/{}.md", day, i), time,
               fmt::format("budget review {}{}{}", i, i % 100 == 8 ? " dialog 雪豹" : "",
                           i % 3 == 0 ? " ok" : "")));
    }
  }
  b.Put.push_back(
      Text("2024/12/31/235959_mark.md", "2024-12-31 23:59:59", TypeMark("image") + " ok budget"));
  ASSERT_TRUE(idx_->Apply(b));

  // The mark is text like any other to a search.
  EXPECT_EQ(Paths(TypeMark("image")), std::vector<std::string>{"2024/12/31/235959_mark.md"});

  auto search = [&](Query q) {
    auto hits = idx_->Search(q);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? *hits : Hits{};
  };
  auto show = [](const Hit& h) {
    std::string s = h.Path + " " + h.Time + " " + h.Type + " |";
    for (const std::string& piece : h.Snippet) s += piece + "|";
    return s;
  };
  const std::string words[] = {"budget",
                               "budget review",
                               "\"dialog 1\"",
                               "dialog -budget",
                               "雪豹",
                               "ok",
                               "雪",
                               "豹",
                               "zq",
                               "σ",
                               "",
                               "png",
                               "-budget",
                               TypeMark("image")};
  for (const std::string& w : words) {
    for (bool by_rank : {false, true}) {
      Query every;
      every.Terms = ParseQuery(w);
      every.ByRank = by_rank;
      every.Limit = 0;
      const Hits all = search(every);
      for (const std::string type : {"text", "image", "file"}) {
        std::vector<std::string> want;
        for (const Hit& h : all.Items) {
          if (h.Type == type) want.push_back(show(h));
        }
        // A page of hits as listed, a later page counted, and every hit.
        for (const auto& [limit, offset, count] :
             {std::tuple<int64_t, int64_t, bool>{20, 0, false}, {3, 2, true}, {0, 0, true}}) {
          SCOPED_TRACE(fmt::format("{} type {} by rank {} limit {} offset {}", w, type, by_rank,
                                   limit, offset));
          Query q = every;
          q.Type = type;
          q.Limit = limit;
          q.Offset = offset;
          q.CountTotal = count;
          const Hits got = search(q);
          std::vector<std::string> shown;
          for (const Hit& h : got.Items) shown.push_back(show(h));
          const auto from = std::min(want.size(), static_cast<size_t>(offset));
          const auto to =
              limit == 0 ? want.size() : std::min(want.size(), from + static_cast<size_t>(limit));
          EXPECT_EQ(shown, std::vector<std::string>(want.begin() + from, want.begin() + to));
          if (count) {
            EXPECT_EQ(got.Total, static_cast<int64_t>(want.size()));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace darv::index

namespace darv::index {
namespace {

// Indexes of the versions before this one, as they were written, with two
// texts, an image with recognised text and one without: the rows and the
// texts stay, searches of one type find them, and new rows join them.
TEST_F(IndexTest, OlderIndexesKeepTheirRowsAndTexts) {
  idx_.reset();
  struct Row {
    std::string path, time, type, hash, name, body;
  };
  const Row rows[] = {
      {"2024/05/01/090000_a.md", "2024-05-01 09:00:00", "text", "", "", "budget review notes"},
      {"2024/05/02/090000_b.md", "2024-05-02 09:00:00", "text", "", "", "会议 ok"},
      {"2024/05/03/090000_c_image.png", "2024-05-03 09:00:00", "image", "h1",
       "2024/05/03/090000_c_image.png", "Budget dialog OK"},
      {"2024/05/04/090000_d_image.png", "2024-05-04 09:00:00", "image", "",
       "2024/05/04/090000_d_image.png", ""},
  };
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const std::string path = dir.file("index.db");
    sqlite3* raw = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    std::string sql = R"(
PRAGMA journal_mode = WAL;
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE files(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  time TEXT NOT NULL,
  type TEXT NOT NULL,
  source TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime TEXT NOT NULL,
  end1 TEXT NOT NULL,
  end2 TEXT NOT NULL);
CREATE INDEX files_end1 ON files(end1);
CREATE INDEX files_end2 ON files(end2);
CREATE VIRTUAL TABLE fts USING fts5(name, body, tokenize='trigram', detail=none);
INSERT INTO fts(fts, rank) VALUES('hashsize', 33554432);
CREATE VIRTUAL TABLE vocab USING fts5vocab(fts, row);
INSERT INTO meta VALUES('archive', 'ann@nas:22:/srv/a');
)";
    if (version == 4) {
      sql +=
          "CREATE TABLE ocr(hash TEXT PRIMARY KEY, text TEXT NOT NULL) WITHOUT ROWID;\n"
          "INSERT INTO ocr VALUES('h1', 'Budget dialog OK');\n";
    }
    for (Row r : rows) {
      if (version == 3 && r.type == "image") r.body = "";  // nothing was recognised then
      const std::string indexed = r.body.empty() ? r.name : r.body;
      sql += fmt::format(
          "INSERT INTO files VALUES({}, '{}', '{}', '{}', '', '{}', -1, '', '{}', '{}');\n"
          "INSERT INTO fts(rowid, name, body) VALUES({}, '{}', '{}');\n",
          TimeKey(r.time), r.path, r.time, r.type, r.hash, FoldedEnd(indexed, 1),
          FoldedEnd(indexed, 2), TimeKey(r.time), r.name, r.body);
    }
    sql += fmt::format("PRAGMA user_version = {};", version);
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close_v2(raw);

    // Readers wait for a writer to bring it forward.
    EXPECT_FALSE(Index::Open(path, {.ReadOnly = true}));
    auto opened = Index::Open(path, {});
    ASSERT_TRUE(opened) << opened.error().message();
    Index& idx = **opened;
    EXPECT_EQ(*idx.Count(), 4);
    EXPECT_EQ(*idx.Archive(), "ann@nas:22:/srv/a");
    EXPECT_EQ(*idx.Recognized("h1"),
              version == 4 ? std::optional<std::string>("Budget dialog OK") : std::nullopt);
    ASSERT_TRUE(idx.Put(Text("2024/05/05/090000_e.md", "2024-05-05 09:00:00", "budget ok")));

    using V = std::vector<std::string>;
    const std::string a = rows[0].path, b = rows[1].path, c = rows[2].path, d = rows[3].path,
                      e = "2024/05/05/090000_e.md";
    // The image's text, where there was one.
    const V shot = version == 4 ? V{c} : V{};
    const std::tuple<std::string, std::string, V> cases[] = {
        {"budget", "", version == 4 ? V{e, c, a} : V{e, a}},
        {"budget", "image", shot},
        {"budget", "text", {e, a}},
        {"ok", "image", shot},
        {"ok", "text", {e, b}},
        {"", "image", {d, c}},
        {"090000_c", "image", {c}},
        {"会议", "text", {b}},
    };
    for (const auto& [words, type, want] : cases) {
      Query q;
      q.Terms = ParseQuery(words);
      q.Type = type;
      auto hits = idx.Search(q);
      ASSERT_TRUE(hits) << hits.error().message();
      V got;
      for (const Hit& h : hits->Items) got.push_back(h.Path);
      EXPECT_EQ(got, want) << words << " " << type;
    }
    auto todo = idx.ListUnrecognized();
    ASSERT_TRUE(todo);
    EXPECT_EQ(todo->size(), version == 4 ? 1u : 2u);
    EXPECT_TRUE(idx.PutRecognized(d, "h2", "Payment receipt"));
    opened->reset();

    // The full-text index made anew agrees with the texts it holds.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO fts(fts, rank) VALUES('integrity-check', 1)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close_v2(raw);

    auto reader = Index::Open(path, {.ReadOnly = true});
    ASSERT_TRUE(reader) << reader.error().message();
    Query q;
    q.Terms = ParseQuery("receipt");
    q.Type = "image";
    auto hits = (*reader)->Search(q);
    ASSERT_TRUE(hits && hits->Items.size() == 1);
    EXPECT_EQ(hits->Items[0].Path, d);
  }
}

}  // namespace
}  // namespace darv::index
