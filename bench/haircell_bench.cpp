// haircell on a 1,000,000-by-32 signal.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/signals.h"
#include "frame/scratch.h"
#include "transduction/haircell.h"

namespace {

void BM_haircell(benchmark::State& state) {
  using corti::bench::nChannels, corti::bench::nSamples;
  const std::vector<double> in = corti::bench::sineMatrix(0, 100);
  std::vector<double> out(in.size());
  for (auto _ : state) {
    corti::ScratchScope scope;
    corti::haircell::trans(in.data(), 44100, nSamples, nChannels, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
}
BENCHMARK(BM_haircell)->Unit(benchmark::kMillisecond);

}  // namespace
