#include "chain/envelope.h"

#include <cmath>
#include <cstddef>

namespace corti {
namespace {

std::size_t elements(int nSamples, int nChannels) {
  if (nSamples <= 0 || nChannels <= 0) return 0;
  return static_cast<std::size_t>(nSamples) * static_cast<std::size_t>(nChannels);
}

}  // namespace

void halfwave::process(const double* in, double* out, int nSamples, int nChannels) {
  const std::size_t n = elements(nSamples, nChannels);
  for (std::size_t k = 0; k < n; ++k) out[k] = in[k] < 0 ? 0.0 : in[k];
}

lowpass::Coefficients lowpass::coefficients(double corner, double fs) {
  const double a = std::exp(-2 * M_PI * corner / fs);
  return {a, 1 - a};
}

void lowpass::reset(const Coefficients& /*p*/, const State& s) {
  for (int j = 0; j < s.nChannels; ++j) s.y[j] = 0.0;
}

void lowpass::process(const Coefficients& p, const State& s, const double* in, double* out, int nSamples) {
  if (elements(nSamples, s.nChannels) == 0) return;
  const std::size_t m = static_cast<std::size_t>(nSamples);
  for (int j = 0; j < s.nChannels; ++j) {
    const double* x = in + static_cast<std::size_t>(j) * m;
    double* y = out + static_cast<std::size_t>(j) * m;
    double last = s.y[j];
    for (std::size_t i = 0; i < m; ++i) {
      const double taken = p.oneMinusA * x[i];
      const double kept = p.a * last;
      last = taken + kept;
      y[i] = last;
    }
    s.y[j] = last;
  }
}

void lowerlimit::process(const Coefficients& p, const double* in, double* out, int nSamples, int nChannels) {
  const std::size_t n = elements(nSamples, nChannels);
  for (std::size_t k = 0; k < n; ++k) out[k] = in[k] < p.limit ? p.limit : in[k];
}

}  // namespace corti
