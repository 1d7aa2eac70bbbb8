// Recent(20) over a full history (2001 lines) and one Append.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "history/store.h"

namespace {

using darv::history::Entry;
using darv::history::Store;

std::string MakeHistory(int lines) {
  char tmpl[] = "/tmp/darv-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/history.jsonl";
  std::string text;
  Entry e{"", std::string(300, 'x'), "text", darv::base::Time::Now(),
          "~/darv_archive/2025/04/20/x.md"};
  for (int i = 0; i < lines; ++i) {
    e.ID = darv::history::NewEntryID(e.Timestamp);
    text += darv::history::EncodeEntry(e) + "\n";
  }
  (void)darv::base::WriteWholeFile(path, text, 0600);
  return path;
}

void BM_Recent20(benchmark::State& state) {
  Store store(MakeHistory(2001));
  for (auto _ : state) {
    auto r = store.Recent(20);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Recent20)->Unit(benchmark::kMicrosecond);

void BM_Append(benchmark::State& state) {
  // 1000 lines: appends stay clear of the compaction threshold.
  auto store = std::make_unique<Store>(MakeHistory(1000));
  Entry e{"", std::string(300, 'y'), "text", {}, "~/darv_archive/2025/04/20/y.md"};
  int n = 0;
  for (auto _ : state) {
    if (++n > 900) {  // keep below the compaction threshold
      state.PauseTiming();
      store = std::make_unique<Store>(MakeHistory(1000));
      n = 0;
      state.ResumeTiming();
    }
    auto st = store->Append(e);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
