// haircell and haircellparam on a 1,000,000-by-32 signal: the vector form (trans, as the
// plug-ins run it) against the scalar reference and a plain copy of the same size.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/signals.h"
#include "frame/scratch.h"
#include "transduction/haircell.h"
#include "transduction/haircellparam.h"

namespace {

using corti::bench::nChannels, corti::bench::nSamples;

void forms(benchmark::State& state, const corti::meddis::Coefficients& p) {
  const std::vector<double> in = corti::bench::sineMatrix(0, 100);
  std::vector<double> out(in.size()), cells(3 * nChannels);
  const corti::meddis::State s{cells.data(), cells.data() + nChannels, cells.data() + 2 * nChannels,
                               nChannels};
  corti::bench::compare(state, static_cast<double>(in.size()),
                        {{"vector",
                          [&] {
                            corti::ScratchScope scope;
                            corti::meddis::trans(p, in.data(), nSamples, nChannels, out.data());
                          }},
                         {"scalar",
                          [&] {
                            corti::meddis::reset(p, s);
                            corti::meddis::processScalar(p, s, in.data(), out.data(), nSamples);
                          }},
                         corti::bench::plainCopy(out)});
  benchmark::DoNotOptimize(out.data());
}

void BM_haircell(benchmark::State& state) { forms(state, corti::haircell::coefficients(44100)); }
BENCHMARK(BM_haircell)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_haircellparam(benchmark::State& state) {
  forms(state, corti::haircellparam::coefficients(44100, {3, 250, 2600, 7, 2000, 5000, 80}));
}
BENCHMARK(BM_haircellparam)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
