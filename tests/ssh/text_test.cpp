// The pure helpers the remote commands are made of: quoting, file name
// prefixes, the Markdown front matter, and the parsers of ls, of the
// bulk listing and of tar streams.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/time.h"
#include "ssh/internal.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace darv::ssh {
namespace {

TEST(ShellEscapeTest, QuotesOneWordThatTheShellTakesLiterally) {
  // A single quote inside the word is written as '\'': close the quotes, add an escaped quote,
  // open them again.
  EXPECT_EQ(shellEscape("/a/ann's notes"), "'/a/ann'\\''s notes'");
  // An empty word still needs its quotes, or the shell would drop the argument.
  EXPECT_EQ(shellEscape(""), "''");
  const std::vector<std::string> nasty = {
      "plain",     "two  spaces", "it's",       "'",      "''",    "$HOME",
      "${x:-y}",   "*",           "a;rm -rf x", "`id`",   "$(id)", "back\\slash",
      "tab\there", "line\nfeed",  "~/x",        "\"dq\"", "-n"};
  for (const auto& s : nasty) {
    auto r = darv::testing::Run({"sh", "-c", "printf '%s' " + shellEscape(s)});
    EXPECT_EQ(r.status, 0) << s;
    EXPECT_EQ(r.out, s);
  }
}

// The command line that starts /bin/sh must reach it unchanged through
// whatever login shell the account has: POSIX shells, bash and fish (which
// reads backslashes inside single quotes).
TEST(ShCommandTest, EveryLoginShellHandsTheScriptToShUnchanged) {
  // Run by sh this prints a'b\c|x\y|/bin/sh|\'| and then t, a tab and z from awk. The $0 shows
  // that /bin/sh runs the script and not the login shell, whose own path would appear instead.
  const std::string script =
      "printf '%s|' \"a'b\\\\c\" 'x\\y' \"$0\" '\\'\"'\"; awk 'BEGIN { printf \"t\\tz\" }'";
  const auto want = darv::testing::Run({"/bin/sh", "-c", script});
  ASSERT_EQ(want.status, 0) << want.err;
  for (const char* shell : {"/bin/dash", "/bin/bash", "/usr/bin/fish"}) {
    auto r = darv::testing::Run({shell, "-c", shCommand(script)});
    EXPECT_EQ(r.status, 0) << shell << ": " << r.err;
    EXPECT_EQ(r.out, want.out) << shell;
  }
}

// The answer of a framed script, whatever comes before it (a login shell's
// banner) and however the channel cuts it into pieces.
TEST(UnframerTest, TakesTheAnswerAloneFromAnySplit) {
  const std::string m = "darv-0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string stream;
    std::string answer;
    bool begun, ended;
    int status;
  };
  // The line end before the end line belongs to the frame, so the first answer has none after
  // world, while the resembling text, followed by two, keeps one. The explicit lengths 12 and 11
  // keep the NUL byte, which would otherwise end the string.
  const std::vector<Case> cases = {
      {"banner, answer, end", "3 updates available\n" + m + "\nhello\nworld\n" + m + " end 0\n",
       "hello\nworld", true, true, 0},
      {"answer without its own line end, then status 3",
       m + std::string("\nbinary\0data", 12) + "\n" + m + " end 3\n",
       std::string("binary\0data", 11), true, true, 3},
      {"text that resembles the marker", m + "\n" + m.substr(0, 20) + " end 0\n\n" + m + " end 0\n",
       m.substr(0, 20) + " end 0\n", true, true, 0},
      {"cut off", "noise\n" + m + "\npartial", "partial", true, false, -1},
      {"never begun (the login shell did not run sh)", "fish: Unknown command\n", "", false, false,
       -1},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 3 and 7 bytes cut the marker at different places; the last size exceeds the
    // stream and so feeds it whole.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, c.stream.size() + 1}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      Unframer f(m);
      std::string got;
      for (size_t at = 0; at < c.stream.size(); at += piece) {
        f.feed(std::string_view(c.stream).substr(at, piece), got);
      }
      if (!c.ended) {
        // What may still be the start of the end line is held back.
        EXPECT_TRUE(c.answer.starts_with(got)) << got;
      } else {
        EXPECT_EQ(got, c.answer);
      }
      EXPECT_EQ(f.begun(), c.begun);
      EXPECT_EQ(f.ended(), c.ended);
      if (c.ended) {
        EXPECT_EQ(f.status(), c.status);
      }
    }
  }
  // On stderr everything up to the marker line goes; without a marker all of it stays, so the
  // login shell's own error is not lost.
  EXPECT_EQ(unframedStderr("motd\n" + m + "\nrm: denied\n", m), "rm: denied\n");
  EXPECT_EQ(unframedStderr("fish: error\n", m), "fish: error\n");
}

