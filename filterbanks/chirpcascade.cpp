#include "filterbanks/chirpcascade.h"

#include <cmath>

#include "frame/nfarray.h"

namespace corti::chirpcascade {

Constants constants(double fc, double fs) {
  const double pi = 4 * std::atan(1.0);
  const double E = 24.7 + 0.108 * fc;
  return {std::exp(-1 / (0.02 * fs)), E, 2 * pi * 1.68 * E / fs, 2 * pi * fc / fs,
          1.68 * E / fs};
}

void coefficients(double c, const Constants& pc, const Tables& t) {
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

void trans(double* y, const double* x, int n, double fc, double fs, double* L) {
  const Tables t{NFArray(kSections), NFArray(kSections), NFArray(kSections),
                 NFArray(kSections), NFArray(kSections), NFArray(kSections),
                 NFArray(kSections), NFArray(kSections), NFArray(kSections)};
  // Each section's delay values: its newest intermediate value w, then s1 and s2 before it.
  double* delay[kSections];
  for (double*& d : delay) d = NFArray(3);

  const Constants pc = constants(fc, fs);
  double level = 1.0;
  double c = kFirstChirp;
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
}

}  // namespace corti::chirpcascade
