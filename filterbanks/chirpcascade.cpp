#include "filterbanks/chirpcascade.h"

#include <cmath>

#include "frame/nfarray.h"

namespace corti::chirpcascade {

Params params(double fc, double fs) {
  const double pi = 4 * std::atan(1.0);
  const double E = 24.7 + 0.108 * fc;
  return {std::exp(-1 / (0.02 * fs)), E, 2 * pi * 1.68 * E / fs, 2 * pi * fc / fs,
          1.68 * E / fs};
}

void coefficients(double c, const Params& pc, const Tables& t) {
  // p1 (radius) and p2 (angle offset) take the magnitude of c; its sign enters the offset.
  const double p1 = 1.35 - 0.19 * std::fabs(c);
  const double p2 = 0.29 - 0.004 * std::fabs(c);
  for (int k = 0; k < kSections; ++k) {
    t.r[k] = std::exp(-(k + 1) * p1 * pc.beta);
    const double delta = (1 << k) * pc.gamma * p2 * c;
    t.phi[k] = pc.omega + delta;
    t.psi[k] = pc.omega - delta;
    t.a1[k] = -2 * t.r[k] * std::cos(t.phi[k]);
    t.a2[k] = t.r[k] * t.r[k];
    t.b1[k] = -2 * t.r[k] * std::cos(t.psi[k]);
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

State view(double* storage) {
  State s{};
  double** const tables[] = {&s.t.r, &s.t.phi, &s.t.psi, &s.t.a1, &s.t.a2,
                             &s.t.b1, &s.t.b2, &s.t.A, &s.t.B};
  for (double** table : tables) {
    *table = storage;
    storage += kSections;
  }
  for (double*& d : s.delay) {
    d = storage;
    storage += 3;
  }
  s.level = 1.0;
  s.c = kFirstChirp;
  return s;
}

void reset(State& s) {
  for (double* d : s.delay) d[0] = d[1] = d[2] = 0;
  s.level = 1.0;
  s.c = kFirstChirp;
}

void process(const Params& pc, State& s, const double* x, double* y, double* L, int n) {
  // Local copies, which coefficients() cannot reach: the pointers stay in registers.
  const Tables t = s.t;
  double* delay[kSections];
  for (int k = 0; k < kSections; ++k) delay[k] = s.delay[k];
  double level = s.level;
  double c = s.c;
  for (int i = 0; i < n; ++i) {
    coefficients(c, pc, t);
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
    L[i] = 20 * std::log10(level) + 20;
    c = 3.38 - 0.107 * L[i];
  }
  s.level = level;
  s.c = c;
}

void trans(double* y, const double* x, int n, double fc, double fs, double* L) {
  State s{{NFArray(kSections), NFArray(kSections), NFArray(kSections), NFArray(kSections),
           NFArray(kSections), NFArray(kSections), NFArray(kSections), NFArray(kSections),
           NFArray(kSections)},
          {},
          1.0,
          kFirstChirp};
  for (double*& d : s.delay) d = NFArray(3);
  reset(s);
  process(params(fc, fs), s, x, y, L, n);
}

}  // namespace corti::chirpcascade
