// logadapt on a 1,000,000-by-32 signal, against its bare library calls.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/signals.h"
#include "frame/scratch.h"
#include "transduction/logadapt.h"

namespace {

using corti::bench::nChannels, corti::bench::nSamples;

void BM_logadapt(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(100, 100);  // non-negative, as the stage expects
  std::vector<double> level(in.size()), ratio(in.size());
  const auto exact = [&] {
    corti::ScratchScope scope;
    corti::logadapt::trans(in.data(), 44100, nSamples, nChannels, level.data(), ratio.data());
  };
  // The stage's three library calls per element on its own arguments: log of the input,
  // exp of half the lifted states (about the log level) and pow(10, y) of the level's
  // exponent, found from the level it gave.
  exact();
  std::vector<double> half(in.size()), power(in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    half[k] = std::log(in[k]) - 3.5;
    power[k] = std::log10((level[k] + 0.15) / 0.14);
  }
  double sum = 0;
  corti::bench::compare(state, static_cast<double>(in.size()),
                        {{"exact", exact},
                         {"fast",
                          [&] {
                            const corti::logadapt::Coefficients p = corti::logadapt::coefficients(44100);
                            std::vector<double> u(nChannels), v(nChannels);
                            const corti::logadapt::State s{u.data(), v.data(), nChannels};
                            corti::logadapt::reset(p, s);
                            corti::logadapt::processFast(p, s, in.data(), level.data(), ratio.data(),
                                                         nSamples);
                          }},
                         {"bare", [&] {
                            for (std::size_t k = 0; k < in.size(); ++k) {
                              level[k] = std::log(in[k]);
                              ratio[k] = std::exp(half[k]);
                              sum += std::pow(10.0, power[k]);
                            }
                          }}});
  benchmark::DoNotOptimize(sum);
  benchmark::DoNotOptimize(level.data());
}
BENCHMARK(BM_logadapt)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
