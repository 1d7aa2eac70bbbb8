// The log line parser and the two log readers, over files in a private
// directory.
#include "web/log_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>

#include "base/files.h"
#include "support/temp_dir.h"
#include "web/server.h"

namespace darv::web::detail {
namespace {

using testing::TempDir;
using Fields = std::map<std::string, std::string>;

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
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    std::string line = data.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? data.size() : nl + 1;
    if (line.size() >= max_line) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (LevelMatches(line, level)) lines.push_back(line);
  }
  if (static_cast<int64_t>(lines.size()) > limit) lines.erase(lines.begin(), lines.end() - limit);
  return lines;
}

TEST(ReadLogTail, AgreesWithForwardReading) {
  TempDir dir;
  std::mt19937 rng(7);
  const char* pieces[] = {"[INFO] a", "[WARN] b", "[ERROR]c", "x", "", "\r", "long-long-long-line",
                          "[WARN]"};
  for (int round = 0; round < 120; ++round) {
    std::string data;
    int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      int parts = static_cast<int>(rng() % 4);
      for (int p = 0; p < parts; ++p) data += pieces[rng() % 8];
      if (i + 1 < n || rng() % 2) data += "\n";
    }
    dir.Write("log", data);
    auto fd = base::OpenFile(dir.file("log"), O_RDONLY);
    ASSERT_TRUE(fd);
    for (std::string_view level : {"", "all", "WARN", "warn"}) {
      for (int64_t limit : {1, 3, 200}) {
        for (size_t chunk : {1, 2, 5, 64}) {
          for (size_t max_line : {6, 30, 1 << 20}) {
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
  EXPECT_EQ(f.position(), static_cast<int64_t>(big.size() + 7 - 5120));
  auto lines = f.Pass();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(5120 - 7, 'a'));  // the end part of a longer line
  EXPECT_EQ(lines[1], "first");
  EXPECT_TRUE(f.Pass().empty());

  // A line still being written waits for its line end; empty lines give nothing.
  std::string all = big + "\nfirst\n\npart";
  dir.Write("log", all);
  EXPECT_TRUE(f.Pass().empty());
  dir.Write("log", all + "ial\r\n");
  EXPECT_EQ(f.Pass(), std::vector<std::string>{"partial"});

  // Emptied and written afresh: read again from the start.
  dir.Write("log", "new\n");
  EXPECT_EQ(f.Pass(), std::vector<std::string>{"new"});

  // An over-long line is skipped, also while it is still being written.
  std::string longline(LogFollower::kMaxLine + 10, 'z');
  dir.Write("log", "new\n" + longline);
  EXPECT_TRUE(f.Pass().empty());
  dir.Write("log", "new\n" + longline + "zz\nafter\n");
  EXPECT_EQ(f.Pass(), std::vector<std::string>{"after"});

  // No file yet: position 0, passes find nothing until it appears.
  LogFollower g(dir.file("missing"));
  EXPECT_EQ(g.position(), 0);
  EXPECT_TRUE(g.Pass().empty());
  dir.Write("missing", "hello\n");
  EXPECT_EQ(g.Pass(), std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace darv::web::detail
