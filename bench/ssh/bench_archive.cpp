// Archives distinct ~300-byte texts through one Client to a private loopback
// sshd, sequentially and with concurrent workers, and prints items/s and the
// per-item latency. With --sshd-info it only starts the server, prints
// "port user key home" on one line and waits for standard input to close, so
// that bench.sh can run its shell baselines against the same server.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

void Report(const char* label, int items, double secs, std::vector<double> lat_ms) {
  std::sort(lat_ms.begin(), lat_ms.end());
  auto pct = [&](double p) { return lat_ms[static_cast<size_t>(p * (lat_ms.size() - 1))]; };
  std::printf("%-28s %6.1f items/s   latency ms: p50 %.2f  p90 %.2f  max %.2f\n", label,
              items / secs, pct(0.5), pct(0.9), lat_ms.back());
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

  std::vector<double> lat;
  auto start = Clock::now();
  for (int i = 0; i < items; ++i) {
    auto t0 = Clock::now();
    auto r = c.SyncItem(Text(1, i), ts);
    if (!r || r->empty()) {
      std::fprintf(stderr, "sync failed: %s\n", r ? "duplicate" : r.error().message().c_str());
      return 1;
    }
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Report("client, sequential", items, std::chrono::duration<double>(Clock::now() - start).count(),
         lat);

  std::vector<double> lat2(items);
  std::atomic<int> next{0}, failed{0};
  start = Clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < items;) {
        auto t0 = Clock::now();
        auto r = c.SyncItem(Text(2, i), ts);
        if (!r || r->empty()) ++failed;
        lat2[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (auto& t : pool) t.join();
  std::string label = "client, " + std::to_string(workers) + " workers";
  Report(label.c_str(), items, std::chrono::duration<double>(Clock::now() - start).count(), lat2);
  if (failed > 0) std::fprintf(stderr, "%d concurrent items failed\n", failed.load());
  (void)c.Disconnect();
  return failed > 0;
}
