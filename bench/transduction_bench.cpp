// logadapt on a 1,000,000-by-32 signal.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/signals.h"
#include "frame/scratch.h"
#include "transduction/logadapt.h"

namespace {

using corti::bench::nChannels, corti::bench::nSamples;

void BM_logadapt(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(100, 100);  // non-negative, as the stage expects
  std::vector<double> level(in.size()), ratio(in.size());
  for (auto _ : state) {
    corti::ScratchScope scope;
    corti::logadapt::trans(in.data(), 44100, nSamples, nChannels, level.data(), ratio.data());
    benchmark::DoNotOptimize(level.data());
    benchmark::DoNotOptimize(ratio.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
}
BENCHMARK(BM_logadapt)->Unit(benchmark::kMillisecond);


}  // namespace
