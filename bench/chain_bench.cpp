// The whole model chain on 10 s of sound at 44.1 kHz, 64 channels from 100 to 8000 Hz,
// 60 dB SPL, two ways: plug-in by plug-in through the stand-in host and the built plug-ins
// (BM_chain, as a script would), and on the streaming engine as corti chain runs it
// (BM_engine, every output handed out block by block, on 1, 2 and 8 threads and one per
// core, exact and in the fast mathematics mode). Each reports the real-time factor (seconds
// of sound per second of computing); BM_chain each stage's seconds, BM_engine on one thread
// each stage's share of its time and, in the label, the stage that dominates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/signals.h"
#include "chain/engine.h"
#include "chain/gammachirp.h"
#include "chain/workers.h"
#include "host/plugin_chain.h"
#include "simd/exp.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_chain(benchmark::State& state) {
  const double fs = 44100, seconds = 10;
  corti::chain::Settings s;
  s.nChannels = 64;
  s.fLow = 100;
  s.fHigh = 8000;
  s.chirp = state.range(0) != 0;
  const std::vector<double> x = corti::chain::calibrate(corti::bench::harmonicSound(fs, seconds), 60);
  const corti::chain::Runner runner(CORTI_BENCH_PLUGIN_DIR);

  std::map<std::string, double> spent;  // seconds per stage, over all iterations
  Clock::time_point began;
  auto progress = [&](const char*, int, int) { began = Clock::now(); };
  auto sink = [&](const std::string& variable, const mxArray*) {
    if (variable == "chirpcascade_level") return;
    spent[variable] += std::chrono::duration<double>(Clock::now() - began).count();
  };
  for (auto _ : state) {
    const auto bank = runner.design(fs, s);
    auto out = runner.run(x, fs, s, bank, sink, progress, {});
    benchmark::DoNotOptimize(out.get());
  }
  const double perRun = 1.0 / static_cast<double>(state.iterations());
  double total = 0;
  for (const auto& [stage, t] : spent) total += t;
  state.counters["realtime_factor"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()) / total);
  for (const auto& [stage, t] : spent) state.counters[stage + "_s"] = t * perRun;
}
BENCHMARK(BM_chain)->ArgName("chirp")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void BM_engine(benchmark::State& state) {
  const double fs = 44100, seconds = 10;
  corti::chain::Settings s;
  s.chirp = state.range(0) != 0;
  s.threads = static_cast<int>(state.range(1));
  s.fastMaths = state.range(2) != 0;
  const std::vector<double> x = corti::bench::harmonicSound(fs, seconds);
  corti::chain::Meter meter;
  meter.add(x.data(), x.size());
  const double gain = corti::chain::levelGain(meter.rms(), 60);
  double checksum = 0;
  std::vector<double> spent;  // seconds per stage, over all iterations
  std::vector<corti::chain::Stage> order;
  for (auto _ : state) {
    corti::chain::Engine engine(fs, s, gain, corti::chain::outputs(s));
    engine.process(x.data(), x.size(), [&](const corti::chain::Block& b) { checksum += b.data[0]; });
    const std::vector<double> t = engine.stageSeconds();
    spent.resize(t.size());
    for (std::size_t j = 0; j < t.size(); ++j) spent[j] += t[j];
    order = engine.stages();
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["realtime_factor"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads_run"] = corti::chain::threadsFor(s.threads, s.nChannels);
  // On one thread, each stage's share of the engine's own time, and the stage that
  // dominates in the label.
  if (corti::chain::threadsFor(s.threads, s.nChannels) == 1) {
    double total = 0;
    for (double t : spent) total += t;
    std::size_t most = 0;
    for (std::size_t j = 0; j < spent.size(); ++j) {
      state.counters[std::string(corti::chain::name(order[j])) + "_share"] = spent[j] / total;
      if (spent[j] > spent[most]) most = j;
    }
    char label[96];
    std::snprintf(label, sizeof label, "%s dominates: %.1f %%", corti::chain::name(order[most]),
                  100 * spent[most] / total);
    state.SetLabel(label);
  }
}
// Exact and with the chirp on 1, 2 and 8 threads (exact without it on 4 and 7 too) and on one per core
// (threads 0: the cores the process may run on); the fast mathematics mode on 1 and 2.
BENCHMARK(BM_engine)
    ->ArgNames({"chirp", "threads", "fast"})
    ->Args({0, 1, 0})
    ->Args({0, 2, 0})
    ->Args({0, 4, 0})
    ->Args({0, 7, 0})
    ->Args({0, 8, 0})
    ->Args({0, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 2, 0})
    ->Args({1, 8, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({1, 2, 1})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);

// The gammachirp stage over 16 channels (fc 250 Hz to 8 kHz at 44.1 kHz) of 100,000
// samples, column-major, with 1, 2, 4 and 8 channels side by side on the thread (xW_ns, per
// sample and channel; xW_x against one at a time).
void BM_gammachirp_channels(benchmark::State& state) {
  constexpr int channels = 16, n = 100000;
  const double fs = 44100;
  std::vector<double> x(static_cast<std::size_t>(n) * channels), y(x.size()), L(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double t = static_cast<double>(k % n);
    x[k] = 0.1 * std::sin(0.05 * t + static_cast<double>(k / n)) + 0.03 * std::sin(0.71 * t);
  }
  std::vector<corti::gammachirp::Coefficients> p;
  for (int ch = 0; ch < channels; ++ch)
    p.push_back(corti::gammachirp::coefficients(250 * std::pow(2.0, ch / 3.0), fs));
  std::vector<corti::gammachirp::State> s(channels);
  const auto form = [&](auto run) {
    return [&, run] {
      for (corti::gammachirp::State& one : s) corti::gammachirp::reset(one);
      run(p.data(), s.data(), x.data(), y.data(), L.data(), static_cast<std::size_t>(n), channels, n);
    };
  };
  corti::bench::compare(state, static_cast<double>(x.size()),
                        {{"x1", form(corti::gammachirp::processInterleaved<1>)},
                         {"x2", form(corti::gammachirp::processInterleaved<2>)},
                         {"x4", form(corti::gammachirp::processInterleaved<4>)},
                         {"x8", form(corti::gammachirp::processInterleaved<8>)}});
  benchmark::DoNotOptimize(y.data());
}
BENCHMARK(BM_gammachirp_channels)->Unit(benchmark::kMillisecond)->Iterations(5);

// exp in lanes with the C library's bits (the form the best target picks, and the form that
// rounds every operation) against the library's exp element by element, on 1,000,000
// arguments of the gammachirp's radii (-15 .. -0.01), in ns per element.
void BM_exp_lanes(benchmark::State& state) {
  std::vector<double> x(1000000), y(x.size());
  for (std::size_t k = 0; k < x.size(); ++k)
    x[k] = -0.01 - 14.99 * (0.5 + 0.5 * std::sin(0.37 * static_cast<double>(k)));
  corti::bench::compare(
      state, static_cast<double>(x.size()),
      {{"picked", [&] { corti::vexp::expWith(corti::vexp::form(), x.data(), y.data(), x.size()); }},
       {"separate", [&] { corti::vexp::expWith(corti::vexp::Form::separate, x.data(), y.data(), x.size()); }},
       {"library", [&] {
          for (std::size_t k = 0; k < x.size(); ++k) y[k] = std::exp(x[k]);
        }}});
  benchmark::DoNotOptimize(y.data());
}
BENCHMARK(BM_exp_lanes)->Unit(benchmark::kMillisecond)->Iterations(20);

// Arguments of library calls, and the calls with their results summed into out[0].
struct BareCalls {
  std::vector<double> exp, sincos, log10;
};
void bare(const BareCalls& a, std::vector<double>& out) {
  double v = 0;
  for (double e : a.exp) v += std::exp(e);
  for (double d : a.sincos) v += std::cos(d) + std::sin(d);
  for (double l : a.log10) v += std::log10(l);
  out[0] = v;
}

// The gammachirp stage's vector form on every target (gammachirp/TARGET/...), against the
// scalar form with four channels side by side (x4) and its bare library calls (bare): 16 channels (fc 250 Hz
// to 8 kHz at 44.1 kHz) of a tone pair whose level glides between 5 and 65 dB SPL and back, c mostly within
// its bounds as in speech, over 100,000 samples, or in the engine's blocks.
const bool registered =
    (corti::bench::registerTargets(
         "gammachirp",
         [](bool block) {
           using corti::bench::kBlock, corti::bench::kBlockChannels, corti::bench::kBlocks;
           const int n = block ? corti::bench::kBlock : 100000, channels = kBlockChannels;
           const int calls = block ? kBlocks : 1;
           const double fs = 44100;
           auto x = std::make_shared<std::vector<double>>(static_cast<std::size_t>(n) * channels);
           auto y = std::make_shared<std::vector<double>>(x->size()),
                L = std::make_shared<std::vector<double>>(x->size());
           for (std::size_t k = 0; k < x->size(); ++k) {
             const double t = static_cast<double>(k % static_cast<std::size_t>(n));
             const double level = 35 + 30 * std::sin(2 * 3.14159265358979 * t / 20000);
             (*x)[k] = std::pow(10.0, (level - 10) / 20) *
                       (std::sin(0.05 * t + static_cast<double>(k / static_cast<std::size_t>(n))) +
                        0.3 * std::sin(0.71 * t));
           }
           auto p = std::make_shared<std::vector<corti::gammachirp::Coefficients>>();
           for (int ch = 0; ch < channels; ++ch)
             p->push_back(corti::gammachirp::coefficients(250 * std::pow(2.0, ch / 3.0), fs));
           auto s = std::make_shared<std::vector<corti::gammachirp::State>>(channels);
           const auto run = [=](auto form) {
             for (corti::gammachirp::State& one : *s) corti::gammachirp::reset(one);
             for (int k = 0; k < calls; ++k)
               form(p->data(), s->data(), x->data(), y->data(), L->data(), static_cast<std::size_t>(n),
                    channels, n);
           };
           // The library calls the vector form makes, each on an argument of its own: where a
           // channel's c has new bits, an exp and a sincos for each section (of a radius term and
           // an offset of their sizes), and log10 of the level at or above the quietest (from its
           // track). What the vector form could reach if its arithmetic cost nothing.
           run(corti::gammachirp::processInterleaved<4>);
           auto args = std::make_shared<BareCalls>();
           for (int ch = 0; ch < channels; ++ch) {
             const double beta = (*p)[static_cast<std::size_t>(ch)].beta;
             double before = corti::gammachirp::kChirpBound;  // at rest
             for (int i = 0; i < n; ++i) {
               const double level = (*L)[static_cast<std::size_t>(ch) * static_cast<std::size_t>(n) + i];
               const double c =
                   i == 0 ? before
                          : corti::gammachirp::chirpAt((*L)[static_cast<std::size_t>(ch) * n + i - 1]);
               if (c != before || i == 0)
                 for (int q = 0; q < corti::gammachirp::kSections; ++q) {
                   args->exp.push_back(-(2 + 1.5 * q - 0.3 * std::fabs(c)) * beta);
                   args->sincos.push_back((0.25 + 0.7 * q) * c * beta);
                 }
               before = c;
               if (level > corti::gammachirp::kQuietest)
                 args->log10.push_back(std::pow(10.0, (level - 10) / 20));
             }
           }
           return corti::bench::Use{
               static_cast<double>(x->size()) * calls,
               [=](int groups) {
                 run([groups](const auto* pp, auto* ss, const double* in, double* out, double* level,
                              std::size_t stride, int m, int k) {
                   corti::gammachirp::processGroups(pp, ss, in, out, level, stride, m, k, groups);
                 });
               },
               {{"x4", [=] { run(corti::gammachirp::processInterleaved<4>); }}, {"bare", [=] {
                                                                                   for (int k = 0; k < calls;
                                                                                        ++k)
                                                                                     bare(*args, *y);
                                                                                 }}}};
         }),
     true);

}  // namespace
