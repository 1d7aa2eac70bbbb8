// The cached readers of the state files behind the status answer, on a
// clock the tests set.
#include "web/state_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "support/temp_dir.h"

namespace darv::web::detail {
namespace {

using testing::TempDir;

// Counts its calls, so that a test tells a kept value from a fresh load.
std::atomic<int> pidLoads{0};
std::optional<int64_t> CountingReadPid(const std::string& path) {
  ++pidLoads;
  return RecordedPid(path);
}

// Sets a file's modification time a minute back (its change time becomes
// now), as a file last written a while ago. A rewrite after that changes
// the modification time even within one tick of the file system's clock.
void BackDate(const std::string& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

int64_t ChangeTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ctim.tv_sec;
}

// A change within the granularity of the file times would go unseen, so a
// value is kept only when both times are two seconds old.
TEST(StatCache, KeepsOnlySettledValues) {
  struct Case {
    const char* name;
    bool back_dated;  // only the change time is recent
    int64_t later;    // seconds after the last change
    int want_loads;   // for two requests
  } cases[] = {
      {"just written", false, 1, 2},
      {"settled", false, 2, 1},
      {"modification time set back", true, 1, 2},
      {"modification time set back, settled", true, 2, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file("pid");
    dir.Write("pid", "4242\n");
    if (c.back_dated) BackDate(path);
    const int64_t now = ChangeTime(path) + c.later;
    StatCache<int64_t> pid(CountingReadPid, [now] { return now; });
    pidLoads = 0;
    EXPECT_EQ(pid.Get(path), 4242) << c.name;
    EXPECT_EQ(pid.Get(path), 4242) << c.name;
    EXPECT_EQ(pidLoads, c.want_loads) << c.name;
  }
}

TEST(StatCache, FollowsChangesOfSettledFiles) {
  TempDir dir;
  dir.Write("pid", "4242\n");
  dir.Write("history", "a\nb\n");
  BackDate(dir.file("pid"));
  int64_t now = ChangeTime(dir.file("pid"));
  StatCache<int64_t> pid(RecordedPid, [&now] { return now; }),
      lines(CountLines, [&now] { return now; });
  EXPECT_EQ(pid.Get(dir.file("pid")), 4242);
  now += 2;  // old enough to be kept
  EXPECT_EQ(pid.Get(dir.file("pid")), 4242);
  EXPECT_EQ(lines.Get(dir.file("history")), 2);
  dir.Write("pid", "4343\n");  // same size, new content
  EXPECT_EQ(pid.Get(dir.file("pid")), 4343);
  dir.Write("history", "a\nb\nc\n");
  EXPECT_EQ(lines.Get(dir.file("history")), 3);
  ::unlink(dir.file("pid").c_str());
  EXPECT_EQ(pid.Get(dir.file("pid")), std::nullopt);
}

}  // namespace
}  // namespace darv::web::detail
