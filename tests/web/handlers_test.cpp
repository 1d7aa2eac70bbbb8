// The console's parsers and file readers, without sockets.
#include "web/handlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/files.h"
#include "support/temp_dir.h"

namespace darv::web::detail {
namespace {

using testing::TempDir;
using Fields = std::map<std::string, std::string>;

// Whole maps are compared, so a field that must be missing fails the case when it is present, even
// if empty. A line of only a timestamp has an empty message, while "short line" has no message at
// all. raw keeps the line untrimmed; the message loses its outer spaces. A level counts only in
// capitals and followed by a space: "[DEBUG]x" and "[info] lower" stay in the message and set no
// level.
TEST(ParseLogLine, Cases) {
  const std::string t = "2025/04/20 18:31:36";
  struct Case {
    std::string line;
    Fields want;
  } cases[] = {
      {t + " [INFO] darv daemon started",
       {{"raw", t + " [INFO] darv daemon started"},
        {"time", t},
        {"level", "INFO"},
        {"message", "darv daemon started"}}},
      // A message with ": " keeps its level and its whole text.
      {t + " [WARN] SSH connect failed: dial tcp: refused, retrying in 10s...",
       {{"raw", t + " [WARN] SSH connect failed: dial tcp: refused, retrying in 10s..."},
        {"time", t},
        {"level", "WARN"},
        {"message", "SSH connect failed: dial tcp: refused, retrying in 10s..."}}},
      // A source-location part before the message is dropped.
      {t + " main.go:42: [ERROR] boom: x",
       {{"raw", t + " main.go:42: [ERROR] boom: x"},
        {"time", t},
        {"level", "ERROR"},
        {"message", "boom: x"}}},
      {t + "   plain message  ",
       {{"raw", t + "   plain message  "}, {"time", t}, {"message", "plain message"}}},
      {t + " [DEBUG]x", {{"raw", t + " [DEBUG]x"}, {"time", t}, {"message", "[DEBUG]x"}}},
      {t + " [info] lower",
       {{"raw", t + " [info] lower"}, {"time", t}, {"message", "[info] lower"}}},
      {t, {{"raw", t}, {"time", t}, {"message", ""}}},
      {"short line", {{"raw", "short line"}}},
      {"    continuation of a multi-line message",
       {{"raw", "    continuation of a multi-line message"}}},
      {"2025-04-20 18:31:36 [INFO] dashes", {{"raw", "2025-04-20 18:31:36 [INFO] dashes"}}},
      {"", {{"raw", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLogLine(c.line), c.want) << c.line;
}

// The straightforward reading: every line from the start, newest `limit`
// kept; over-long lines skipped.
std::vector<std::string> ForwardTail(const std::string& data, std::string_view level, int64_t limit,
                                     size_t max_line) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A line end at the very end of the data adds no empty last line, and a last line without one
  // still counts: "a\nb" gives "a", then "b" with start at 3, which ends the loop.
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    std::string line = data.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? data.size() : nl + 1;
    // The length is tested before the '\r' is taken off, so the '\r' counts, and a line of exactly
    // max_line bytes is already too long.
    if (line.size() >= max_line) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (LevelMatches(line, level)) lines.push_back(line);
  }
  // The size is cast because limit is signed. Without this test a limit above the count would put
  // lines.end() - limit before the beginning.
  if (static_cast<int64_t>(lines.size()) > limit) lines.erase(lines.begin(), lines.end() - limit);
  return lines;
}

TEST(ReadLogTail, AgreesWithForwardReading) {
  TempDir dir;
  // The fixed seed makes each run build the same 120 files, so a failure can be repeated.
  std::mt19937 rng(7);
  const char* pieces[] = {"[INFO] a", "[WARN] b", "[ERROR]c", "x", "", "\r", "long-long-long-line",
                          "[WARN]"};
  for (int round = 0; round < 120; ++round) {
    std::string data;
    int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      // Zero parts makes an empty line. As "\r" is one of the pieces, it can fall inside a line as
      // well as right before its end.
      int parts = static_cast<int>(rng() % 4);
      for (int p = 0; p < parts; ++p) data += pieces[rng() % 8];
      // The last line gets its line end only about half the time, so files with an unfinished last
      // line are covered too.
      if (i + 1 < n || rng() % 2) data += "\n";
    }
    dir.Write("log", data);
    auto fd = base::OpenFile(dir.file("log"), O_RDONLY);
    ASSERT_TRUE(fd);
    for (std::string_view level : {"", "all", "WARN", "warn"}) {
      for (int64_t limit : {1, 3, 200}) {
        // Chunks of 1, 2 and 5 bytes are shorter than most pieces, so lines and "\r\n" pairs are
        // cut by chunk borders; 64 bytes can hold several lines.
        for (size_t chunk : {1, 2, 5, 64}) {
          // With 6, a lone "[WARN]" is just too long. With 30, one "long-long-long-line" (19
          // bytes) fits and two (38) do not. The last value is never reached, as three pieces make
          // 57 bytes at most.
          for (size_t max_line : {6, 30, 1 << 20}) {
            // One descriptor serves all 144 combinations of a round, so a result must not depend
            // on where an earlier call left the file offset.
            auto got = ReadLogTail(fd->get(), level, limit, max_line, chunk);
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, ForwardTail(data, level, limit, max_line))
                << "data=" << data << " level=" << level << " limit=" << limit << " chunk=" << chunk
                << " max=" << max_line;
          }
        }
      }
    }
  }
}

TEST(LogFollower, StartsNearTheEndAndFollowsAppends) {
  TempDir dir;
  std::string big(10000, 'a');
  dir.Write("log", big + "\nfirst\n");
  LogFollower f(dir.file("log"));
  // The file has 10007 bytes and "\nfirst\n" is 7 of them, so the follower starts at 4887, 5120
  // bytes before the end. That leaves 5113 of the 'a's to read.
  EXPECT_EQ(f.position(), static_cast<int64_t>(big.size() + 7 - 5120));
  auto lines = f.Pass();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(5120 - 7, 'a'));  // the end part of a longer line
  EXPECT_EQ(lines[1], "first");
  EXPECT_TRUE(f.Pass().empty());

