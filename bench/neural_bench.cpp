// adaptstage, deadtime and softclip on a 1,000,000-by-32 signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "compression/softclip.h"
#include "frame/scratch.h"
#include "neural/adaptstage.h"
#include "neural/deadtime.h"

namespace {

constexpr int nSamples = 1000000, nChannels = 32;

// offset + scale * (1 + sin): positive for positive offsets, as the loop expects.
std::vector<double> signal(double offset, double scale) {
  std::vector<double> in(static_cast<std::size_t>(nSamples) * nChannels);
  for (std::size_t k = 0; k < in.size(); ++k)
    in[k] = offset + scale * (1 + std::sin(0.01 * static_cast<double>(k)));
  return in;
}

void BM_adaptstage(benchmark::State& state) {
  const std::vector<double> in = signal(1, 100);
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
  const std::vector<double> in = signal(0, 0.005);  // firing probabilities per sample
  // Zero-filled once: with 44 dead samples the kernel reads only what it wrote in the same
  // call or the first 44 samples, which it never writes.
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
  const std::vector<double> in = signal(-2, 2);
  std::vector<double> out(in.size());
  for (auto _ : state) {
    corti::softclip::trans(in.data(), nSamples, nChannels, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(in.size()));
}
BENCHMARK(BM_softclip)->Unit(benchmark::kMillisecond);

}  // namespace
