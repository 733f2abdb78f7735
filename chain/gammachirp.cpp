#include "chain/gammachirp.h"

#include <cmath>
#include <cstddef>

#include "chain/chain.h"

namespace corti::gammachirp {
namespace {

// The section constants, in units of b ERB(fc): the radius term at c = 0 and its change
// per unit of |c|, and the pole's and zero's offset from fc per unit of c. Fitted to
// exp(c theta) over fc +- 2 ERB for |c| <= kChirpBound at b = 1.019, from 100 Hz to 8 kHz
// at 16 to 48 kHz (docs/models.md).
constexpr double kRadius[kSections] = {1.71553, 1.96424, 4.71389, 6.55261};
constexpr double kRadiusSlope[kSections] = {-0.342933, -0.301119, 0.256623, -1.31394};
constexpr double kOffset[kSections] = {0.252257, 0.696965, 2.85136, 0.889608};

// The half-wave rectified mean of a sine is its amplitude over pi, its RMS the amplitude
// over sqrt(2): the smoothed output times pi / sqrt(2) is a tone's RMS.
const double kToRms = 4 * std::atan(1.0) / std::sqrt(2.0);

double bounded(double c) { return c < -kChirpBound ? -kChirpBound : c > kChirpBound ? kChirpBound : c; }

// Section k at chirp parameter c: the radius, the offset d_k and its cosine and sine.
struct Section {
  double r, d, cosD, sinD;
};
Section section(int k, double c, double beta) {
  const double magnitude = c < 0 ? -c : c;
  const double radius = kRadius[k] + kRadiusSlope[k] * magnitude;
  const double d = kOffset[k] * c * beta;
  return {std::exp(-(radius * beta)), d, std::cos(d), std::sin(d)};
}

// The level in dB SPL of the smoothed output: kQuietest below `quiet` (silence included).
double levelOf(double smoothed, double quiet) {
  return smoothed < quiet ? kQuietest : 20 * std::log10(smoothed * kToRms) + chain::kUnitLevel;
}

}  // namespace

double erb(double f) { return 24.7 + 0.108 * f; }

double chirpAt(double level) { return bounded(kChirpAtZero - kChirpPerDb * level); }

double asymmetry(double f, double fc, double c) {
  return std::exp(c * std::atan((f - fc) / (kBandwidth * erb(fc))));
}

double peak(double fc, double c) { return fc + c * kBandwidth * erb(fc) / 4; }

Coefficients coefficients(double fc, double fs) {
  const double pi = 4 * std::atan(1.0);
  const double w = 2 * pi * fc / fs;
  const double quiet = std::pow(10.0, (kQuietest - chain::kUnitLevel) / 20) / kToRms;
  return {std::exp(-1 / (kTimeConstant * fs)),
          2 * pi * kBandwidth * erb(fc) / fs,
          std::cos(w),
          std::sin(w),
          std::cos(2 * w),
          std::sin(2 * w),
          quiet};
}

double response(double f, double fc, double fs, double c) {
  const Coefficients p = coefficients(fc, fs);
  const double pi = 4 * std::atan(1.0);
  const double v = 2 * pi * f / fs;
  const double w = 2 * pi * fc / fs;
  c = bounded(c);
  // |1 - r e^(i a)|^2 for each pole and zero against e^(i v), over the same at fc.
  auto term = [](double r, double angle) { return 1 - 2 * r * std::cos(angle) + r * r; };
  double squared = 1;
  for (int k = 0; k < kSections; ++k) {
    const Section q = section(k, c, p.beta);
    const double d = q.d;
    const double phi = w + d, psi = w - d;
    const double at = (term(q.r, psi - v) * term(q.r, psi + v)) / (term(q.r, phi - v) * term(q.r, phi + v));
    const double centre = term(q.r, 2 * w - d) / term(q.r, 2 * w + d);
    squared *= at / centre;
  }
  return std::sqrt(squared);
}

void reset(State& s) {
  for (int k = 0; k < kSections; ++k) s.s1[k] = s.s2[k] = 0;
  s.rectified = s.level = 0;
}

namespace {

// W channels side by side, channel j with p[j] and s[j] on the samples at x + j stride, its
// outputs at y + j stride and L + j stride. A channel's sample hangs on its sample before
// through the level (its log10, then c, then the sections' calls); the other channels'
// samples overlap it, each channel's arithmetic in its own order, so that each gets the
// bits it gets alone (W = 1).
template <int W>
void processWith(const Coefficients* p, State* s, const double* x, double* y, double* L, std::size_t stride,
                 int n) {
  double s1[W][kSections], s2[W][kSections], rectified[W], level[W], c[W];
  for (int j = 0; j < W; ++j) {
    for (int k = 0; k < kSections; ++k) {
      s1[j][k] = s[j].s1[k];
      s2[j][k] = s[j].s2[k];
    }
    rectified[j] = s[j].rectified;
    level[j] = s[j].level;
    // The chirp parameter from the level after the sample before.
    c[j] = chirpAt(levelOf(level[j], p[j].quiet));
  }
  for (int i = 0; i < n; ++i) {
    double a1[W][kSections], a2[W][kSections], b1[W][kSections], poles[W], zeros[W];
    // The gain that holds fc at 0 dB: each section's response at fc is
    // |1 - r e^(-i (2w - d))| / |1 - r e^(-i (2w + d))| (its pole and zero above 0 Hz are at
    // the same distance from e^(i w)), so the cascade takes the product of the inverses.
    for (int j = 0; j < W; ++j) poles[j] = zeros[j] = 1;
    // Section by section, every channel's calls of the section in turn.
    for (int k = 0; k < kSections; ++k)
      for (int j = 0; j < W; ++j) {
        const Coefficients& pj = p[j];
        const Section q = section(k, c[j], pj.beta);
        const double cosPhi = pj.cosW * q.cosD - pj.sinW * q.sinD;  // cos(w + d)
        const double cosPsi = pj.cosW * q.cosD + pj.sinW * q.sinD;  // cos(w - d)
        const double rr = q.r * q.r;
        a1[j][k] = -2 * q.r * cosPhi;
        a2[j][k] = rr;
        b1[j][k] = -2 * q.r * cosPsi;
        const double plus = pj.cos2W * q.cosD - pj.sin2W * q.sinD;   // cos(2w + d)
        const double minus = pj.cos2W * q.cosD + pj.sin2W * q.sinD;  // cos(2w - d)
        poles[j] = poles[j] * (1 - 2 * q.r * plus + rr);
        zeros[j] = zeros[j] * (1 - 2 * q.r * minus + rr);
      }
    for (int j = 0; j < W; ++j) {
      const Coefficients& pj = p[j];
      double v = std::sqrt(poles[j] / zeros[j]) * x[j * stride + i];
      for (int k = 0; k < kSections; ++k) {
        const double w = v - a1[j][k] * s1[j][k] - a2[j][k] * s2[j][k];
        v = w + b1[j][k] * s1[j][k] + a2[j][k] * s2[j][k];
        s2[j][k] = s1[j][k];
        s1[j][k] = w;
      }
      y[j * stride + i] = v;
      // Half-wave rectified into the two smoothers in turn; a NaN output is not below 0 and
      // stays NaN.
      rectified[j] = pj.alpha * rectified[j] + (1 - pj.alpha) * (v < 0 ? 0.0 : v);
      level[j] = pj.alpha * level[j] + (1 - pj.alpha) * rectified[j];
      const double Li = levelOf(level[j], pj.quiet);
      L[j * stride + i] = Li;
      c[j] = chirpAt(Li);
    }
  }
  for (int j = 0; j < W; ++j) {
    for (int k = 0; k < kSections; ++k) {
      s[j].s1[k] = s1[j][k];
      s[j].s2[k] = s2[j][k];
    }
    s[j].rectified = rectified[j];
    s[j].level = level[j];
  }
}

}  // namespace

void process(const Coefficients& p, State& s, const double* x, double* y, double* L, int n) {
  processWith<1>(&p, &s, x, y, L, 0, n);
}

template <int W>
void processInterleaved(const Coefficients* p, State* s, const double* x, double* y, double* L,
                        std::size_t stride, int channels, int n) {
  int j = 0;
  for (; j + W <= channels; j += W)
    processWith<W>(p + j, s + j, x + j * stride, y + j * stride, L + j * stride, stride, n);
  if constexpr (W > 1)
    processInterleaved<W / 2>(p + j, s + j, x + j * stride, y + j * stride, L + j * stride, stride,
                              channels - j, n);
}
template void processInterleaved<1>(const Coefficients*, State*, const double*, double*, double*, std::size_t,
                                    int, int);
template void processInterleaved<2>(const Coefficients*, State*, const double*, double*, double*, std::size_t,
                                    int, int);
template void processInterleaved<4>(const Coefficients*, State*, const double*, double*, double*, std::size_t,
                                    int, int);
template void processInterleaved<8>(const Coefficients*, State*, const double*, double*, double*, std::size_t,
                                    int, int);

void processChannels(const Coefficients* p, State* s, const double* x, double* y, double* L,
                     std::size_t stride, int channels, int n) {
  processInterleaved<kInterleave>(p, s, x, y, L, stride, channels, n);
}

}  // namespace corti::gammachirp
