// haircell and haircellparam on a 1,000,000-by-32 signal: the vector form (trans, as the
// plug-ins run it) against the scalar reference and a plain copy of the same size; and
// haircell's vector form on every target with every count of groups per bundle, over the
// whole signal and in the chain engine's blocks.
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

// The transmitter's states of n channels, in one array.
struct Cells {
  explicit Cells(int n) : values(3 * static_cast<std::size_t>(n)) {}
  corti::meddis::State state(int n) { return {values.data(), values.data() + n, values.data() + 2 * n, n}; }
  std::vector<double> values;
};

const bool registered =
    (corti::bench::registerTargets(
         "haircell",
         [](bool block) {
           using corti::bench::kBlock, corti::bench::kBlockChannels, corti::bench::kBlocks;
           const corti::meddis::Coefficients p = corti::haircell::coefficients(44100);
           const int n = block ? kBlock : nSamples, channels = block ? kBlockChannels : nChannels;
           const int calls = block ? kBlocks : 1;
           auto in = std::make_shared<std::vector<double>>(corti::bench::sineMatrix(0, 100, n, channels));
           auto out = std::make_shared<std::vector<double>>(in->size());
           auto cells = std::make_shared<Cells>(channels);
           const auto run = [=](auto form) {
             const corti::meddis::State s = cells->state(channels);
             corti::meddis::reset(p, s);
             for (int k = 0; k < calls; ++k) form(s, in->data(), out->data(), n);
           };
           return corti::bench::Use{
               static_cast<double>(in->size()) * calls,
               [=](int groups) {
                 run([&](const corti::meddis::State& s, const double* x, double* y, int m) {
                   corti::meddis::processGroups(p, s, x, y, m, groups);
                 });
               },
               {{"scalar", [=] {
                   run([&](const corti::meddis::State& s, const double* x, double* y, int m) {
                     corti::meddis::processScalar(p, s, x, y, m);
                   });
                 }}}};
         }),
     true);

}  // namespace
