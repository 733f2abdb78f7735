// chirpcascade's coefficients and samples, with the library functions as a parameter: the
// C library's in the exact form (chirpcascade.cpp), the fast mathematics mode's in
// processFast (chirpcascade_fast.cpp). The arithmetic between the calls is the same in
// both.
#pragma once

#include <cmath>

#include "filterbanks/chirpcascade.h"

namespace corti::chirpcascade {

// The C library's functions, one value at a time: the sample loop makes each section's
// calls just before the section's step, which then overlaps the next section's calls.
struct ExactMaths {
  static constexpr bool kBySection = true;
  static double exp(double x) { return std::exp(x); }
  static double cos(double x) { return std::cos(x); }
  static double log10(double x) { return std::log10(x); }
};

// The arguments of a sample's calls for chirp parameter c: each section's radius term and
// its pole and zero angles.
struct Arguments {
  double p1, p2;  // radius and angle offset terms, from the magnitude of c
  double radius[kSections], phi[kSections], psi[kSections];
};
inline void chirp(double c, Arguments& a) {
  // p1 (radius) and p2 (angle offset) take the magnitude of c; its sign enters the offset.
  a.p1 = 1.35 - 0.19 * std::fabs(c);
  a.p2 = 0.29 - 0.004 * std::fabs(c);
}
inline void sectionArguments(int k, double c, const Coefficients& pc, Arguments& a) {
  a.radius[k] = -(k + 1) * a.p1 * pc.beta;
  const double delta = (1 << k) * pc.gamma * a.p2 * c;
  a.phi[k] = pc.omega + delta;
  a.psi[k] = pc.omega - delta;
}

// Section k's feedback and feed-forward coefficients and normalisation sums from its
// radius r and the cosines of its pole angle phi and zero angle psi.
struct Section {
  double a1, a2, b1, b2, A, B;
};
inline Section section(double r, double phi, double psi, double cosPhi, double cosPsi) {
  Section t;
  t.a1 = -2 * r * cosPhi;
  t.a2 = r * r;
  t.b1 = -2 * r * cosPsi;
  t.b2 = r * r;
  // Unit gain at zero frequency when the poles lie below the zeros, at half the sampling
  // rate otherwise (coinciding angles and NaN included).
  if (phi < psi) {
    t.B = 1 + t.b1 + t.b2;
    t.A = 1 + t.a1 + t.a2;
  } else {
    t.B = 1 - t.b1 + t.b2;
    t.A = 1 - t.a1 + t.a2;
  }
  return t;
}

// Every section's arguments, radius and cosines for chirp parameter c: with the exact
// functions one section at a time, each section's values then handed to step(k) at once;
// with the vector functions all calls of the sample together, the sections stepped after
// them.
template <class Maths, class Step>
inline void calls(double c, const Coefficients& pc, Arguments& a, double (&r)[kSections],
                  double (&cosPhi)[kSections], double (&cosPsi)[kSections], Step&& step) {
  chirp(c, a);
  if constexpr (Maths::kBySection) {
#pragma GCC unroll 4
    for (int k = 0; k < kSections; ++k) {
      sectionArguments(k, c, pc, a);
      cosPhi[k] = Maths::cos(a.phi[k]);
      cosPsi[k] = Maths::cos(a.psi[k]);
      r[k] = Maths::exp(a.radius[k]);
      step(k);
    }
  } else {
    double angle[2 * kSections], cosine[2 * kSections];
    for (int k = 0; k < kSections; ++k) {
      sectionArguments(k, c, pc, a);
      angle[2 * k] = a.phi[k];
      angle[2 * k + 1] = a.psi[k];
    }
    Maths::exp(a.radius, r);
    Maths::cos(angle, cosine);
    for (int k = 0; k < kSections; ++k) {
      cosPhi[k] = cosine[2 * k];
      cosPsi[k] = cosine[2 * k + 1];
    }
    for (int k = 0; k < kSections; ++k) step(k);
  }
}

template <class Maths>
void fillTablesWith(double c, const Coefficients& pc, const Tables& t) {
  Arguments a;
  double r[kSections], cosPhi[kSections], cosPsi[kSections];
  calls<Maths>(c, pc, a, r, cosPhi, cosPsi, [&](int k) {
    const Section q = section(r[k], a.phi[k], a.psi[k], cosPhi[k], cosPsi[k]);
    t.r[k] = r[k];
    t.phi[k] = a.phi[k];
    t.psi[k] = a.psi[k];
    t.a1[k] = q.a1;
    t.a2[k] = q.a2;
    t.b1[k] = q.b1;
    t.b2[k] = q.b2;
    t.A[k] = q.A;
    t.B[k] = q.B;
  });
}

// The sample loop keeps the delay values, level and chirp parameter in registers and each
// sample's coefficients in locals, never in the state's tables, which take the last
// sample's. Each sample's calls hang on the level of the sample before (log10, then c, then
// the arguments), so they cannot overlap another sample's; in the exact form each section
// steps as soon as its own calls return, beside the next section's calls.
template <class Maths>
void processWith(const Coefficients& pc, State& s, const double* x, double* y, double* L, int n) {
  if (n <= 0) return;
  // Per section its newest intermediate value w (s1 after the step) and the one before.
  double s1[kSections], s2[kSections];
  for (int k = 0; k < kSections; ++k) {
    s1[k] = s.delay[k][1];
    s2[k] = s.delay[k][2];
  }
  double level = s.level;
  double c = s.c;
  for (int i = 0; i < n; ++i) {
    Arguments a;
    double r[kSections], cosPhi[kSections], cosPsi[kSections];
    Section q[kSections];
    double v = x[i];
    calls<Maths>(c, pc, a, r, cosPhi, cosPsi, [&](int k) {
      q[k] = section(r[k], a.phi[k], a.psi[k], cosPhi[k], cosPsi[k]);
      const double g = q[k].A / q[k].B;
      const double w = g * v - q[k].a1 * s1[k] - q[k].a2 * s2[k];
      v = w + q[k].b1 * s1[k] + q[k].b2 * s2[k];
      s2[k] = s1[k];
      s1[k] = w;
    });
    y[i] = v;
    // Half-wave rectified into the smoother; a NaN output is not below 0 and stays NaN.
    level = pc.alpha * level + (1 - pc.alpha) * (v < 0 ? 0.0 : v);
    const double Li = 20 * Maths::log10(level) + 20;
    L[i] = Li;
    c = 3.38 - 0.107 * Li;
    if (i == n - 1)  // the tables as fillTables() leaves them
      for (int k = 0; k < kSections; ++k) {
        s.t.r[k] = r[k];
        s.t.phi[k] = a.phi[k];
        s.t.psi[k] = a.psi[k];
        s.t.a1[k] = q[k].a1;
        s.t.a2[k] = q[k].a2;
        s.t.b1[k] = q[k].b1;
        s.t.b2[k] = q[k].b2;
        s.t.A[k] = q[k].A;
        s.t.B[k] = q[k].B;
      }
  }
  for (int k = 0; k < kSections; ++k) {
    s.delay[k][0] = s.delay[k][1] = s1[k];
    s.delay[k][2] = s2[k];
  }
  s.level = level;
  s.c = c;
}

}  // namespace corti::chirpcascade
