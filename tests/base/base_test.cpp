#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/integer.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/random.h"
#include "base/time.h"
#include "base/utf8.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndErrno) {
  Error cause = PathError("open", "/x", ENOENT);
  Error e = Error::Wrap(Error::Wrap(cause, "inner"), "outer");
  EXPECT_EQ(e.message(), "outer: inner: open /x: no such file or directory");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "inner: open /x: no such file or directory");
  EXPECT_EQ(e.root().message(), "open /x: no such file or directory");
  EXPECT_EQ(e.sys_errno(), ENOENT);
}

// Key data in known_hosts and queued payloads both go through this decoder:
// whatever is not exact padded base64 must be refused, not half decoded.
TEST(Base64Test, RoundTripAndStrictDecoding) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), coded);
    EXPECT_EQ(Base64Decode(coded), plain) << coded;
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zm=v", "Zg==Zg==", "Zm9*", "Zm9v\n", " Zm9",
                          "Zm9-", "Zm9_"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(HashTest, Md5HexOfTheExactBytes) {
  struct Case {
    std::string bytes;
    std::string_view hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"hello\n", "b1946ac92492d2347c6235b4d2611184"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.bytes), c.hex) << c.bytes;
  // Nothing is trimmed or folded before hashing.
  EXPECT_NE(Md5Hex("Hello"), Md5Hex("hello"));
  EXPECT_NE(Md5Hex("hello"), Md5Hex("hello\n"));
  EXPECT_NE(Md5Hex("hello"), Md5Hex("hello "));
}

TEST(AsciiTest, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(AsciiLower("Content-TYPE .PNG 09@[`{"), "content-type .png 09@[`{");
  // Bytes of UTF-8 sequences are never letters: "Ä" stays as it is.
  EXPECT_EQ(AsciiLower("\xc3\x84X"), "\xc3\x84x");
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"nas_path", "NAS_Path", true},
      {"", "", true},
      {"localhost.", "LOCALHOST.", true},
      {"id", "ids", false},
      {"@", "`", false},
      {"\xc3\xa4", "\xc3\x84", false},
      {"[", "{", false},
      {"Key_Path", "key-path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(IntegerTest, WholeStringAndLeadingInteger) {
  constexpr auto kNone = std::nullopt;
  struct Case {
    std::string_view text;
    std::optional<int64_t> whole, leading;
  } cases[] = {
      {"42", 42, 42},
      {"+42", 42, 42},
      {"-3", -3, -3},
      {"007", 7, 7},
      {"-0", 0, 0},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", kNone, kNone},
      {"-9223372036854775809", kNone, kNone},
      {"99999999999999999999999", kNone, kNone},
      {"12abc", kNone, 12},
      {"1.5", kNone, 1},
      {"0x10", kNone, 0},
      {"1e3", kNone, 1},
      {"-7 ", kNone, -7},
      {"", kNone, kNone},
      {"abc", kNone, kNone},
      {" 1", kNone, kNone},
      {"+", kNone, kNone},
      {"+-5", kNone, kNone},
      {"--5", kNone, kNone},
      {"\xef\xbc\x91", kNone, kNone},  // a full-width digit is no digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt(c.text), c.whole) << c.text;
    EXPECT_EQ(ParseLeadingInt(c.text), c.leading) << c.text;
  }
}

TEST(LogTest, PrefixAndSingleLineEnd) {
  testing::LogCapture log;
  LogLine("[INFO] one");
  LogLine("two\n");
  auto lines = log.Written();
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS " then the message.
  EXPECT_EQ(lines[0].size(), 20 + 10 + 1);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][7], '/');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_EQ(lines[0].substr(19), " [INFO] one\n");
  EXPECT_EQ(lines[1].substr(19), " two\n");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[INFO] one", "two"}));
}

TEST(LogTest, ACaptureWaitsBoundedForLinesFromOtherThreads) {
  using namespace std::chrono_literals;
  testing::LogCapture log;
  std::thread late([] {
    std::this_thread::sleep_for(50ms);
    LogLine("[INFO] late");
  });
  EXPECT_TRUE(log.WaitForLine("[INFO] late", 10s));
  EXPECT_FALSE(log.WaitFor([](std::string_view m) { return m == "never"; }, 50ms));
  late.join();
}

