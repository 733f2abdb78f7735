#include "transduction/logadapt.h"

#include <cmath>
#include <cstddef>

#include "frame/nfarray.h"

namespace corti::logadapt {

Params params(double fs) {
  // State 1 rises in about 1 s and falls in about 10 ms, state 2 rises in about 100 ms and
  // falls in about 133 ms.
  return {1 / fs, 100 / fs, 10 / fs, 7.5 / fs};
}

void reset(const Params& /*p*/, const State& s) {
  for (int j = 0; j < s.nChannels; ++j) {
    s.u[j] = 0;
    s.v[j] = 0;
  }
}

void process(const Params& p, const State& s, const double* in, double* level, double* ratio,
             int nSamples) {
  if (nSamples <= 0 || s.nChannels <= 0) return;  // no element
  double* const u = s.u;
  double* const v = s.v;
  const int nChannels = s.nChannels;
  const double rise1 = p.rise1;
  const double fall1 = p.fall1;
  const double rise2 = p.rise2;
  const double fall2 = p.fall2;

  // Every choice below takes its second value when the comparison meets a NaN: a NaN sample
  // sets both states to NaN, and the next sample then lifts them to its own log level.
  const std::ptrdiff_t stride = nSamples;
  for (int i = 0; i < nSamples; ++i) {
    for (int j = 0; j < nChannels; ++j) {
      const std::ptrdiff_t n = i + stride * j;
      const double x = in[n];
      const double L = std::log(x) - 3.5;
      // Both states lifted to at least the current log level (state 2 to one below it).
      const double U = L < u[j] ? u[j] : L;
      const double V = v[j] > L - 1 ? v[j] : L - 1;
      const double g = std::exp((U + V) / 2);
      double r = x / g;
      r = r < 300 ? r : 300;
      ratio[n] = r;
      // Each state smoothed from its lifted value toward the limited ratio.
      const double w1 = r > U ? rise1 : fall1;
      u[j] = w1 * r + (1 - w1) * U;
      const double w2 = r > V ? rise2 : fall2;
      v[j] = w2 * r + (1 - w2) * V;
      const double y = ((u[j] + v[j]) * 5.75) / 40;
      level[n] = 0.14 * std::pow(10.0, y) - 0.15;
    }
  }
}

void trans(const double* in, double fs, int nSamples, int nChannels, double* level,
           double* ratio) {
  if (nSamples <= 0 || nChannels <= 0) return;  // no element, and no state to keep
  double* const u = NFArray(nChannels);
  double* const v = NFArray(nChannels);
  const Params p = params(fs);
  const State s{u, v, nChannels};
  reset(p, s);
  process(p, s, in, level, ratio, nSamples);
}

}  // namespace corti::logadapt
