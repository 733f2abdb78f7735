// adaptstage, deadtime and softclip on a 1,000,000-by-32 signal.
#include <benchmark/benchmark.h>

#include <vector>

#include "compression/softclip.h"
#include "bench/signals.h"
#include "frame/scratch.h"
#include "neural/adaptstage.h"
#include "neural/deadtime.h"

namespace {

using corti::bench::nChannels, corti::bench::nSamples;

void BM_adaptstage(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(101, 100);  // positive, as the loop expects
  std::vector<double> out(in.size());
  for (auto _ : state) {
    corti::ScratchScope scope;
    corti::adaptstage::trans(in.data(), nSamples, nChannels, 0.999, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
}
BENCHMARK(BM_adaptstage)->Unit(benchmark::kMillisecond);

void BM_deadtime(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(0.005, 0.005);  // firing probabilities per sample
  // The kernel writes every output (the first 44 samples as zeros) and reads back only what
  // it wrote in the same call.
  std::vector<double> out(in.size(), 0.0);
  for (auto _ : state) {
    corti::ScratchScope scope;
    corti::deadtime::trans(in.data(), 44100, nSamples, nChannels, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
}
BENCHMARK(BM_deadtime)->Unit(benchmark::kMillisecond);

void BM_softclip(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(0, 2);
  std::vector<double> out(in.size());
  for (auto _ : state) {
    corti::softclip::trans(in.data(), nSamples, nChannels, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
}
BENCHMARK(BM_softclip)->Unit(benchmark::kMillisecond);

}  // namespace