  // A line still being written waits for its line end; empty lines give nothing.
  std::string all = big + "\nfirst\n\npart";
  // The first 10007 bytes stay as they were, so to the follower this is an append of "\npart".
  dir.Write("log", all);
  EXPECT_TRUE(f.Pass().empty());
  dir.Write("log", all + "ial\r\n");
  EXPECT_EQ(f.Pass(), std::vector<std::string>{"partial"});

  // Emptied and written afresh: read again from the start.
  dir.Write("log", "new\n");
  // The file drops from 10017 bytes to 4, far below the position reached.
  EXPECT_EQ(f.Pass(), std::vector<std::string>{"new"});

  // An over-long line is skipped, also while it is still being written.
  std::string longline(LogFollower::kMaxLine + 10, 'z');
  dir.Write("log", "new\n" + longline);
  EXPECT_TRUE(f.Pass().empty());
  // The "zz" that completes the long line must not come out as a line of its own; only what
  // follows its line end counts.
  dir.Write("log", "new\n" + longline + "zz\nafter\n");
  EXPECT_EQ(f.Pass(), std::vector<std::string>{"after"});

  // No file yet: position 0, passes find nothing until it appears.
  LogFollower g(dir.file("missing"));
  EXPECT_EQ(g.position(), 0);
  EXPECT_TRUE(g.Pass().empty());
  dir.Write("missing", "hello\n");
  EXPECT_EQ(g.Pass(), std::vector<std::string>{"hello"});
}

TEST(StatCache, FollowsChangesOfSettledFiles) {
  TempDir dir;
  dir.Write("pid", "4242\n");
  dir.Write("history", "a\nb\n");
  StatCache pid(ReadPid), lines(CountLines);
  EXPECT_EQ(pid.Get(dir.file("pid")), 4242);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // old enough to be kept
  EXPECT_EQ(pid.Get(dir.file("pid")), 4242);
  EXPECT_EQ(lines.Get(dir.file("history")), 2);
  // Both versions are 5 bytes long, so the size alone cannot show that the kept 4242 is out of
  // date.
  dir.Write("pid", "4343\n");  // same size, new content
  EXPECT_EQ(pid.Get(dir.file("pid")), 4343);
  dir.Write("history", "a\nb\nc\n");
  EXPECT_EQ(lines.Get(dir.file("history")), 3);
  ::unlink(dir.file("pid").c_str());
  // A removed file must give no value rather than the last one kept.
  EXPECT_EQ(pid.Get(dir.file("pid")), std::nullopt);
}

