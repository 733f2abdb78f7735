// The stand-in host's own cost on a 1,000,000-by-32 output. BM_output: a fresh host matrix
// first written by a copy, against a zero-filled vector written the same way (what the host
// made before), and a copy into memory already written (reused). BM_haircell_call: the
// haircell plug-in through the host, a fresh output every call, against its kernel into a
// reused output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/signals.h"
#include "frame/scratch.h"
#include "host/host.h"
#include "transduction/haircell.h"

namespace {

using corti::bench::nChannels, corti::bench::nSamples;

void BM_output(benchmark::State& state) {
  const std::vector<double> from(static_cast<std::size_t>(nSamples) * nChannels, 0.5);
  const std::size_t bytes = from.size() * sizeof(double);
  std::vector<double> reused(from.size());
  corti::bench::compare(state, static_cast<double>(from.size()),
                        {{"host",
                          [&] {
                            const corti::host::Array m = corti::host::makeReal(nSamples, nChannels);
                            std::memcpy(mxGetPr(m.get()), from.data(), bytes);
                            benchmark::DoNotOptimize(mxGetPr(m.get()));
                          }},
                         {"zeroed",
                          [&] {
                            std::vector<double> v(from.size());
                            std::memcpy(v.data(), from.data(), bytes);
                            benchmark::DoNotOptimize(v.data());
                          }},
                         {"reused", [&] { std::memcpy(reused.data(), from.data(), bytes); }}});
}
BENCHMARK(BM_output)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_haircell_call(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(0, 100);
  const corti::host::Plugin plugin = corti::host::Plugin::open(CORTI_BENCH_PLUGIN_DIR, "haircell");
  const corti::host::Array signal = corti::host::makeReal(nSamples, nChannels, in);
  const corti::host::Array fs = corti::host::makeReal(1, 1, {44100});
  std::vector<double> out(in.size());
  corti::bench::compare(state, static_cast<double>(in.size()),
                        {{"call",
                          [&] {
                            const corti::host::CallResult r = plugin.call(1, {signal.get(), fs.get()});
                            benchmark::DoNotOptimize(r.outputs.data());
                          }},
                         {"kernel", [&] {
                            corti::ScratchScope scope;
                            corti::haircell::trans(in.data(), 44100, nSamples, nChannels, out.data());
                          }}});
}
BENCHMARK(BM_haircell_call)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