// A generated name stays within the host's 255 bytes with room for a "_N"
// suffix, cut at a character boundary.
TEST(FitPrefixTest, CutsByBytesAtCharacterBoundaries) {
  std::string han;
  for (int i = 0; i < 200; ++i) han += "字";
  struct Case {
    std::string prefix;
    size_t others;
    std::string want;
  };
  // Of the 255 bytes, 5 stay free for the suffix: with 10 others, 255 - 5 - 10 = 240 are left.
  // With 11 the limit is 239, and 79 whole characters make 237. With 255 nothing is left and the
  // fallback name is used.
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {std::string(300, 'a'), 10, std::string(240, 'a')},
      {han, 10, han.substr(0, 240)},  // 80 characters of 3 bytes
      {han, 11, han.substr(0, 237)},  // 239 bytes would split one
      {std::string(300, 'a'), 255, "untitled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitPrefix(c.prefix, c.others), c.want) << c.prefix.size() << " + " << c.others;
  }
}

TEST(ParseListingTest, ExactNamesSizesAndTimes) {
  // Fields are type, size, time in seconds and name, split at slashes, which no file name can
  // hold; blanks in names therefore survive.
  const std::string out =
      "directory/4096/1714571101/2024\n"
      "regular file/90243/1714571101/134501_two  spaces.md\n"
      "symbolic link/7/1714571101/link\n"
      "directory/4096/1714571101/@eaDir\n"
      "regular file/1/1714571101/.hidden\n"
      "regular file/notanumber/x/odd\n"
      "garbage\n";
  const auto got = parseListing(out);
  // Of the seven lines, @eaDir, .hidden and the one without fields drop out.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Name, "2024");
  EXPECT_TRUE(got[0].IsDir);
  EXPECT_EQ(got[1].Name, "134501_two  spaces.md");
  EXPECT_FALSE(got[1].IsDir);
  EXPECT_EQ(got[1].Size, 90243);
  // The time is shown in the local zone, so the expected text is computed in that zone too and
  // does not depend on the machine's setting.
  EXPECT_EQ(got[1].ModTime,
            base::Time::Local(1714571101LL * 1000000000LL).Format("%Y-%m-%d %H:%M"));
  EXPECT_EQ(got[2].Name, "link");
  EXPECT_FALSE(got[2].IsDir);
  // An unreadable size or time does not lose the entry: the size becomes 0 and the time empty.
  EXPECT_EQ(got[3].Name, "odd");
  EXPECT_EQ(got[3].Size, 0);
  EXPECT_EQ(got[3].ModTime, "");
}

