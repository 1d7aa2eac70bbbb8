// Archives distinct ~300-byte texts through one Client to a private loopback
// sshd and prints items/s and the per-item latency of each way: one
// SyncItem after another, the same three steps as separate operations
// (ExistsByHash, MkdirAll, WriteFile: a command each), SyncBatch, and
// SyncItem from concurrent workers. With --sshd-info it only starts the
// server, prints "port user key home" on one line and waits for standard
// input to close, so that bench.sh can run its shell baselines against the
// same server.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "ssh/client.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Text(int run, int i) {
  std::string s = "Bench item " + std::to_string(run) + "-" + std::to_string(i) + ": ";
  while (s.size() < 300) s += "lorem ipsum dolor sit amet ";
  return s.substr(0, 300);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const std::string& label, int items, double secs, std::vector<double> lat_ms) {
  std::sort(lat_ms.begin(), lat_ms.end());
  auto pct = [&](double p) { return lat_ms[static_cast<size_t>(p * (lat_ms.size() - 1))]; };
  std::printf("%-28s %6.1f items/s   latency ms: p50 %.2f  p90 %.2f  max %.2f\n", label.c_str(),
              items / secs, pct(0.5), pct(0.9), lat_ms.back());
  std::fflush(stdout);
}

// Runs `one` for items 0..n-1 in order, timing each; false when one fails.
bool Sequential(const std::string& label, int items, const std::function<bool(int)>& one) {
  std::vector<double> lat;
  const auto start = Clock::now();
  for (int i = 0; i < items; ++i) {
    const auto t0 = Clock::now();
    if (!one(i)) return false;
    lat.push_back(Ms(Clock::now() - t0));
  }
  Report(label, items, std::chrono::duration<double>(Clock::now() - start).count(), lat);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace darv;
  testing::TempDir local_home;
  testing::Sshd sshd;
  if (argc > 1 && std::string(argv[1]) == "--sshd-info") {
    std::cout << sshd.port() << " " << sshd.user() << " " << sshd.key_path() << " " << sshd.home()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  const int items = argc > 1 ? std::atoi(argv[1]) : 200;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 8;
  base::SetLogSink([](std::string_view) {});
  ssh::Client c(sshd.ClientConfig(local_home.file(".darv/known_hosts"), "~/bench"));
  if (!c.Connect()) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  const base::Time ts = base::Time::Now();
  auto fail = [](const char* what, const base::Result<std::string>& r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r ? "duplicate" : r.error().message().c_str());
    return false;
  };

  bool ok = Sequential("client, SyncItem", items, [&](int i) {
    auto r = c.SyncItem(Text(1, i), ts);
    return (r && !r->empty()) || fail("SyncItem", r);
  });

  // The three steps one command each, as archiving was before it became one
  // script (without the probes that preceded each of them).
  const std::string day = "~/bench-steps/" + ts.Format("%Y/%m/%d");
  ok = ok && Sequential("client, three operations", items, [&](int i) {
         const std::string text = Text(2, i);
         if (c.ExistsByHash(ts.Format("%Y/%m/%d"), "0123456789abcdef0123456789abcdef")) {
           return false;
         }
         return c.MkdirAll(day) && c.WriteFile(day + "/item_" + std::to_string(i) + ".md", text);
       });

  {
    std::vector<std::string> texts;
    for (int i = 0; i < items; ++i) texts.push_back(Text(3, i));
    std::vector<ssh::SyncRequest> reqs;
    for (const auto& t : texts) reqs.push_back({false, t, ts});
    const auto start = Clock::now();
    auto results = c.SyncBatch(reqs);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& r : results) ok = ok && ((r && !r->empty()) || fail("SyncBatch", r));
    std::vector<double> per_item(items, secs * 1000 / items);
    Report("client, SyncBatch", items, secs, per_item);
  }

  std::vector<double> lat2(items);
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < items;) {
        auto t0 = Clock::now();
        auto r = c.SyncItem(Text(4, i), ts);
        if (!r || r->empty()) ++failed;
        lat2[i] = Ms(Clock::now() - t0);
      }
    });
  }
  for (auto& t : pool) t.join();
  Report("client, " + std::to_string(workers) + " workers", items,
         std::chrono::duration<double>(Clock::now() - start).count(), lat2);
  if (failed > 0) std::fprintf(stderr, "%d concurrent items failed\n", failed.load());
  (void)c.Disconnect();
  return ok && failed == 0 ? 0 : 1;
}
