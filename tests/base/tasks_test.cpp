#include "base/tasks.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace darv::base {
namespace {

using namespace std::chrono_literals;

// Starts real threads, but only after refusing the first `refusals` starts.
struct RefusingStarter {
  std::shared_ptr<std::atomic<int>> refusals;
  std::shared_ptr<std::atomic<int>> tries = std::make_shared<std::atomic<int>>(0);
  Status operator()(const std::function<void()>& body) const {
    ++*tries;
    if (refusals->fetch_sub(1) > 0) return Fail("Resource temporarily unavailable");
    std::thread(body).detach();
    return {};
  }
};

TEST(TaskGroupTest, StopReachesEveryTaskAndWaitsAreBounded) {
  TaskGroup tasks;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Spawn("sleeper", [&](std::stop_token stop) {
      SleepFor(stop, 1h);
      ++ended;
    }));
  }
  // Tasks that wait for the stop are still running after a short bound.
  EXPECT_FALSE(tasks.WaitFor(20ms));
  EXPECT_EQ(ended, 0);
  tasks.RequestStop();
  ASSERT_TRUE(tasks.WaitFor(10s));
  EXPECT_EQ(ended, 3);

  // A task spawned after the stop still runs, its token already stopped.
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(tasks.Spawn("late", [&](std::stop_token stop) { saw_stop = stop.stop_requested(); }));
  ASSERT_TRUE(tasks.WaitFor(10s));
  EXPECT_TRUE(saw_stop);
}

TEST(TaskGroupTest, DestroyingTheGroupStopsAndWaitsForItsTasks) {
  std::atomic<bool> done{false};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    TaskGroup tasks;
    ASSERT_TRUE(tasks.Spawn("holder", [&done, held = std::move(held)](std::stop_token stop) {
      SleepFor(stop, 1h);
      done = true;
    }));
  }
  EXPECT_TRUE(done);
  // What the task held is gone once the group has waited for it.
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroupTest, ACallerWaitsForAThreadTheSystemRefuses) {
  testing::LogCapture log;
  RefusingStarter starter{std::make_shared<std::atomic<int>>(3)};
  TaskGroup tasks(starter);
  std::atomic<bool> ran{false};
  // Returns only once a thread has started.
  ASSERT_TRUE(tasks.Spawn("hand-off", [&](std::stop_token) { ran = true; }));
  EXPECT_EQ(*starter.tries, 4);
  ASSERT_TRUE(tasks.WaitFor(10s));
  EXPECT_TRUE(ran);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] No thread for hand-off yet, waiting for one: "
                          "Resource temporarily unavailable"),
            std::string::npos)
      << lines[0];
}

TEST(TaskGroupTest, AStopEndsTheWaitForAThreadAndDropsTheTask) {
  testing::LogCapture log;
  RefusingStarter starter{std::make_shared<std::atomic<int>>(1 << 30)};
  TaskGroup tasks(starter);
  std::thread stopper([&] {
    testing::WaitFor([&] { return *starter.tries >= 2; }, 10s);
    tasks.RequestStop();
  });
  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks.Spawn("worker", [&](std::stop_token) { ran = true; }));
  stopper.join();
  EXPECT_TRUE(tasks.WaitFor(0s));  // the dropped task is not counted as running
  EXPECT_FALSE(ran);
}

// Tasks one after another share a thread; one handed over while the others
// are busy starts at once on a thread of its own; a waiting thread ends
// after the linger, or at once when the group stops.
TEST(TaskLanesTest, ReusesAWaitingThreadAndStartsANewOneWhenAllAreBusy) {
  RefusingStarter starter{std::make_shared<std::atomic<int>>(0)};
  TaskGroup tasks(starter);
  TaskLanes lanes(tasks, "item", 300ms);
  std::mutex mu;
  std::vector<std::thread::id> ran;
  auto record = [&] {
    std::lock_guard lock(mu);
    ran.push_back(std::this_thread::get_id());
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return ran.size();
  };
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(lanes.Run(record));
    ASSERT_TRUE(testing::WaitFor([&] { return count() == i && lanes.Waiting() == 1; }, 10s));
  }
  EXPECT_EQ(*starter.tries, 1);
  EXPECT_EQ(ran[1], ran[0]);
  EXPECT_EQ(ran[2], ran[0]);

  // The first task waits for the second, which therefore runs beside it.
  std::atomic<bool> second{false};
  ASSERT_TRUE(lanes.Run([&] {
    testing::WaitFor([&] { return second.load(); }, 10s);
    record();
  }));
  ASSERT_TRUE(lanes.Run([&] {
    second = true;
    record();
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return count() == 5; }, 10s));
  EXPECT_EQ(*starter.tries, 2);
  ASSERT_TRUE(testing::WaitFor([&] { return lanes.Waiting() == 2; }, 10s));

  // Both threads end after the linger, without a stop.
  EXPECT_TRUE(tasks.WaitFor(10s));

  // A waiting thread ends at the stop, well before its linger.
  TaskLanes slow(tasks, "item", 1h);
  ASSERT_TRUE(slow.Run(record));
  ASSERT_TRUE(testing::WaitFor([&] { return count() == 6; }, 10s));
  EXPECT_FALSE(tasks.WaitFor(50ms));
  tasks.RequestStop();
  EXPECT_TRUE(tasks.WaitFor(10s));
}

}  // namespace
}  // namespace darv::base