TEST(LogTest, ACaptureGivesBackTheSinkBeforeIt) {
  testing::LogCapture outer;
  {
    testing::LogCapture inner;
    LogLine("inner");
    EXPECT_EQ(inner.Lines(), std::vector<std::string>{"inner"});
  }
  LogLine("outer");
  EXPECT_EQ(outer.Lines(), std::vector<std::string>{"outer"});
}

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"},     {"a/../../b", "../b"},
      {"~/x/../y", "~/y"}, {"/", "/"},
      {"./", "."},         {"a/b/..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"~/darv_archive/", "2024/05/01", "x.md"}), "~/darv_archive/2024/05/01/x.md");
  EXPECT_EQ(JoinPath({".", ".darv", "config.json"}), ".darv/config.json");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirPath(".darv/config.json"), ".darv");
  EXPECT_TRUE(PathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(PathWithin("/a/b", "/a/b/c"));
  EXPECT_FALSE(PathWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(PathWithin("/a/b", "/a"));

  struct Resolve {
    std::string base, request;
    std::optional<std::string> want;
  } resolves[] = {
      {"/srv/a", "", "/srv/a"},
      {"/srv/a", "2025/04", "/srv/a/2025/04"},
      {"/srv/a", "2025/../2025", "/srv/a/2025"},
      {"/srv/a", "/2025//04/", "/srv/a/2025/04"},
      {"/srv/a", "../other", std::nullopt},
      {"/srv/a", "2025/../../other", std::nullopt},
      {"/srv/a", "../a2", std::nullopt},
      {"~/darv_archive", "2025", "~/darv_archive/2025"},
      {"~/darv_archive", "..", std::nullopt},
      {"/", "../../etc", "/etc"},
  };
  for (const auto& c : resolves) EXPECT_EQ(ResolveWithin(c.base, c.request), c.want) << c.request;
}

TEST(Utf8Test, DecodingAndPreviews) {
  EXPECT_EQ(RuneCount("你好"), 2u);
  EXPECT_EQ(RuneCount("a\xff"
                      "b"),
            3u);                         // an invalid byte is one code point
  EXPECT_EQ(RuneCount("\xe4\xbd"), 2u);  // a cut sequence: each byte counts
  EXPECT_EQ(SanitizeUTF8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 x y\n\t"), "x y");  // U+3000 ideographic space
  EXPECT_EQ(OneLinePreview("a\r\nb", 60, 57), "a b");
  std::string sixty(60, 'x');
  EXPECT_EQ(OneLinePreview(sixty, 60, 57), sixty);
  EXPECT_EQ(OneLinePreview(sixty + "y", 60, 57), std::string(57, 'x') + "...");
  std::string han;
  for (int i = 0; i < 61; ++i) han += "字";
  std::string want;
  for (int i = 0; i < 57; ++i) want += "字";
  EXPECT_EQ(OneLinePreview(han, 60, 57), want + "...");
  EXPECT_EQ(CutBytes("abcdef", 3, "..."), "abc...");
  EXPECT_EQ(CutBytes("abc", 3, "..."), "abc");
}

TEST(Utf8Test, ControlCharactersAreEscapedForTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, 汉字 and ✓", "plain text, 汉字 and ✓"},
      // A file name that would retitle the terminal.
      {"\x1b]0;owned\x07.md", "\\x1b]0;owned\\x07.md"},
      {std::string("nul\0tab\tline\nret\rdel\x7f", 21),
       "nul\\x00tab\\x09line\\x0aret\\x0ddel\\x7f"},
      // C1 controls (CSI, NEL) as UTF-8, and bytes that are no UTF-8.
      {"csi\xc2\x9b"
       "31m nel\xc2\x85",
       "csi\\u009b31m nel\\u0085"},
      {"raw\x9b\xff", "raw\\x9b\\xff"},
      {"\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.out;
}

TEST(JsonTest, WebSafeEscapingAndOrder) {
  EXPECT_EQ(QuoteJson("a\"b\\c\n<&>\x01\xe2\x80\xa8"),
            R"("a\"b\\c\n\u003c\u0026\u003e\u0001\u2028")");
  // A cut multi-byte character: each stray byte becomes the escape for U+FFFD.
  EXPECT_EQ(QuoteJson("ab\xe4\xbd"), R"("ab\ufffd\ufffd")");
  EXPECT_EQ(QuoteJson("你好"), "\"你好\"");
  Json sorted = {{"preview", "p"}, {"hash", "h"}};
  EXPECT_EQ(EncodeJson(sorted, 2), "{\n  \"hash\": \"h\",\n  \"preview\": \"p\"\n}");
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = std::vector<int>{};
  EXPECT_EQ(EncodeJson(ordered), R"({"z":1,"a":[]})");
  auto parsed = ParseJson("{\"k\":\"a\xff\"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["k"], "a\xef\xbf\xbd");
  EXPECT_FALSE(ParseJson("{nope"));
}

TEST(JsonTest, PrefixThatFitsABudget) {
  struct Case {
    std::string s;
    size_t budget;
    size_t want;  // bytes of s
  } cases[] = {
      {"a<b", 1, 1},          {"a<b", 6, 1},  // "<" takes six bytes
      {"a<b", 7, 2},          {"a<b", 100, 3},
      {"字字", 5, 3},         {"字字", 6, 6},      // never half a character
      {"\xff\xff", 5, 0},     {"\xff\xff", 6, 1},  // an invalid byte is one \ufffd
      {"\xe2\x80\xa8", 5, 0}, {"\xe2\x80\xa8", 6, 3},
      {"\"\\\n", 4, 2},       {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonStringPrefix(c.s, c.budget), c.want) << QuoteJson(c.s) << " " << c.budget;
    EXPECT_LE(QuoteJson(c.s.substr(0, c.want)).size() - 2, c.budget);
  }
}

TEST(TimeTest, Rfc3339RoundTripKeepsOffset) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2025-04-20T18:31:36.123456789+08:00", "2025-04-20T18:31:36.123456789+08:00"},
      {"2025-04-20T18:31:36.120+08:00", "2025-04-20T18:31:36.12+08:00"},
      {"2025-04-20T10:31:36+00:00", "2025-04-20T10:31:36Z"},
      {"2024-02-29T23:59:59-05:30", "2024-02-29T23:59:59-05:30"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
  auto t = ParseRFC3339("2025-04-20T18:31:36+08:00");
  EXPECT_EQ(t->unix_seconds(), 1745145096);
  EXPECT_EQ(t->Format("%m-%d %H:%M"), "04-20 18:31");
  for (const char* bad : {"", "2025-04-20", "2025-02-30T00:00:00Z", "2025-04-20T18:31:36",
                          "2025-04-20T18:31:36.Z", "2025-04-20 18:31:36Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TimeTest, NanosecondRangeBounds) {
  for (const char* ok : {"2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z"}) {
    auto t = ParseRFC3339(ok);
    ASSERT_TRUE(t) << ok;
    EXPECT_EQ(FormatRFC3339Nano(*t), ok);
  }
  for (const char* bad : {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                          "7773-01-01T00:00:00Z", "1630-04-20T18:31:36.5+08:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(RandomTest, FractionRangeAndUuidForm) {
  for (int i = 0; i < 1000; ++i) {
    double u = RandomFraction();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  std::string id = NewUUIDv4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(NewUUIDv4(), id);
}

TEST(LineReaderTest, SplitsAndRefusesOverlongLines) {
  testing::TempDir dir;
  dir.Write("f", "one\r\n\ntwo\n" + std::string(9, 'x') + "\nlast");
  auto fd = OpenFile(dir.file("f"), O_RDONLY);
  ASSERT_TRUE(fd);
  LineReader r(fd->get(), 10);
  std::vector<std::string> got;
  for (;;) {
    auto line = r.Next();
    ASSERT_TRUE(line);
    if (!*line) break;
    got.emplace_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", std::string(9, 'x'), "last"}));

  dir.Write("g", "ok\n" + std::string(10, 'y') + "\nafter\n");
  auto fd2 = OpenFile(dir.file("g"), O_RDONLY);
  LineReader r2(fd2->get(), 10);
  EXPECT_EQ(**r2.Next(), "ok");
  auto too_long = r2.Next();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "line too long");
}

TEST(FilesTest, ReplacementFileTouchesNothingUntilCommit) {
  testing::TempDir dir;
  const std::string p = dir.file("state.json");
  dir.Write("state.json", "old");
  {
    auto a = ReplacementFile::Create(p, 0600);
    auto b = ReplacementFile::Create(p, 0600);
    ASSERT_TRUE(a && b);
    // Hidden names of their own beside the file.
    EXPECT_NE(a->temp_path(), b->temp_path());
    EXPECT_TRUE(BasePath(a->temp_path()).starts_with(".state.json.tmp-"));
    EXPECT_EQ(DirPath(a->temp_path()), dir.path());
    ASSERT_TRUE(a->Write("new"));
    EXPECT_EQ(dir.Read("state.json"), "old");
    ASSERT_TRUE(a->Commit());
    EXPECT_EQ(dir.Read("state.json"), "new");
  }  // b was never committed: it is gone
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"state.json"});

  // A disk that fills up in the middle of the write: the old content stays.
  auto child = testing::RunWithFileSizeLimit(4, [&] {
    auto st = WriteFileAtomic(p, "longer than four bytes", 0600);
    return !st && st.error().message().ends_with(": file too large") ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  EXPECT_EQ(dir.Read("state.json"), "new");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"state.json"});
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Files written over and over serve again rather than being created and
// freed each time, and still read whole, old or new.
TEST(FilesTest, SwappedAndReusedFilesServeAgain) {
  testing::TempDir dir;
  const std::string p = dir.file("status.json");
  std::set<ino_t> inodes;
  for (std::string text : {"first", "a longer second content", "3rd", "fourth, long again"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(520));  // the spare has rested
    ASSERT_TRUE(WriteFileSwapped(p, text, 0600));
    EXPECT_EQ(dir.Read("status.json"), text);
    inodes.insert(Inode(p));
  }
  EXPECT_EQ(inodes.size(), 2u) << "the file and its spare trade names";
  // Written again at once: whoever opened the file before the last trade
  // still reads it whole from a spare that nobody writes over.
  {
    auto reader = OpenFile(p, O_RDONLY);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(WriteFileSwapped(p, "fifth", 0600));
    ASSERT_TRUE(WriteFileSwapped(p, "sixth", 0600));
    EXPECT_EQ(dir.Read("status.json"), "sixth");
    char buf[64];
    const ssize_t n = ::pread(reader->get(), buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "fourth, long again");
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{".status.json.spare", "status.json"}));
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto child = testing::RunWithFileSizeLimit(4, [&] {
    auto st = WriteFileSwapped(p, "longer than four bytes", 0600);
    return !st && st.error().message().ends_with(": file too large") ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  EXPECT_EQ(dir.Read("status.json"), "sixth");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"status.json"});

  // A spare taken over: cut to what was written, gone from its name.
  const std::string spare = dir.file(".spare");
  dir.Write(".spare", "an old record, longer than the new one");
  const ino_t old = Inode(spare);
  auto file = ReplacementFile::Reuse(spare, dir.file("record.json"), 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("new"));
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(dir.Read("record.json"), "new");
  EXPECT_EQ(Inode(dir.file("record.json")), old);
  EXPECT_FALSE(PathExists(spare));
  // No spare: a new file, as Create makes.
  auto fresh = ReplacementFile::Reuse(spare, dir.file("other.json"), 0600);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->Write("fresh"));
  ASSERT_TRUE(fresh->Commit());
  EXPECT_EQ(dir.Read("other.json"), "fresh");
}

TEST(FilesTest, AtomicWriteAndErrors) {
  testing::TempDir dir;
  std::string p = dir.file("a/b/c");
  ASSERT_TRUE(MakeDirs(dir.file("a/b"), 0700));
  ASSERT_TRUE(WriteFileAtomic(p, "hello", 0600));
  EXPECT_EQ(*ReadWholeFile(p), "hello");
  auto missing = ReadWholeFile(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("none") + ": no such file or directory");
  EXPECT_EQ(*ReadWholeFile(p, 2), "he");
}

}  // namespace
}  // namespace darv::base
