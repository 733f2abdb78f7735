// chirpcascade on 1,000,000 samples, against its bare library calls (bare_x: each call on
// arguments of its own; chained_x: in the stage's order, each sample's waiting for the
// sample before's); phasorfilter with 32 channels of 4th-order complex
// filters (one numerator and five denominator coefficients) on 1,000,000 samples, its
// vector form against the scalar reference and a plain copy of its output's size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "bench/signals.h"
#include "filterbanks/chirpcascade.h"
#include "filterbanks/phasorfilter.h"
#include "frame/scratch.h"

namespace {

using corti::bench::nSamples;

std::vector<double> signal() {
  std::vector<double> x(nSamples);
  for (int k = 0; k < nSamples; ++k) x[k] = std::sin(0.05 * k) + 0.3 * std::sin(0.71 * k);
  return x;
}

void BM_chirpcascade(benchmark::State& state) {
  const std::vector<double> x = signal();
  std::vector<double> y(x.size()), L(x.size());
  const double fc = 1000, fs = 16000;
  const auto exact = [&] {
    corti::ScratchScope scope;
    corti::chirpcascade::trans(y.data(), x.data(), nSamples, fc, fs, L.data());
  };
  // The filter's library calls per sample on its own arguments: exp of each section's
  // radius term, cos of its pole and zero angles, from the chirp parameter the level track
  // gave, and log10 of the smoothed level.
  exact();
  const corti::chirpcascade::Coefficients p = corti::chirpcascade::coefficients(fc, fs);
  constexpr int kCalls = 3 * corti::chirpcascade::kSections + 1;
  std::vector<double> args(static_cast<std::size_t>(nSamples) * kCalls);
  for (int i = 0; i < nSamples; ++i) {
    const double c = i == 0 ? corti::chirpcascade::kFirstChirp : 3.38 - 0.107 * L[i - 1];
    double* const a = args.data() + static_cast<std::size_t>(i) * kCalls;
    for (int k = 0; k < corti::chirpcascade::kSections; ++k) {
      const double delta = (1 << k) * p.gamma * (0.29 - 0.004 * std::fabs(c)) * c;
      a[3 * k] = -(k + 1) * (1.35 - 0.19 * std::fabs(c)) * p.beta;
      a[3 * k + 1] = p.omega + delta;
      a[3 * k + 2] = p.omega - delta;
    }
    a[kCalls - 1] = std::pow(10.0, (L[i] - 20) / 20);
  }
  corti::bench::compare(state, nSamples,
                        {{"exact", exact},
                         {"fast",
                          [&] {
                            std::vector<double> storage(corti::chirpcascade::kStateDoubles);
                            corti::chirpcascade::State s = corti::chirpcascade::view(storage.data());
                            corti::chirpcascade::reset(s);
                            corti::chirpcascade::processFast(p, s, x.data(), y.data(), L.data(), nSamples);
                          }},
                         {"bare",
                          [&] {
                            for (int i = 0; i < nSamples; ++i) {
                              const double* const a = args.data() + static_cast<std::size_t>(i) * kCalls;
                              double v = 0;
                              for (int k = 0; k < corti::chirpcascade::kSections; ++k)
                                v += std::exp(a[3 * k]) + std::cos(a[3 * k + 1]) + std::cos(a[3 * k + 2]);
                              y[i] = v + std::log10(a[kCalls - 1]);
                            }
                          }},
                         // The same calls in the stage's own order: each sample's arguments
                         // from the chirp parameter of the sample before's log10, whose
                         // argument (the level the stage had there) waits for this sample's
                         // calls through v - v, which is 0; no filter arithmetic. What the
                         // exact form could reach if its filter cost nothing.
                         {"chained", [&] {
                            double c = corti::chirpcascade::kFirstChirp;
                            for (int i = 0; i < nSamples; ++i) {
                              const double* const a = args.data() + static_cast<std::size_t>(i) * kCalls;
                              const double p1 = 1.35 - 0.19 * std::fabs(c);
                              const double p2 = 0.29 - 0.004 * std::fabs(c);
                              double v = 0;
                              for (int k = 0; k < corti::chirpcascade::kSections; ++k) {
                                const double delta = (1 << k) * p.gamma * p2 * c;
                                v += std::exp(-(k + 1) * p1 * p.beta) + std::cos(p.omega + delta) +
                                     std::cos(p.omega - delta);
                              }
                              const double level = 20 * std::log10(a[kCalls - 1] + (v - v)) + 20;
                              y[i] = v + level;
                              c = 3.38 - 0.107 * level;
                            }
                          }}});
  benchmark::DoNotOptimize(y.data());
}
BENCHMARK(BM_chirpcascade)->Unit(benchmark::kMillisecond)->Iterations(5);

// chirpcascade over 16 channels (fc 250 Hz to 8 kHz at 44.1 kHz) of 100,000 samples,
// column-major, with 1, 2, 4 and 8 channels side by side on the thread (xW_ns, per sample
// and channel; xW_x against one at a time), in the exact form (BM_chirpcascade_channels/0)
// and the fast mathematics mode (/1).
template <int W>
void interleaved(bool fast, const corti::chirpcascade::Coefficients* p, corti::chirpcascade::State* s,
                 const double* x, double* y, double* L, std::size_t stride, int channels, int n) {
  (fast ? corti::chirpcascade::processInterleavedFast<W>
        : corti::chirpcascade::processInterleaved<W>)(p, s, x, y, L, stride, channels, n);
}

void BM_chirpcascade_channels(benchmark::State& state) {
  constexpr int channels = 16, n = 100000;
  const bool fast = state.range(0) != 0;
  const double fs = 44100;
  std::vector<double> x(static_cast<std::size_t>(n) * channels), y(x.size()), L(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double t = static_cast<double>(k % n);
    x[k] = 0.1 * std::sin(0.05 * t + static_cast<double>(k / n)) + 0.03 * std::sin(0.71 * t);
  }
  std::vector<corti::chirpcascade::Coefficients> p;
  for (int ch = 0; ch < channels; ++ch)
    p.push_back(corti::chirpcascade::coefficients(250 * std::pow(2.0, ch / 3.0), fs));
  std::vector<double> storage(static_cast<std::size_t>(channels) * corti::chirpcascade::kStateDoubles);
  std::vector<corti::chirpcascade::State> s;
  for (int ch = 0; ch < channels; ++ch)
    s.push_back(corti::chirpcascade::view(storage.data() + ch * corti::chirpcascade::kStateDoubles));
  const auto form = [&](auto run) {
    return [&, run] {
      for (corti::chirpcascade::State& state : s) corti::chirpcascade::reset(state);
      run(fast, p.data(), s.data(), x.data(), y.data(), L.data(), static_cast<std::size_t>(n), channels, n);
    };
  };
  corti::bench::compare(state, static_cast<double>(x.size()),
                        {{"x1", form(interleaved<1>)},
                         {"x2", form(interleaved<2>)},
                         {"x4", form(interleaved<4>)},
                         {"x8", form(interleaved<8>)}});
  benchmark::DoNotOptimize(y.data());
}
BENCHMARK(BM_chirpcascade_channels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// A bank of nChannels 4th-order complex filters, channel ch (1 - p z^-1)^4 with
// p = 0.97 e^(i theta_ch), with the delay lines of process.
struct Bank {
  static constexpr int nb = 1, na = 5;
  explicit Bank(int channels)
      : nChannels(channels),
        bRe(nChannels * nb, 0.01),
        bIm(nChannels * nb, 0.0),
        aRe(nChannels * na),
        aIm(nChannels * na),
        lines(2 * nChannels * (na - 1)) {
    const double binomial[na] = {1, -4, 6, -4, 1};
    for (int ch = 0; ch < nChannels; ++ch) {
      const std::complex<double> pole = std::polar(0.97, 0.05 + 0.09 * ch);
      for (int k = 0; k < na; ++k) {
        const std::complex<double> a = binomial[k] * std::pow(pole, k);
        aRe[ch + nChannels * k] = a.real();
        aIm[ch + nChannels * k] = a.imag();
      }
    }
    p = corti::phasorfilter::coefficients(bRe.data(), bIm.data(), nb, aRe.data(), aIm.data(), na, nChannels);
  }
  corti::phasorfilter::State state() { return {lines.data(), lines.data() + nChannels * (na - 1)}; }
  int nChannels;
  std::vector<double> bRe, bIm, aRe, aIm, lines;
  corti::phasorfilter::Coefficients p;
};

void BM_phasorfilter(benchmark::State& state) {
  constexpr int nChannels = 32, nb = Bank::nb, na = Bank::na;
  const std::vector<double> x = signal();
  Bank bank(nChannels);
  std::vector<double> out(static_cast<std::size_t>(nSamples) * nChannels);
  std::vector<double> stateRe(na + 1), stateIm(na + 1);
  const corti::phasorfilter::Coefficients& p = bank.p;
  const corti::phasorfilter::State s = bank.state();
  corti::bench::compare(state, static_cast<double>(out.size()),
                        {{"vector",
                          [&] {
                            corti::phasorfilter::trans(out.data(), x.data(), nSamples, bank.bRe.data(),
                                                       bank.bIm.data(), nb, bank.aRe.data(), bank.aIm.data(),
                                                       na, stateRe.data(), stateIm.data(), nChannels);
                          }},
                         {"scalar",
                          [&] {
                            corti::phasorfilter::reset(p, s);
                            corti::phasorfilter::processScalar(p, s, x.data(), out.data(), nSamples);
                          }},
                         corti::bench::plainCopy(out)});
  benchmark::DoNotOptimize(out.data());
}
BENCHMARK(BM_phasorfilter)->Unit(benchmark::kMillisecond)->Iterations(5);

const bool registered =
    (corti::bench::registerTargets(
         "phasorfilter",
         [](bool block) {
           using corti::bench::kBlock, corti::bench::kBlockChannels, corti::bench::kBlocks;
           const int n = block ? kBlock : nSamples, channels = block ? kBlockChannels : 32;
           const int calls = block ? kBlocks : 1;
           auto bank = std::make_shared<Bank>(channels);
           auto x = std::make_shared<std::vector<double>>(signal());
           x->resize(static_cast<std::size_t>(n));
           auto out = std::make_shared<std::vector<double>>(static_cast<std::size_t>(n) * channels);
           const auto run = [=](auto form) {
             const corti::phasorfilter::State s = bank->state();
             corti::phasorfilter::reset(bank->p, s);
             for (int k = 0; k < calls; ++k) form(s, x->data(), out->data(), n);
           };
           return corti::bench::Use{
               static_cast<double>(out->size()) * calls,
               [=](int groups) {
                 run([&](const corti::phasorfilter::State& s, const double* in, double* y, int m) {
                   corti::phasorfilter::processGroups(bank->p, s, in, y, m, 0, channels, groups);
                 });
               },
               {{"scalar", [=] {
                   run([&](const corti::phasorfilter::State& s, const double* in, double* y, int m) {
                     corti::phasorfilter::processScalar(bank->p, s, in, y, m);
                   });
                 }}}};
         }),
     true);

}  // namespace
