// Many operations from many threads through one Client: they must all
// succeed, run as channels of the one connection, and not wait for each
// other's slow transfers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "ssh/client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace darv::ssh {
namespace {

using darv::testing::Sshd;
using darv::testing::TempDir;

class ConcurrencyTest : public ::testing::Test {
 protected:
  testing::LogCapture log_;  // keeps the connection's lines out of the output
  TempDir local_home_;
  Sshd sshd_;
};

TEST_F(ConcurrencyTest, ManyOperationsShareOneConnection) {
  Client c(sshd_.ClientConfig(local_home_.file(".darv/known_hosts")));
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.MkdirAll("~/conc"));
  constexpr int kThreads = 16;
  constexpr int kRounds = 3;
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lk(mu);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  const std::string big(3 << 20, 'x');  // several windows' worth
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string path = "~/conc/f" + std::to_string(t) + "_" + std::to_string(r);
        std::string body = (t == 0 && r == 0) ? big : "body " + path;
        if (auto st = c.WriteFile(path, body); !st) fail("write: " + st.error().message());
        auto back = c.ReadFile(path);
        if (!back)
          fail("read: " + back.error().message());
        else if (*back != body)
          fail("read back differs: " + path);
        auto list = c.ListDir("~/conc");
        if (!list) fail("list: " + list.error().message());
        base::Time ts = base::Time::Local(1714571101LL * 1000000000LL + t);
        auto synced = c.SyncItem("text " + std::to_string(t) + "/" + std::to_string(r), ts);
        if (!synced)
          fail("sync: " + synced.error().message());
        else if (synced->empty())
          fail("sync: taken as duplicate");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  auto list = c.ListDir("~/conc");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), size_t(kThreads * kRounds));
  EXPECT_TRUE(c.Disconnect());
}

TEST_F(ConcurrencyTest, ListingIsNotHeldUpByALargeWrite) {
  Client c(sshd_.ClientConfig(local_home_.file(".darv/known_hosts")));
  ASSERT_TRUE(c.MkdirAll("~/slow"));
  const std::string big(96 << 20, 'b');
  std::atomic<bool> write_done{false};
  base::Status write_result;
  std::thread writer([&] {
    write_result = c.WriteBinary("~/slow/big", big);
    write_done = true;
  });
  const std::string local = sshd_.home() + "/slow/big";
  bool begun = darv::testing::WaitFor(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(local, ec) > 0 && !ec;
      },
      std::chrono::seconds(60));
  auto t0 = std::chrono::steady_clock::now();
  auto list = c.ListDir("~/slow");
  bool overtaken = !write_done.load();
  auto list_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  writer.join();
  auto write_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  auto read = c.ReadFile("~/slow/big");
  ASSERT_TRUE(begun);
  ASSERT_TRUE(write_result) << write_result.error().message();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE(overtaken) << "the listing waited for the whole write: listing " << list_ms
                         << " ms, write done after " << write_ms << " ms";
  EXPECT_EQ(std::filesystem::file_size(local), big.size());
}

}  // namespace
}  // namespace darv::ssh

namespace darv::ssh {
namespace {

// A host that allows two sessions at a time (MaxSessions 2): the client
// learns the limit from the first refused channel, and the operations
// beyond it wait for a free session rather than fail; nothing resets the
// connection.
TEST(SessionBudgetTest, OperationsWaitForTheSessionsAHostAllows) {
  testing::LogCapture log;
  TempDir local_home;
  Sshd sshd(testing::SshdOptions{.extra_config = "MaxSessions 2\n"});
  Client c(sshd.ClientConfig(local_home.file(".darv/known_hosts")));
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.MkdirAll("~/budget"));
  constexpr int kThreads = 6;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  const base::Time ts = base::Time::Now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const std::string& what) {
        std::lock_guard lk(mu);
        failures.push_back(what);
      };
      for (int r = 0; r < 3; ++r) {
        auto synced = c.SyncItem(fmt::format("budget text {} {}", t, r), ts);
        if (!synced || synced->empty())
          fail("sync: " + (synced ? "dup" : synced.error().message()));
        auto list = c.ListDir("~/budget");
        if (!list) fail("list: " + list.error().message());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(log.Count("[INFO] The archive host allows "), 1) << log.Text();
  EXPECT_EQ(log.Count("reconnecting"), 0) << log.Text();
  EXPECT_EQ(log.Count("[INFO] SSH connection established"), 1) << log.Text();
}

}  // namespace
}  // namespace darv::ssh
