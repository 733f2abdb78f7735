// The engine as `corti chain --save none` runs it: 10 s of sound at 44.1 kHz, 64 channels,
// the default chain (the fixed-constant hair cell, five adaptation loops, deadtime and
// softclip), nothing saved but the last stage's output, which the threads hand to the
// picture's reducer channels by channels. On 1, 2, 3, 4, 7 and 15 threads and in blocks of
// 1000, 2000 and 4000 samples; each reports the real-time factor (seconds of sound per
// second) over the repetitions: its median, and the fastest run's (the time's min, the
// factor's max). Pin it to the cores it may use (taskset) and read only the thread counts
// that fit them (--benchmark_filter='threads:[1-4]/').
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bench/signals.h"
#include "chain/engine.h"
#include "io/neurogram.h"

namespace {

void BM_engine_picture(benchmark::State& state) {
  const double fs = 44100, seconds = 10;
  corti::chain::Settings s;
  s.threads = static_cast<int>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  static const std::vector<double> x = corti::bench::harmonicSound(fs, seconds);
  corti::chain::Meter meter;
  meter.add(x.data(), x.size());
  const double gain = corti::chain::levelGain(meter.rms(), 60);
  const std::size_t nChannels = static_cast<std::size_t>(s.nChannels);
  for (auto _ : state) {
    corti::chain::Engine engine(fs, s, gain, {corti::chain::Output::softclip}, block);
    corti::io::ColumnReducer picture(x.size(), nChannels, false, 0);
    engine.process(
        x.data(), x.size(),
        [&](const corti::chain::Block& b) { picture.advance(static_cast<std::size_t>(b.nSamples)); },
        [&](const corti::chain::Block& b) {
          picture.addChannels(b.data, static_cast<std::size_t>(b.first), static_cast<std::size_t>(b.nSamples),
                              static_cast<std::size_t>(b.channel), static_cast<std::size_t>(b.nChannels));
        });
    benchmark::DoNotOptimize(picture.values());
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_engine_picture)
    ->ArgNames({"threads", "block"})
    ->ArgsProduct({{1, 2, 3, 4, 7, 15}, {1000, 2000, 4000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->DisplayAggregatesOnly(true);

}  // namespace
