// logadapt and haircellparam on a 1,000,000-by-32 signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "frame/scratch.h"
#include "transduction/haircellparam.h"
#include "transduction/logadapt.h"

namespace {

constexpr int nSamples = 1000000, nChannels = 32;

std::vector<double> signal(double offset) {
  std::vector<double> in(static_cast<std::size_t>(nSamples) * nChannels);
  for (std::size_t k = 0; k < in.size(); ++k)
    in[k] = offset + 100 * std::sin(0.01 * static_cast<double>(k));
  return in;
}

void BM_logadapt(benchmark::State& state) {
  const std::vector<double> in = signal(100);  // non-negative, as the stage expects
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

void BM_haircellparam(benchmark::State& state) {
  const std::vector<double> in = signal(0);
  std::vector<double> out(in.size());
  for (auto _ : state) {
    corti::ScratchScope scope;
    corti::haircellparam::trans(in.data(), 44100, nSamples, nChannels, out.data(), 3, 250, 2600, 7,
                                2000, 5000, 80);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
}
BENCHMARK(BM_haircellparam)->Unit(benchmark::kMillisecond);

}  // namespace
