// What the secret filter costs per text before it is archived: the first
// pass (one RE2::Set over the text) is all an ordinary text pays; a text
// with a secret pays for finding and replacing it too.
#include <string>

#include <benchmark/benchmark.h>

#include "secrets/corpus.h"
#include "secrets/secrets.h"

namespace {

using darv::secrets::Check;
using darv::secrets::Mode;

void BM_Ordinary(benchmark::State& state) {
  const std::string text = darv::secrets_test::TypicalText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto scan = Check(text, Mode::kRedact);
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Ordinary)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_WithSecrets(benchmark::State& state) {
  std::string text = darv::secrets_test::TypicalText(4096 - 200);
  text += "\nDB_PASSWORD=Tr0ub4dor-3x\ntoken ghp_0123456789abcdefghijABCDEFGHIJ012345\n";
  for (auto _ : state) {
    auto scan = Check(text, Mode::kRedact);
    benchmark::DoNotOptimize(scan);
  }
}
BENCHMARK(BM_WithSecrets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
