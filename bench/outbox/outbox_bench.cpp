// What writing ahead costs per item: its outbox record written durably
// (temporary file, fsync, rename, fsync of the folder) and removed once the
// item is archived, beside the same bytes written and removed without fsync
// or rename. The difference is the price of durability; both include the
// encoding (the header line, with the content's MD5 when the item has none
// yet). Sizes: a short text, a long text, an image.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "outbox/outbox.h"

namespace {

using darv::outbox::Item;

// A fresh folder on the file system that DARV_BENCH_DIR names (default
// /tmp): run it where the state directory lives.
std::string NewDir() {
  const char* root = std::getenv("DARV_BENCH_DIR");
  std::string tmpl = std::string(root != nullptr ? root : "/tmp") + "/darv-outbox-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

Item ItemOf(size_t bytes) {
  bool image = bytes > 100'000;
  return {image ? darv::outbox::Kind::kImage : darv::outbox::Kind::kText,
          darv::outbox::Source::kClipboard, darv::base::Time::Now(), std::string(bytes, 'x')};
}

void BM_WriteAheadAndDone(benchmark::State& state) {
  std::string dir = NewDir();
  darv::outbox::Outbox box(dir + "/outbox", 0);
  Item item = ItemOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto claim = box.Put(item);
    if (!claim) state.SkipWithError(claim.error().message().c_str());
    claim->Done();
  }
  ::rmdir((dir + "/outbox").c_str());
  ::rmdir(dir.c_str());
}

void BM_PlainWriteAndUnlink(benchmark::State& state) {
  std::string dir = NewDir();
  std::string path = dir + "/record.item";
  Item item = ItemOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!darv::base::WriteWholeFile(path, darv::outbox::Encode(item), 0600)) {
      state.SkipWithError("write failed");
    }
    ::unlink(path.c_str());
  }
  ::rmdir(dir.c_str());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(200)->Arg(4096)->Arg(512 * 1024);
  b->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_WriteAheadAndDone)->Apply(Sizes);
BENCHMARK(BM_PlainWriteAndUnlink)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
