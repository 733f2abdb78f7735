// chirpcascade's coefficients and samples, with the library functions as a parameter: the
// C library's in the exact form (chirpcascade.cpp), the fast mathematics mode's in
// processFast (chirpcascade_fast.cpp). The arithmetic between the calls is the same in
// both.
#pragma once

#include <cmath>

#include "filterbanks/chirpcascade.h"

namespace corti::chirpcascade {

// The C library's functions, N values at a time.
struct ExactMaths {
  template <int N>
  static void exp(const double (&x)[N], double* y) {
    for (int k = 0; k < N; ++k) y[k] = std::exp(x[k]);
  }
  template <int N>
  static void cos(const double (&x)[N], double (&y)[N]) {
    for (int k = 0; k < N; ++k) y[k] = std::cos(x[k]);
  }
  static double log10(double x) { return std::log10(x); }
};

template <class Maths>
void coefficientsWith(double c, const Params& pc, const Tables& t) {
  // p1 (radius) and p2 (angle offset) take the magnitude of c; its sign enters the offset.
  const double p1 = 1.35 - 0.19 * std::fabs(c);
  const double p2 = 0.29 - 0.004 * std::fabs(c);
  double radius[kSections], angle[2 * kSections], cosine[2 * kSections];
  for (int k = 0; k < kSections; ++k) radius[k] = -(k + 1) * p1 * pc.beta;
  Maths::exp(radius, t.r);
  for (int k = 0; k < kSections; ++k) {
    const double delta = (1 << k) * pc.gamma * p2 * c;
    t.phi[k] = pc.omega + delta;
    t.psi[k] = pc.omega - delta;
    angle[2 * k] = t.phi[k];
    angle[2 * k + 1] = t.psi[k];
  }
  Maths::cos(angle, cosine);
  for (int k = 0; k < kSections; ++k) {
    t.a1[k] = -2 * t.r[k] * cosine[2 * k];
    t.a2[k] = t.r[k] * t.r[k];
    t.b1[k] = -2 * t.r[k] * cosine[2 * k + 1];
    t.b2[k] = t.r[k] * t.r[k];
    // Unit gain at zero frequency when the poles lie below the zeros, at half the sampling
    // rate otherwise (coinciding angles and NaN included).
    if (t.phi[k] < t.psi[k]) {
      t.B[k] = 1 + t.b1[k] + t.b2[k];
      t.A[k] = 1 + t.a1[k] + t.a2[k];
    } else {
      t.B[k] = 1 - t.b1[k] + t.b2[k];
      t.A[k] = 1 - t.a1[k] + t.a2[k];
    }
  }
}

template <class Maths>
void processWith(const Params& pc, State& s, const double* x, double* y, double* L, int n) {
  // Local copies, which coefficients() cannot reach: the pointers stay in registers.
  const Tables t = s.t;
  double* delay[kSections];
  for (int k = 0; k < kSections; ++k) delay[k] = s.delay[k];
  double level = s.level;
  double c = s.c;
  for (int i = 0; i < n; ++i) {
    coefficientsWith<Maths>(c, pc, t);
    double v = x[i];
    for (int k = 0; k < kSections; ++k) {
      double* const d = delay[k];
      const double g = t.A[k] / t.B[k];
      d[0] = g * v - t.a1[k] * d[1] - t.a2[k] * d[2];
      const double out = d[0] + t.b1[k] * d[1] + t.b2[k] * d[2];
      d[2] = d[1];
      d[1] = d[0];
      v = out;
    }
    y[i] = v;
    // Half-wave rectified into the smoother; a NaN output is not below 0 and stays NaN.
    level = pc.alpha * level + (1 - pc.alpha) * (v < 0 ? 0.0 : v);
    L[i] = 20 * Maths::log10(level) + 20;
    c = 3.38 - 0.107 * L[i];
  }
  s.level = level;
  s.c = c;
}

}  // namespace corti::chirpcascade
