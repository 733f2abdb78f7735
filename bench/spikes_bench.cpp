// The spike trains' cost per fibre and sample: 64 channels of a second at 44100 Hz of a
// firing probability like the hair cell's for a tone (rest at about 50 spikes/s, driven up
// to several hundred), for 1, 10 and 100 fibres per channel, in blocks of 4000 samples as
// the engine hands them out. The counter ns/fibre-sample is what one fibre costs a sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "chain/spikes.h"

namespace {

constexpr double kFs = 44100;
constexpr int kChannels = 64, kSamples = 44100, kBlock = 4000;

void BM_spikes(benchmark::State& state) {
  const int fibres = static_cast<int>(state.range(0));
  std::vector<double> p(static_cast<std::size_t>(kSamples) * kChannels);
  for (int c = 0; c < kChannels; ++c)
    for (int t = 0; t < kSamples; ++t)
      p[static_cast<std::size_t>(c) * kSamples + t] =
          0.001 + 0.01 * (c % 8) / 8.0 * (1 + std::sin(2 * M_PI * 1000 * t / kFs));
  const corti::spikes::Params params = corti::spikes::params(kFs, kChannels, fibres, 1);
  std::vector<double> block(static_cast<std::size_t>(kBlock) * kChannels);
  std::size_t count = 0;
  for (auto _ : state) {
    corti::spikes::State s;
    corti::spikes::reset(params, s);
    std::vector<corti::spikes::Spike> out;
    for (int first = 0; first < kSamples; first += kBlock) {
      const int m = std::min(kBlock, kSamples - first);
      for (int c = 0; c < kChannels; ++c)
        std::copy_n(p.data() + static_cast<std::size_t>(c) * kSamples + first, m,
                    block.data() + static_cast<std::size_t>(c) * m);
      corti::spikes::process(params, s, block.data(), m, out);
    }
    corti::spikes::sortSpikes(out);
    count = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const double fibreSamples = static_cast<double>(fibres) * kChannels * kSamples;
  state.counters["ns/fibre-sample"] = benchmark::Counter(
      fibreSamples * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["spikes/s/fibre"] = static_cast<double>(count) / (fibres * kChannels);
}
BENCHMARK(BM_spikes)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
