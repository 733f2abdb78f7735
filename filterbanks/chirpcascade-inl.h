// chirpcascade's coefficients and samples, with the library functions as a parameter: the
// C library's in the exact form (chirpcascade.cpp), the fast mathematics mode's in
// processFast (chirpcascade_fast.cpp). The arithmetic between the calls is the same in
// both.
#pragma once

#include <cmath>
#include <cstddef>

#include "filterbanks/chirpcascade.h"

namespace corti::chirpcascade {

// The C library's functions, one value at a time: the sample loop makes each section's
// calls just before the section's step, which then overlaps the next section's calls.
struct ExactMaths {
  static constexpr bool kBySection = true;
  static double exp(double x) { return std::exp(x); }
  static double cos(double x) { return std::cos(x); }
  static double log10(double x) { return std::log10(x); }
  static void log10(const double* x, double* y, int n) {
    for (int j = 0; j < n; ++j) y[j] = std::log10(x[j]);
  }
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

// Every section's arguments, radius and cosines for W channels, channel j at chirp
// parameter c[j]: with the exact functions one section at a time, each channel's values of
// the section then handed to step(j, k) at once; with the vector functions all calls of
// the sample together (every channel's in one call of each function), the sections stepped
// after them.
template <class Maths, int W, class Step>
inline void calls(const double (&c)[W], const Coefficients* pc, Arguments (&a)[W], double (&r)[W][kSections],
                  double (&cosPhi)[W][kSections], double (&cosPsi)[W][kSections], Step&& step) {
  for (int j = 0; j < W; ++j) chirp(c[j], a[j]);
  if constexpr (Maths::kBySection) {
#pragma GCC unroll 4
    for (int k = 0; k < kSections; ++k)
      for (int j = 0; j < W; ++j) {
        sectionArguments(k, c[j], pc[j], a[j]);
        cosPhi[j][k] = Maths::cos(a[j].phi[k]);
        cosPsi[j][k] = Maths::cos(a[j].psi[k]);
        r[j][k] = Maths::exp(a[j].radius[k]);
        step(j, k);
      }
  } else {
    double radius[W][kSections], angle[W][2 * kSections], cosine[W][2 * kSections];
    for (int j = 0; j < W; ++j)
      for (int k = 0; k < kSections; ++k) {
        sectionArguments(k, c[j], pc[j], a[j]);
        radius[j][k] = a[j].radius[k];
        angle[j][2 * k] = a[j].phi[k];
        angle[j][2 * k + 1] = a[j].psi[k];
      }
    Maths::exp(&radius[0][0], &r[0][0], W * kSections);
    Maths::cos(&angle[0][0], &cosine[0][0], W * 2 * kSections);
    for (int j = 0; j < W; ++j)
      for (int k = 0; k < kSections; ++k) {
        cosPhi[j][k] = cosine[j][2 * k];
        cosPsi[j][k] = cosine[j][2 * k + 1];
      }
    for (int j = 0; j < W; ++j)
      for (int k = 0; k < kSections; ++k) step(j, k);
  }
}

template <class Maths>
void fillTablesWith(double c, const Coefficients& pc, const Tables& t) {
  Arguments a[1];
  double r[1][kSections], cosPhi[1][kSections], cosPsi[1][kSections];
  const double cs[1] = {c};
  calls<Maths, 1>(cs, &pc, a, r, cosPhi, cosPsi, [&](int, int k) {
    const Section q = section(r[0][k], a[0].phi[k], a[0].psi[k], cosPhi[0][k], cosPsi[0][k]);
    t.r[k] = r[0][k];
    t.phi[k] = a[0].phi[k];
    t.psi[k] = a[0].psi[k];
    t.a1[k] = q.a1;
    t.a2[k] = q.a2;
    t.b1[k] = q.b1;
    t.b2[k] = q.b2;
    t.A[k] = q.A;
    t.B[k] = q.B;
  });
}

// W channels side by side, channel j with pc[j] and s[j] on the samples at x + j stride, its
// outputs at y + j stride and L + j stride. The sample loop keeps the delay values, levels
// and chirp parameters in locals and each sample's coefficients too, never in the states'
// tables, which take the last sample's. Each sample's calls hang on the level of the
// channel's sample before (log10, then c, then the arguments), so they cannot overlap the
// channel's next sample's; the other channels' calls can, and each channel does its own
// arithmetic in its own order, so that it gets the bits it gets alone (W = 1). In the
// exact form each section steps as soon as its own calls return, beside the next calls.
template <class Maths, int W>
void processWith(const Coefficients* pc, State* s, const double* x, double* y, double* L, std::size_t stride,
                 int n) {
  if (n <= 0) return;
  // Per section its newest intermediate value w (s1 after the step) and the one before.
  double s1[W][kSections], s2[W][kSections], level[W], c[W];
  for (int j = 0; j < W; ++j) {
    for (int k = 0; k < kSections; ++k) {
      s1[j][k] = s[j].delay[k][1];
      s2[j][k] = s[j].delay[k][2];
    }
    level[j] = s[j].level;
    c[j] = s[j].c;
  }
  for (int i = 0; i < n; ++i) {
    Arguments a[W];
    double r[W][kSections], cosPhi[W][kSections], cosPsi[W][kSections];
    Section q[W][kSections];
    double v[W];
    for (int j = 0; j < W; ++j) v[j] = x[j * stride + i];
    calls<Maths, W>(
        c, pc, a, r, cosPhi, cosPsi, [&](int j, int k) __attribute__((always_inline)) {
          q[j][k] = section(r[j][k], a[j].phi[k], a[j].psi[k], cosPhi[j][k], cosPsi[j][k]);
          const double g = q[j][k].A / q[j][k].B;
          const double w = g * v[j] - q[j][k].a1 * s1[j][k] - q[j][k].a2 * s2[j][k];
          v[j] = w + q[j][k].b1 * s1[j][k] + q[j][k].b2 * s2[j][k];
          s2[j][k] = s1[j][k];
          s1[j][k] = w;
        });
    double logs[W];
    for (int j = 0; j < W; ++j) {
      y[j * stride + i] = v[j];
      // Half-wave rectified into the smoother; a NaN output is not below 0 and stays NaN.
      level[j] = pc[j].alpha * level[j] + (1 - pc[j].alpha) * (v[j] < 0 ? 0.0 : v[j]);
    }
    Maths::log10(level, logs, W);
    for (int j = 0; j < W; ++j) {
      const double Li = 20 * logs[j] + 20;
      L[j * stride + i] = Li;
      c[j] = 3.38 - 0.107 * Li;
    }
    if (i == n - 1)  // the tables as fillTables() leaves them
      for (int j = 0; j < W; ++j)
        for (int k = 0; k < kSections; ++k) {
          const Tables& t = s[j].t;
          t.r[k] = r[j][k];
          t.phi[k] = a[j].phi[k];
          t.psi[k] = a[j].psi[k];
          t.a1[k] = q[j][k].a1;
          t.a2[k] = q[j][k].a2;
          t.b1[k] = q[j][k].b1;
          t.b2[k] = q[j][k].b2;
          t.A[k] = q[j][k].A;
          t.B[k] = q[j][k].B;
        }
  }
  for (int j = 0; j < W; ++j) {
    for (int k = 0; k < kSections; ++k) {
      s[j].delay[k][0] = s[j].delay[k][1] = s1[j][k];
      s[j].delay[k][2] = s2[j][k];
    }
    s[j].level = level[j];
    s[j].c = c[j];
  }
}

// Channels in groups of kInterleave side by side, the rest in groups of the next smaller
// powers of two.
template <class Maths, int W>
void processChannelsWith(const Coefficients* pc, State* s, const double* x, double* y, double* L,
                         std::size_t stride, int channels, int n) {
  int j = 0;
  for (; j + W <= channels; j += W)
    processWith<Maths, W>(pc + j, s + j, x + j * stride, y + j * stride, L + j * stride, stride, n);
  if constexpr (W > 1)
    processChannelsWith<Maths, W / 2>(pc + j, s + j, x + j * stride, y + j * stride, L + j * stride, stride,
                                      channels - j, n);
}

}  // namespace corti::chirpcascade
