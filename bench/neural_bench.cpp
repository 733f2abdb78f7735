// On a 1,000,000-by-32 signal: adaptstage's and deadtime's vector forms (trans, as the
// plug-ins run them) against their scalar references and a plain copy of the same size;
// softclip against the bare library calls it makes, and in the fast mathematics mode; and
// deadtime's vector form on every target with every count of groups per bundle, over the
// whole signal and in the chain engine's blocks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench/signals.h"
#include "compression/softclip.h"
#include "frame/scratch.h"
#include "neural/adaptstage.h"
#include "neural/deadtime.h"

namespace {

using corti::bench::nChannels, corti::bench::nSamples;

void BM_adaptstage(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(101, 100);  // positive, as the loop expects
  std::vector<double> out(in.size()), divisor(nChannels);
  const corti::adaptstage::Coefficients p = corti::adaptstage::coefficients(0.999);
  const corti::adaptstage::State s{divisor.data(), nChannels};
  corti::bench::compare(state, static_cast<double>(in.size()),
                        {{"vector",
                          [&] {
                            corti::ScratchScope scope;
                            corti::adaptstage::trans(in.data(), nSamples, nChannels, 0.999, out.data());
                          }},
                         {"scalar",
                          [&] {
                            corti::adaptstage::reset(p, s);
                            corti::adaptstage::processScalar(p, s, in.data(), out.data(), nSamples);
                          }},
                         corti::bench::plainCopy(out)});
  benchmark::DoNotOptimize(out.data());
}
BENCHMARK(BM_adaptstage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_deadtime(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(0.005, 0.005);  // firing probabilities per sample
  // The kernel writes every output (the first 44 samples as zeros) and reads back only what
  // it wrote in the same call.
  std::vector<double> out(in.size());
  corti::bench::compare(state, static_cast<double>(in.size()),
                        {{"kernel",
                          [&] {
                            corti::ScratchScope scope;
                            corti::deadtime::trans(in.data(), 44100, nSamples, nChannels, out.data());
                          }},
                         {"scalar",
                          [&] {
                            const corti::deadtime::Coefficients p = corti::deadtime::coefficients(44100);
                            std::vector<double> sums(nChannels);
                            corti::deadtime::State s{sums.data(), nullptr, nChannels, 0};
                            corti::deadtime::reset(p, s);
                            corti::deadtime::processScalar(p, s, in.data(), out.data(), nSamples);
                          }},
                         corti::bench::plainCopy(out)});
  benchmark::DoNotOptimize(out.data());
}
BENCHMARK(BM_deadtime)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_softclip(benchmark::State& state) {
  const std::vector<double> in = corti::bench::sineMatrix(0, 2);
  std::vector<double> out(in.size());
  corti::bench::compare(
      state, static_cast<double>(in.size()),
      {{"exact", [&] { corti::softclip::trans(in.data(), nSamples, nChannels, out.data()); }},
       {"fast", [&] { corti::softclip::transFast(in.data(), nSamples, nChannels, out.data()); }},
       {"bare", [&] {
          for (std::size_t k = 0; k < in.size(); ++k) out[k] = std::tanh(in[k]);
        }}});
  benchmark::DoNotOptimize(out.data());
}
BENCHMARK(BM_softclip)->Unit(benchmark::kMillisecond)->Iterations(3);

const bool registered =
    (corti::bench::registerTargets(
         "deadtime",
         [](bool block) {
           using corti::bench::kBlock, corti::bench::kBlockChannels, corti::bench::kBlocks;
           const corti::deadtime::Coefficients p = corti::deadtime::coefficients(44100);
           const int n = block ? kBlock : nSamples, channels = block ? kBlockChannels : nChannels;
           const int calls = block ? kBlocks : 1;
           auto in =
               std::make_shared<std::vector<double>>(corti::bench::sineMatrix(0.005, 0.005, n, channels));
           auto out = std::make_shared<std::vector<double>>(in->size());
           // The engine's blocks keep the window; a whole signal needs none.
           auto sums = std::make_shared<std::vector<double>>(channels);
           auto window =
               std::make_shared<std::vector<double>>(block ? corti::deadtime::windowSize(p, channels) : 0);
           const auto run = [=](auto form) {
             corti::deadtime::State s{sums->data(), window->empty() ? nullptr : window->data(), channels, 0};
             corti::deadtime::reset(p, s);
             for (int k = 0; k < calls; ++k) form(s, in->data(), out->data(), n);
           };
           return corti::bench::Use{static_cast<double>(in->size()) * calls,
                                    [=](int groups) {
                                      run([&](corti::deadtime::State& s, const double* x, double* y, int m) {
                                        corti::deadtime::processGroups(p, s, x, y, m, groups);
                                      });
                                    },
                                    {{"scalar", [=] {
                                        run([&](corti::deadtime::State& s, const double* x, double* y,
                                                int m) { corti::deadtime::processScalar(p, s, x, y, m); });
                                      }}}};
         }),
     true);

}  // namespace
