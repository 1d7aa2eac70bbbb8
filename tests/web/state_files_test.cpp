// The cached readers of the state files behind the status answer.
#include "web/state_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.h"

namespace darv::web::detail {
namespace {

using testing::TempDir;

TEST(StatCache, FollowsChangesOfSettledFiles) {
  TempDir dir;
  dir.Write("pid", "4242\n");
  dir.Write("history", "a\nb\n");
  StatCache pid(ReadPid), lines(CountLines);
  EXPECT_EQ(pid.Get(dir.file("pid")), 4242);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // old enough to be kept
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
