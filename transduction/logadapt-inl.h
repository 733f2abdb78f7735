// logadapt's samples, with the library functions as a parameter: the C library's in the
// exact form (logadapt.cpp), the fast mathematics mode's in processFast
// (logadapt_fast.cpp). The arithmetic between the calls is the same in both.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "transduction/logadapt.h"

namespace corti::logadapt {

// The C library's functions: log and pow(10, .) down n values of a column, exp G values at
// a time.
struct ExactMaths {
  static void log(const double* x, double* y, int n) {
    for (int k = 0; k < n; ++k) y[k] = std::log(x[k]);
  }
  template <int G>
  static void exp(const double (&x)[G], double (&y)[G]) {
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) y[g] = std::exp(x[g]);
  }
  static void exp10(const double* x, double* y, int n) {
    for (int k = 0; k < n; ++k) y[k] = std::pow(10.0, x[k]);
  }
};

// Samples per tile: a tile's log levels and level exponents of a group stay in the first
// level cache.
inline constexpr int kTile = 128;

// The mapped levels of n samples from their scaled state sums, kChunk at a time: each
// chunk's divisions and maps overlap its calls.
inline constexpr int kChunk = 8;
template <class Maths>
void levels(const double* sum, double* level, int n) {
  int i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    double y[kChunk], power[kChunk];
    for (int k = 0; k < kChunk; ++k) y[k] = sum[i + k] / 40;
    Maths::exp10(y, power, kChunk);
    for (int k = 0; k < kChunk; ++k) level[i + k] = 0.14 * power[k] - 0.15;
  }
  if (i < n) {
    const int m = n - i;
    double y[kChunk], power[kChunk];
    for (int k = 0; k < m; ++k) y[k] = sum[i + k] / 40;
    Maths::exp10(y, power, m);
    for (int k = 0; k < m; ++k) level[i + k] = 0.14 * power[k] - 0.15;
  }
}

// Channels first .. first + G - 1, each through all its samples with its states in
// registers, a tile of samples at a time. Only the states carry from sample to sample, and
// they pass through exp alone: the log level depends on the input only and the level's
// power of ten feeds only the output. So each tile takes every log level of its samples
// first, then runs the states with the G channels' exp calls made together, then takes
// every power of ten: the calls off the states' path overlap one another. Each column is
// read through a tile before any of its outputs there is written, so an output may be its
// input's column.
template <int G, class Maths>
void group(const Coefficients& p, const State& s, int first, std::ptrdiff_t stride, const double* in,
           double* level, double* ratio, int nSamples) {
  const double rise1 = p.rise1;
  const double fall1 = p.fall1;
  const double rise2 = p.rise2;
  const double fall2 = p.fall2;
  const double* x[G];
  double *rj[G], *lj[G], u[G], v[G];
  for (int g = 0; g < G; ++g) {
    x[g] = in + stride * (first + g);
    rj[g] = ratio + stride * (first + g);
    lj[g] = level + stride * (first + g);
    u[g] = s.u[first + g];
    v[g] = s.v[first + g];
  }
  alignas(64) double logx[G][kTile];
  alignas(64) double y[G][kTile];
  for (int i0 = 0; i0 < nSamples; i0 += kTile) {
    const int n = std::min(kTile, nSamples - i0);
    for (int g = 0; g < G; ++g) Maths::log(x[g] + i0, logx[g], n);
    // Every choice below takes its second value when the comparison meets a NaN: a NaN
    // sample sets both states to NaN, and the next sample then lifts them to its own log
    // level.
    for (int i = 0; i < n; ++i) {
      double U[G], V[G], half[G], gain[G];
#pragma GCC unroll 16
      for (int g = 0; g < G; ++g) {
        const double L = logx[g][i] - 3.5;
        // Both states lifted to at least the current log level (state 2 to one below it).
        U[g] = L < u[g] ? u[g] : L;
        V[g] = v[g] > L - 1 ? v[g] : L - 1;
        half[g] = (U[g] + V[g]) / 2;
      }
      Maths::exp(half, gain);
#pragma GCC unroll 16
      for (int g = 0; g < G; ++g) {
        double r = x[g][i0 + i] / gain[g];
        r = r < 300 ? r : 300;
        rj[g][i0 + i] = r;
        // Each state smoothed from its lifted value toward the limited ratio.
        const double w1 = r > U[g] ? rise1 : fall1;
        u[g] = w1 * r + (1 - w1) * U[g];
        const double w2 = r > V[g] ? rise2 : fall2;
        v[g] = w2 * r + (1 - w2) * V[g];
        y[g][i] = (u[g] + v[g]) * 5.75;
      }
    }
    for (int g = 0; g < G; ++g) levels<Maths>(y[g], lj[g] + i0, n);
  }
  for (int g = 0; g < G; ++g) {
    s.u[first + g] = u[g];
    s.v[first + g] = v[g];
  }
}

// Every channel, kGroup at a time and then one by one.
template <class Maths, int kGroup>
void groups(const Coefficients& p, const State& s, const double* in, double* level, double* ratio,
            int nSamples) {
  const std::ptrdiff_t stride = nSamples;
  int j = 0;
  for (; j + kGroup <= s.nChannels; j += kGroup)
    group<kGroup, Maths>(p, s, j, stride, in, level, ratio, nSamples);
  for (; j < s.nChannels; ++j) group<1, Maths>(p, s, j, stride, in, level, ratio, nSamples);
}

}  // namespace corti::logadapt