TEST(Query, ValuesAndIntegers) {
  EXPECT_EQ(QueryValue("limit=5&type=text", "type"), "text");
  // The first of two equal names wins, and its %2F is decoded.
  EXPECT_EQ(QueryValue("path=2025%2F04&path=x", "path"), "2025/04");
  EXPECT_EQ(QueryValue("q=a+b%20c", "q"), "a b c");
  // A pair with a broken escape is passed over, and the search goes on to the next one of that
  // name.
  EXPECT_EQ(QueryValue("path=%zz&path=ok", "path"), "ok");
  // A name without '=' is present with an empty value, unlike a missing name, which gives nullopt.
  EXPECT_EQ(QueryValue("path", "path"), "");
  EXPECT_EQ(QueryValue("other=1", "path"), std::nullopt);
  EXPECT_EQ(ParseInt("+42"), 42);
  EXPECT_EQ(ParseInt("-3"), -3);
  EXPECT_EQ(ParseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt("9223372036854775808"), std::nullopt);
  // The whole text must be a decimal number with at most a sign before it; leading spaces, a bare
  // sign and trailing characters are refused, not cut off.
  for (const char* bad : {"", "abc", "1.5", " 1", "0x10", "+", "1e3"})
    EXPECT_EQ(ParseInt(bad), std::nullopt) << bad;
  EXPECT_EQ(SplitTarget("/api/status?x=1").path, "/api/status");
  // The path is decoded before routing, %74 being 't'. A target in absolute form loses its scheme
  // and host.
  EXPECT_EQ(SplitTarget("/api/sta%74us").path, "/api/status");
  EXPECT_EQ(SplitTarget("http://h:1/api/history?limit=2").query, "limit=2");
  // The trailing slash matters: this path falls through to the index route.
  EXPECT_EQ(RouteOf("/api/logs/"), Route::kIndex);
  EXPECT_EQ(RouteOf("/api/logs/stream"), Route::kLogStream);
}

TEST(Addresses, HostHeaderAndListenAddress) {
  for (const char* ok :
       {"localhost", "LocalHost:8090", "127.0.0.1", "127.1.2.3:80", "[::1]", "[::1]:8090"}) {
    EXPECT_TRUE(LoopbackHost(ok)) << ok;
  }
  for (const char* bad :
       {"", "evil.example", "localhost.evil.example", "127.0.0.1.evil", "128.0.0.1", "[::2]:80",
        "127.0.0.1:x", "0.0.0.0", "[::1]x", "127.0.0", "localhost:80:80"}) {
    EXPECT_FALSE(LoopbackHost(bad)) << bad;
  }
  auto a = SplitListenAddr(":9000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "");
  EXPECT_EQ(a->port, "9000");
  auto b = SplitListenAddr("[::1]:80");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  // Refused in turn for a missing port, a port that is no number, an IPv6 address without
  // brackets, a port above 65535 and brackets with no port.
  for (const char* bad : {"8090", "host:port", "::1:80", "h:70000", "[::1]"}) {
    EXPECT_FALSE(SplitListenAddr(bad)) << bad;
  }
}

TEST(Archive, PathsAndContentTypes) {
  struct Case {
    std::string base, request;
    // nullopt means the request leaves the base. "../a2" gives /srv/a2, which begins with the text
    // "/srv/a" yet lies outside it, so a plain prefix comparison would not do. Under "/" nothing
    // is outside, as ".." at the root stays there. A leading "~" is kept unexpanded.
    std::optional<std::string> want;
  } cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(ResolveArchivePath(c.base, c.request), c.want) << c.request;

  // The same path has one type for viewing and another for download: x.txt is shown as text but
  // downloaded as plain bytes. Case is ignored in extensions, and a dot in a directory name, as in
  // "dir.md/noext", makes none.
  struct Type {
    std::string path, file, download;
  } types[] = {
      {"a/note.MD", "text/plain; charset=utf-8", "text/markdown; charset=utf-8"},
      {"a/x.txt", "text/plain; charset=utf-8", "application/octet-stream"},
      {"shot.png", "image/png", "image/png"},
      {"a.gif", "image/gif", "application/octet-stream"},
      {"a.JPEG", "image/jpeg", "application/octet-stream"},
      {"a.webp", "application/octet-stream", "application/octet-stream"},
      {"dir.md/noext", "application/octet-stream", "application/octet-stream"},
  };
  for (const auto& t : types) {
    EXPECT_EQ(FileContentType(t.path), t.file) << t.path;
    EXPECT_EQ(DownloadContentType(t.path), t.download) << t.path;
  }
  EXPECT_EQ(ContentDisposition("2025/04/20/shot.png"), "attachment; filename=\"shot.png\"");
  EXPECT_EQ(ContentDisposition("a/b/"), "attachment; filename=\"b\"");
  // '\r', '\n' and both quotes each become '_'; left in, they could end the header line or the
  // quoted file name early.
  EXPECT_EQ(ContentDisposition("x\r\nSet-Cookie: a=\"b\".md"),
            "attachment; filename=\"x__Set-Cookie: a=_b_.md\"");
}

}  // namespace
}  // namespace darv::web::detail
