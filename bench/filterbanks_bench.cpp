// chirpcascade on 1,000,000 samples; phasorfilter with 32 channels of 4th-order complex
// filters (one numerator and five denominator coefficients) on 1,000,000 samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "filterbanks/chirpcascade.h"
#include "filterbanks/phasorfilter.h"
#include "frame/scratch.h"

namespace {

constexpr int nSamples = 1000000;

std::vector<double> signal() {
  std::vector<double> x(nSamples);
  for (int k = 0; k < nSamples; ++k) x[k] = std::sin(0.05 * k) + 0.3 * std::sin(0.71 * k);
  return x;
}

void BM_chirpcascade(benchmark::State& state) {
  const std::vector<double> x = signal();
  std::vector<double> y(x.size()), L(x.size());
  for (auto _ : state) {
    corti::ScratchScope scope;
    corti::chirpcascade::trans(y.data(), x.data(), nSamples, 1000, 16000, L.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(L.data());
  }
  state.SetItemsProcessed(state.iterations() * nSamples);
}
BENCHMARK(BM_chirpcascade)->Unit(benchmark::kMillisecond);

void BM_phasorfilter(benchmark::State& state) {
  constexpr int nChannels = 32, nb = 1, na = 5;
  const std::vector<double> x = signal();
  // Channel ch: (1 - p z^-1)^4 with p = 0.97 e^(i theta_ch).
  std::vector<double> bRe(nChannels * nb, 0.01), bIm(nChannels * nb, 0.0);
  std::vector<double> aRe(nChannels * na), aIm(nChannels * na);
  const double binomial[na] = {1, -4, 6, -4, 1};
  for (int ch = 0; ch < nChannels; ++ch) {
    const std::complex<double> p = std::polar(0.97, 0.05 + 0.09 * ch);
    for (int k = 0; k < na; ++k) {
      const std::complex<double> a = binomial[k] * std::pow(p, k);
      aRe[ch + nChannels * k] = a.real();
      aIm[ch + nChannels * k] = a.imag();
    }
  }
  std::vector<double> out(static_cast<std::size_t>(nSamples) * nChannels);
  std::vector<double> stateRe(na + 1), stateIm(na + 1);
  for (auto _ : state) {
    corti::phasorfilter::trans(out.data(), x.data(), nSamples, bRe.data(), bIm.data(), nb,
                               aRe.data(), aIm.data(), na, stateRe.data(), stateIm.data(),
                               nChannels);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(out.size()));
}
BENCHMARK(BM_phasorfilter)->Unit(benchmark::kMillisecond);

}  // namespace
