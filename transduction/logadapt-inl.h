// logadapt's samples, with the library functions as a parameter: the C library's in the
// exact form (logadapt.cpp), the fast mathematics mode's in processFast
// (logadapt_fast.cpp). The arithmetic between the calls is the same in both.
#pragma once

#include <cmath>
#include <cstddef>

#include "transduction/logadapt.h"

namespace corti::logadapt {

// The C library's functions, G values at a time.
struct ExactMaths {
  template <int G>
  static void log(const double (&x)[G], double (&y)[G]) {
    for (int g = 0; g < G; ++g) y[g] = std::log(x[g]);
  }
  template <int G>
  static void exp(const double (&x)[G], double (&y)[G]) {
    for (int g = 0; g < G; ++g) y[g] = std::exp(x[g]);
  }
  template <int G>
  static void exp10(const double (&x)[G], double (&y)[G]) {
    for (int g = 0; g < G; ++g) y[g] = std::pow(10.0, x[g]);
  }
};

// Channels first .. first + G - 1, each through all its samples with its states in
// registers: the channels are independent, each column is read and written in order, and
// the G channels' library calls are made together.
template <int G, class Maths>
void group(const Params& p, const State& s, int first, std::ptrdiff_t stride, const double* in, double* level,
           double* ratio, int nSamples) {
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
  // Every choice below takes its second value when the comparison meets a NaN: a NaN sample
  // sets both states to NaN, and the next sample then lifts them to its own log level.
  for (int i = 0; i < nSamples; ++i) {
    double xi[G], logx[G], U[G], V[G], half[G], gain[G], y[G], power[G];
    for (int g = 0; g < G; ++g) xi[g] = x[g][i];
    Maths::log(xi, logx);
    for (int g = 0; g < G; ++g) {
      const double L = logx[g] - 3.5;
      // Both states lifted to at least the current log level (state 2 to one below it).
      U[g] = L < u[g] ? u[g] : L;
      V[g] = v[g] > L - 1 ? v[g] : L - 1;
      half[g] = (U[g] + V[g]) / 2;
    }
    Maths::exp(half, gain);
    for (int g = 0; g < G; ++g) {
      double r = xi[g] / gain[g];
      r = r < 300 ? r : 300;
      rj[g][i] = r;
      // Each state smoothed from its lifted value toward the limited ratio.
      const double w1 = r > U[g] ? rise1 : fall1;
      u[g] = w1 * r + (1 - w1) * U[g];
      const double w2 = r > V[g] ? rise2 : fall2;
      v[g] = w2 * r + (1 - w2) * V[g];
      y[g] = ((u[g] + v[g]) * 5.75) / 40;
    }
    Maths::exp10(y, power);
    for (int g = 0; g < G; ++g) lj[g][i] = 0.14 * power[g] - 0.15;
  }
  for (int g = 0; g < G; ++g) {
    s.u[first + g] = u[g];
    s.v[first + g] = v[g];
  }
}

// Every channel, kGroup at a time and then one by one.
template <class Maths, int kGroup = 4>
void groups(const Params& p, const State& s, const double* in, double* level, double* ratio, int nSamples) {
  const std::ptrdiff_t stride = nSamples;
  int j = 0;
  for (; j + kGroup <= s.nChannels; j += kGroup) group<kGroup, Maths>(p, s, j, stride, in, level, ratio, nSamples);
  for (; j < s.nChannels; ++j) group<1, Maths>(p, s, j, stride, in, level, ratio, nSamples);
}

}  // namespace corti::logadapt