TEST(ExtractContentPrefixTest, Table) {
  struct Case {
    std::string text;
    int64_t n;
    std::string want;
  };
  // Blanks are trimmed and folded first, then the text is cut to n code points, then unwanted
  // characters drop. So the first case is cut to "Hello, world! How ar", 20 characters, and loses
  // two marks to give 18, and a dropped emoji leaves two underscores side by side. The \xff
  // literals are split because a hex escape would swallow the b or c after it.
  const std::vector<Case> cases = {
      {"Hello, world! How are you?", 20, "Hello_world_How_ar"},
      {"你好，世界", 20, "你好世界"},
      {"two words\non two lines", 20, "two_words_on_two_lin"},
      {"?!...", 20, "untitled"},
      {" \t\r\n ", 20, "untitled"},
      {"", 20, "untitled"},
      {"a/b\\c", 20, "abc"},
      {"Hello world", 5, "Hello"},
      {"ab cd", 3, "ab_"},                        // may end with "_"
      {"  lead\t\t  trail  ", 20, "lead_trail"},  // trimmed, runs folded
      {"a\u3000b", 20, "ab"},                     // ideographic space: not \s, not kept
      {"x-y_z.w", 20, "x-y_zw"},
      {"٣ apples ²", 20, "٣_apples_"},  // Nd kept, superscript (No) dropped
      {"emoji 😀 ok", 20, "emoji__ok"},
      {"⺀〇〡 radicals", 20, "⺀〇〡_radicals"},  // Han script beyond letters
      {"bad\xff\xfe"
       "byte",
       20, "badbyte"},  // invalid bytes count, then drop
      {"ab\xff"
       "cdef",
       4, "abc"},  // ... and each counts as one
      {"'quote\" $x `y`; *", 20, "quote_x_y_"},
      {std::string(30, 'a'), 0, "untitled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractContentPrefix(c.text, c.n), c.want) << c.text << " n=" << c.n;
  }
  // Counting is by code point: 20 Han characters are 60 bytes.
  std::string han;
  for (int i = 0; i < 25; ++i) han += "字";
  EXPECT_EQ(extractContentPrefix(han, 20).size(), 60u);
}

TEST(FormatContentTest, FrontMatterBytesInTheTimestampsOwnZone) {
  // 2024-05-01 13:45:01 UTC, shown at +08:00.
  base::Time ts{1714571101LL * 1000000000LL, 8 * 3600};
  // 13:45:01 UTC plus 8 hours is 21:45:01. The hash is written as passed in, not computed from the
  // text.
  EXPECT_EQ(formatContent("Hello\n", ts, "0123456789abcdef0123456789abcdef"),
            "---\nsync_time: 2024-05-01 21:45:01\nsource: clipboard\n"
            "content_hash: 0123456789abcdef0123456789abcdef\n---\n\nHello\n");
  // An empty text still gets the blank line after the front matter; ArchivedText refuses a file
  // that stops before it.
  EXPECT_EQ(formatContent("", base::Time{0, 0}, "h"),
            "---\nsync_time: 1970-01-01 00:00:00\nsource: clipboard\ncontent_hash: h\n---\n\n");
}

TEST(ArchivedTextTest, GivesBackWhatWasArchivedAndNothingElse) {
  base::Time ts{1714571101LL * 1000000000LL, 8 * 3600};
  // The third text begins with a front matter of its own, so only the first header may be taken
  // off.
  for (const std::string& text :
       {std::string("Hello\n"), std::string(),
        std::string("---\nsync_time: x\n---\n\nlooks like a header"), std::string(400000, '<')}) {
    auto back = ArchivedText(formatContent(text, ts, base::Md5Hex(text)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == text);
  }
  const std::string good = formatContent("body", ts, base::Md5Hex("body"));
  // Cutting 6 bytes removes the body and the two line ends before it, so the file stops at the
  // closing dashes. An added line end changes the body and so its hash; in the last case the
  // message quotes the hash as the file states it.
  struct Case {
    std::string file, error;
  } cases[] = {
      {"", "not an archived text: no front matter"},
      {"\x89PNG\r\n\x1a\n", "not an archived text: no front matter"},
      {good.substr(0, good.size() - 6), "not an archived text: no front matter"},  // no body line
      {std::string(good).replace(good.find("source: clipboard"), 6, "SOURCE"),
       "not an archived text: no front matter"},
      {good + "\n", "archived text does not match its content_hash " + base::Md5Hex("body")},
      {formatContent("body", ts, "0123"), "archived text does not match its content_hash 0123"},
  };
  for (const auto& c : cases) {
    auto r = ArchivedText(c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParseLsOutputTest, Table) {
  // An entry needs eight fields: mode, links, owner, group, size, date, time and name. So "a b c d
  // e f g", with seven, is dropped, as are the total, the dot names and @eaDir.
  const std::string out =
      "total 24\n"
      "drwxr-xr-x  4 ann users 4096 2024-05-01 13:45 .\n"
      "drwxr-xr-x 10 ann users 4096 2024-04-30 09:00 ..\n"
      "-rw-r--r--  1 ann users  120 2024-05-01 13:45 .hidden\n"
      "drwxr-xr-x  2 ann users 4096 2024-05-01 13:45 @eaDir\n"
      "drwxr-xr-x  2 ann users 4096 2024-05-01 13:46 2024\n"
      "-rw-r--r--  1 ann users 1234 2024-05-01 13:47 134501_Hello.md\n"
      "-rw-r--r--  1 ann users   10 2024-05-01 13:48 two  spaces\tand tab\n"
      "lrwxrwxrwx  1 ann users    7 2024-05-01 13:49 link -> target\n"
      "crw-rw-rw-  1 root root  1, 3 2024-05-01 13:50 null\n"
      "-rw-r--r--  1 ann users    ? 2024-05-01 13:51 unknown-size\n"
      "-rw-r--r--  1 ann users   -5 2024-05-01 13:52 negative\n"
      "-rw-r--r--  1 ann users 99999999999999999999 2024-05-01 13:53 huge\n"
      "\n"
      "   \r\n"
      "garbage line\n"
      "a b c d e f g\n"
      "-rw-r--r--  1 ann users 3 2024-05-01 13:54 caf\xc3\xa9 \xff\n";
  struct Want {
    std::string name;
    bool dir;
    int64_t size;
    std::string mod;
  };
  // Names are put together again from blank-separated fields with single spaces, so double spaces
  // and tabs are not kept. The size is read from its leading digits: "1," gives 1, while "?" and a
  // number beyond 64 bits give 0.
  const std::vector<Want> want = {
      {"2024", true, 4096, "2024-05-01 13:46"},
      {"134501_Hello.md", false, 1234, "2024-05-01 13:47"},
      {"two spaces and tab", false, 10, "2024-05-01 13:48"},
      {"link -> target", false, 7, "2024-05-01 13:49"},
      // A device's "major, minor" takes two columns: every later field shifts.
      {"13:50 null", false, 1, "3 2024-05-01"},
      {"unknown-size", false, 0, "2024-05-01 13:51"},
      {"negative", false, -5, "2024-05-01 13:52"},
      {"huge", false, 0, "2024-05-01 13:53"},
      {"caf\xc3\xa9 \xff", false, 3, "2024-05-01 13:54"},
  };
  auto got = parseLsOutput(out);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << i;
    EXPECT_EQ(got[i].IsDir, want[i].dir) << i;
    EXPECT_EQ(got[i].Size, want[i].size) << i;
    EXPECT_EQ(got[i].ModTime, want[i].mod) << i;
  }
  EXPECT_TRUE(parseLsOutput("").empty());
  EXPECT_TRUE(parseLsOutput("total 0\n").empty());
}

TEST(ConfigFromTest, CopiesAndFillsDefaults) {
  // The empty Port and BasePath are the two fields that take defaults; the ~ in the default path
  // is not expanded here.
  config::SSHConfig in{"nas", "", "ann", "/k", "", 7};
  Config c = ConfigFrom(in, "/home/ann/.darv/known_hosts");
  EXPECT_EQ(c.Host, "nas");
  EXPECT_EQ(c.Port, "22");
  EXPECT_EQ(c.User, "ann");
  EXPECT_EQ(c.KeyPath, "/k");
  EXPECT_EQ(c.BasePath, "~/darv_archive");
  EXPECT_EQ(c.FilenamePrefixLength, 7);
  EXPECT_EQ(c.KnownHostsPath, "/home/ann/.darv/known_hosts");
  in.Port = "2222";
  in.BasePath = "/volume1/a";
  c = ConfigFrom(in, "");
  EXPECT_EQ(c.Port, "2222");
  EXPECT_EQ(c.BasePath, "/volume1/a");
}

TEST(ParseFileListTest, LinesOfStatWithoutAnyNul) {
  // Without a NUL in the output each line is a record. The leading ./ is cut off, while blanks
  // inside the path stay as they are.
  const auto got = parseFileList("12 1714571101 ./2024/05/01/a  b.md\n3 17 ./x\nbad\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Path, "2024/05/01/a  b.md");
  EXPECT_EQ(got[0].Size, 12);
  EXPECT_EQ(got[0].MTime, "1714571101");
  EXPECT_EQ(got[1].Path, "x");
}

TEST(ParseFileListTest, RecordsEndedByNul) {
  // One literal per record also keeps \0 apart from the digits that follow, which would otherwise
  // be read with it as one octal escape.
  static constexpr char kList[] =
      "12 1714571101.123 2024/05/01/134501_a b.md\0"
      "0 1714571102.0000000000 name with\nnew line\0"
      "x 1 bad-size\0"
      "-1 1 negative\0"
      "5 1\0"
      "\0"
      "7 9 last-without-nul";
  // sizeof counts the NUL that ends the array; leaving it out makes the last record end without
  // one.
  const std::string out(kList, sizeof kList - 1);
  auto got = parseFileList(out);
  // A bad or negative size, a missing path and an empty record are each skipped, and the records
  // after them still count.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Path, "2024/05/01/134501_a b.md");
  EXPECT_EQ(got[0].Size, 12);
  // The time stays text, so its fraction is neither rounded nor cut.
  EXPECT_EQ(got[0].MTime, "1714571101.123");
  EXPECT_EQ(got[1].Path, "name with\nnew line");
  EXPECT_EQ(got[1].Size, 0);
  EXPECT_EQ(got[2].Path, "last-without-nul");
  EXPECT_TRUE(parseFileList("").empty());
}

// Streams made by the system's tar in each of its formats.
TEST(ParseTarTest, EveryFormatOfTheSystemsTar) {
  testing::TempDir dir;
  const std::string long_dir = std::string(90, 'd') + "/" + std::string(60, 'e');
  // 1500 bytes are not a multiple of the 512-byte tar block, so 36 bytes of padding must be left
  // out of the data. The name with 120 p's is longer than the 100-byte name field of a header.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"short.md", "hello"},
      {"empty.txt", ""},
      {long_dir + "/" + std::string(80, 'n') + ".md", std::string(1500, 'x')},
      {"中文 name's.md", "内容\n"},
      {"bin.png", std::string("\x89PNG\0\xff", 6)},
      {std::string(120, 'p') + "/name.md", "ustar splits this name in two"},
  };
  for (const auto& [name, data] : files) dir.Write(name, data);
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> argv = {
        "tar", "-cf", "-", "-C", dir.path(), std::string("--format=") + format, "--"};
    for (const auto& f : files) {
      // ustar has no room for a name part over 100 bytes.
      if (std::string(format) == "ustar" && f.first.size() > 200) continue;
      argv.push_back("./" + f.first);
    }
    auto r = testing::Run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    auto members = parseTar(r.out);
    ASSERT_TRUE(members) << members.error().message();
    std::map<std::string, std::string> got;
    for (const auto& m : *members) got[m.name] = std::string(m.data);
    for (const auto& f : files) {
      if (std::string(format) == "ustar" && f.first.size() > 200) continue;
      EXPECT_EQ(got["./" + f.first], f.second) << f.first;
    }
    // Seven words precede the names in argv, so the rest is the number of files archived; an extra
    // member fails here.
    EXPECT_EQ(got.size(), argv.size() - 7);
  }
  // Directories and links are not files; a damaged or cut stream is an error.
  dir.Write("sub/inner", "i");
  auto r = testing::Run({"tar", "-cf", "-", "-C", dir.path(), "sub"});
  ASSERT_EQ(r.status, 0);
  auto members = parseTar(r.out);
  ASSERT_TRUE(members);
  // tar also wrote an entry for the folder sub, which parseTar leaves out.
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "sub/inner");
  std::string damaged = r.out;
  // Byte 10 lies in the name field of the first header, whose checksum then no longer fits.
  damaged[10] ^= 1;
  EXPECT_FALSE(parseTar(damaged));
  // With one 512-byte header each for sub and sub/inner, this cuts inside the data block; the next
  // line keeps that block but loses the zero blocks that end an archive.
  EXPECT_FALSE(parseTar(r.out.substr(0, 1024 + 100)));
  EXPECT_FALSE(parseTar(r.out.substr(0, 1024 + 512)));
  EXPECT_FALSE(parseTar(""));
  // Two zero blocks of 512 bytes are an archive with no members, which is valid, unlike no bytes
  // at all.
  EXPECT_TRUE(parseTar(std::string(1024, '\0'))->empty());
}

}  // namespace
}  // namespace darv::ssh
