#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "retry/retry.h"

namespace darv::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct Counter {
  int calls = 0;
  int fail_first = 1 << 30;
  base::Status operator()() {
    ++calls;
    if (calls <= fail_first) return base::Failf("attempt {} failed", calls);
    return {};
  }
};

TEST(RetryTest, AttemptCountsAndFinalError) {
  struct Case {
    int64_t retries;
    int fail_first;
    int want_calls;
    bool want_ok;
  } cases[] = {
      {0, 1 << 30, 1, false},
      {3, 1 << 30, 4, false},
      {5, 2, 3, true},
      {0, 0, 1, true},
  };
  for (const auto& c : cases) {
    Counter op{0, c.fail_first};
    std::stop_source never;
    auto st = Do(never.get_token(), c.retries, nanoseconds(0), std::chrono::seconds(30),
                 [&] { return op(); });
    EXPECT_EQ(op.calls, c.want_calls);
    EXPECT_EQ(bool(st), c.want_ok);
    if (!st) {
      EXPECT_EQ(st.error().message(),
                fmt::format("failed after {} retries: attempt {} failed", c.retries, c.want_calls));
      ASSERT_NE(st.error().cause(), nullptr);
      EXPECT_EQ(st.error().cause()->message(), fmt::format("attempt {} failed", c.want_calls));
    }
  }
}

TEST(RetryTest, NegativeCountMakesNoAttempt) {
  Counter op;
  auto st = Do(std::stop_token(), -1, nanoseconds(0), nanoseconds(0), [&] { return op(); });
  EXPECT_FALSE(st);
  EXPECT_EQ(op.calls, 0);
}

TEST(RetryTest, WaitsGrowAndStayWithinBounds) {
  // Initial 10 ms: waits in [10,20), [20,40), then capped base 25 -> [25,50).
  std::vector<std::chrono::steady_clock::time_point> at;
  auto st = Do(std::stop_token(), 3, milliseconds(10), milliseconds(25), [&]() -> base::Status {
    at.push_back(std::chrono::steady_clock::now());
    return base::Fail("no");
  });
  ASSERT_FALSE(st);
  ASSERT_EQ(at.size(), 4u);
  auto gap = [&](int i) {
    return std::chrono::duration_cast<milliseconds>(at[i + 1] - at[i]).count();
  };
  EXPECT_GE(gap(0), 10);
  EXPECT_GE(gap(1), 20);
  EXPECT_GE(gap(2), 25);
}

TEST(RetryTest, StopDuringWaitEndsWithoutAnotherAttempt) {
  std::stop_source stop;
  Counter op;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  auto st = Do(stop.get_token(), 3, std::chrono::seconds(20), std::chrono::seconds(30),
               [&] { return op(); });
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(op.calls, 1);
}

}  // namespace
}  // namespace darv::retry
