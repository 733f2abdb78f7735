#include "transduction/logadapt.h"

#include <cmath>
#include <cstddef>

#include "frame/nfarray.h"

namespace corti::logadapt {

void trans(const double* in, double fs, int nSamples, int nChannels, double* level,
           double* ratio) {
  // The two adaptation states in natural-log units, both starting at 0.
  double* u = NFArray(nChannels);
  double* v = NFArray(nChannels);
  // Smoothing weights: state 1 rises in about 1 s and falls in about 10 ms, state 2 rises in
  // about 100 ms and falls in about 133 ms.
  const double rise1 = 1 / fs;
  const double fall1 = 100 / fs;
  const double rise2 = 10 / fs;
  const double fall2 = 7.5 / fs;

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

}  // namespace corti::logadapt
