// haircell on a 1,000,000-by-32 signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "frame/scratch.h"
#include "transduction/haircell.h"

namespace {

void BM_haircell(benchmark::State& state) {
  const int nSamples = 1000000, nChannels = 32;
  std::vector<double> in(static_cast<std::size_t>(nSamples) * nChannels);
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = 100 * std::sin(0.01 * static_cast<double>(k));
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
