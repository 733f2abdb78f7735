#include "chain/gammachirp.h"

#include <cmath>
#include <cstddef>

#include "chain/chain.h"

// What the scalar and the vector forms share, once.
#ifndef CORTI_CHAIN_GAMMACHIRP_ONCE
#define CORTI_CHAIN_GAMMACHIRP_ONCE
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
// The vector form computes the same in lanes with the same arithmetic (sectionsOf in bundle):
// the two stay alike.
__attribute__((always_inline)) inline Section section(int k, double c, double beta) {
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
}  // namespace corti::gammachirp
#endif

// The vector form, compiled once per target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "chain/gammachirp.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/exp-inl.h"
#include "simd/lanes-inl.h"
#include "simd/sincos-inl.h"

HWY_BEFORE_NAMESPACE();
namespace corti::gammachirp::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using namespace corti::lanes::HWY_NAMESPACE;

// The count channels of p and s (and their columns of x, y and L) as one bundle of K groups
// over n samples, each channel in its lane with the scalar form's arithmetic in the
// scalar form's order. The library's exp, cos and sin of the sections are computed in lanes
// with the library's bits (simd/exp-inl.h, simd/sincos-inl.h), its log10 called lane by lane
// on the scalar form's arguments, so every lane gets their bits. A lane's sections hang on its
// c alone: where c keeps the bits of the sample before (the level below `quiet`, or c held at
// a bound) in every lane of a group, the group's sections' radii, cosines and sines, and then
// its coefficients, are those of the sample before, and are kept instead of made again; where
// any lane's c changed, the group's are made again (the same bits for the lanes that kept
// theirs). A spare lane follows the last channel (its state, so its c, is that channel's).
template <std::size_t K>
void bundle(const Coefficients* p, State* s, const double* x, double* y, double* L, std::ptrdiff_t stride,
            std::size_t count, std::size_t n) {
  constexpr std::size_t W = K * kLanes;
  const D d;
  const hn::RebindToUnsigned<D> du;
  const V zero = hn::Zero(d), one = hn::Set(d, 1.0), two = hn::Set(d, 2.0), minusTwo = hn::Set(d, -2.0);
  const V toRms = hn::Set(d, kToRms), twenty = hn::Set(d, 20.0), unit = hn::Set(d, chain::kUnitLevel);
  const V quietest = hn::Set(d, kQuietest), atZero = hn::Set(d, kChirpAtZero),
          perDb = hn::Set(d, kChirpPerDb);
  const V upper = hn::Set(d, kChirpBound), lower = hn::Set(d, -kChirpBound);

  HWY_ALIGN double lane[W];
  const auto gather = [&](V* v, auto value) {
    for (std::size_t l = 0; l < W; ++l) lane[l] = value(Source(l, count));
    for (std::size_t k = 0; k < K; ++k) v[k] = hn::Load(d, lane + k * kLanes);
  };
  // The constants the sample's arithmetic takes, in lanes; the ones only new sections take,
  // in memory.
  V alpha[K], rest[K], quiet[K];
  gather(alpha, [&](std::size_t j) { return p[j].alpha; });
  gather(rest, [&](std::size_t j) { return 1 - p[j].alpha; });
  gather(quiet, [&](std::size_t j) { return p[j].quiet; });
  HWY_ALIGN double beta[W], quietOf[W];
  V cosW[K], sinW[K], cos2W[K], sin2W[K];
  gather(cosW, [&](std::size_t j) { return p[j].cosW; });
  gather(sinW, [&](std::size_t j) { return p[j].sinW; });
  gather(cos2W, [&](std::size_t j) { return p[j].cos2W; });
  gather(sin2W, [&](std::size_t j) { return p[j].sin2W; });
  for (std::size_t l = 0; l < W; ++l) {
    beta[l] = p[Source(l, count)].beta;
    quietOf[l] = p[Source(l, count)].quiet;
  }

  V s1[kSections][K], s2[kSections][K], rectified[K], level[K];
  for (int q = 0; q < kSections; ++q) {
    gather(s1[q], [&](std::size_t j) { return s[j].s1[q]; });
    gather(s2[q], [&](std::size_t j) { return s[j].s2[q]; });
  }
  gather(rectified, [&](std::size_t j) { return s[j].rectified; });
  gather(level, [&](std::size_t j) { return s[j].level; });

  // Each lane's c (from the level after the sample before), the c its group's sections are
  // of, and those sections: a group's radii exp(-(r_q beta)), r_q = kRadius + kRadiusSlope |c|,
  // and the cosines and sines of its offsets d_q = kOffset c beta, in lanes, with the scalar
  // form's arithmetic.
  V c[K], held[K];
  HWY_ALIGN double r[kSections][W], cosD[kSections][W], sinD[kSections][W];
  const int expForm = vexp::HWY_NAMESPACE::PickedForm();
  const int sincosForm = corti::sincos::HWY_NAMESPACE::PickedForm();
  const auto sectionsOf = [&](std::size_t k) {
    const V ck = c[k], betas = hn::Load(d, beta + k * kLanes);
    const V magnitude = hn::IfThenElse(hn::Lt(ck, zero), hn::Neg(ck), ck);
    for (int q = 0; q < kSections; ++q) {
      const V radius = hn::Add(hn::Set(d, kRadius[q]), hn::Mul(hn::Set(d, kRadiusSlope[q]), magnitude));
      hn::Store(vexp::HWY_NAMESPACE::Exp(d, hn::Neg(hn::Mul(radius, betas)), expForm), d, r[q] + k * kLanes);
      V sinDq, cosDq;
      corti::sincos::HWY_NAMESPACE::SinCosIn(
          sincosForm, d, hn::Mul(hn::Mul(hn::Set(d, kOffset[q]), ck), betas), sinDq, cosDq);
      hn::Store(cosDq, d, cosD[q] + k * kLanes);
      hn::Store(sinDq, d, sinD[q] + k * kLanes);
    }
  };
  {
    HWY_ALIGN double cOf[W];
    for (std::size_t l = 0; l < W; ++l) cOf[l] = chirpAt(levelOf(s[Source(l, count)].level, quietOf[l]));
    for (std::size_t k = 0; k < K; ++k) {
      c[k] = held[k] = hn::Load(d, cOf + k * kLanes);
      sectionsOf(k);
    }
  }

  // Group k's coefficients from its sections.
  V a1[kSections][K], a2[kSections][K], b1[kSections][K], gain[K];
  const auto coefficientsOf = [&](std::size_t k) {
    V poles = one, zeros = one;
    for (int q = 0; q < kSections; ++q) {
      const V rq = hn::Load(d, r[q] + k * kLanes), cq = hn::Load(d, cosD[q] + k * kLanes),
              sq = hn::Load(d, sinD[q] + k * kLanes);
      const V cosPhi = hn::Sub(hn::Mul(cosW[k], cq), hn::Mul(sinW[k], sq));  // cos(w + d)
      const V cosPsi = hn::Add(hn::Mul(cosW[k], cq), hn::Mul(sinW[k], sq));  // cos(w - d)
      const V rr = hn::Mul(rq, rq);
      a1[q][k] = hn::Mul(hn::Mul(minusTwo, rq), cosPhi);
      a2[q][k] = rr;
      b1[q][k] = hn::Mul(hn::Mul(minusTwo, rq), cosPsi);
      const V plus = hn::Sub(hn::Mul(cos2W[k], cq), hn::Mul(sin2W[k], sq));   // cos(2w + d)
      const V minus = hn::Add(hn::Mul(cos2W[k], cq), hn::Mul(sin2W[k], sq));  // cos(2w - d)
      poles = hn::Mul(poles, hn::Add(hn::Sub(one, hn::Mul(hn::Mul(two, rq), plus)), rr));
      zeros = hn::Mul(zeros, hn::Add(hn::Sub(one, hn::Mul(hn::Mul(two, rq), minus)), rr));
    }
    gain[k] = hn::Sqrt(hn::Div(poles, zeros));
  };
  for (std::size_t k = 0; k < K; ++k) coefficientsOf(k);

  Streams<K, 1, 2> io;
  Columns<W>(x, stride, 0, count, io.in[0]);
  Columns<W>(y, stride, 0, count, io.out[0]);
  Columns<W>(L, stride, 0, count, io.out[1]);
  RunRegisters(io, 0, n, [&](std::size_t, const V(&in)[1][K], V(&out)[2][K]) CORTI_LANE_BODY {
    // Each step in three passes over the groups: their calls for new sections, their
    // arithmetic, their log10 calls; the groups' chains of arithmetic then overlap the
    // calls.
    bool changed[K];
    Unroll<K>([&](auto k) CORTI_LANE_BODY {
      // New sections for a group in which a lane's c has new bits.
      changed[k] = !hn::AllTrue(du, hn::Eq(hn::BitCast(du, c[k]), hn::BitCast(du, held[k])));
      if (changed[k]) {
        sectionsOf(k);
        held[k] = c[k];
      }
    });
    Unroll<K>([&](auto k) CORTI_LANE_BODY {
      if (changed[k]) coefficientsOf(k);
      V v = hn::Mul(gain[k], in[0][k]);
      for (int q = 0; q < kSections; ++q) {
        const V w = hn::Sub(hn::Sub(v, hn::Mul(a1[q][k], s1[q][k])), hn::Mul(a2[q][k], s2[q][k]));
        v = hn::Add(hn::Add(w, hn::Mul(b1[q][k], s1[q][k])), hn::Mul(a2[q][k], s2[q][k]));
        s2[q][k] = s1[q][k];
        s1[q][k] = w;
      }
      out[0][k] = v;
      // Half-wave rectified into the two smoothers in turn; a NaN output is not below 0 and
      // stays NaN.
      rectified[k] = hn::Add(hn::Mul(alpha[k], rectified[k]),
                             hn::Mul(rest[k], hn::IfThenElse(hn::Lt(v, zero), zero, v)));
      level[k] = hn::Add(hn::Mul(alpha[k], level[k]), hn::Mul(rest[k], rectified[k]));
    });
    Unroll<K>([&](auto k) CORTI_LANE_BODY {
      // The level: log10 for the lanes at or above `quiet`.
      const auto quietLanes = hn::Lt(level[k], quiet[k]);
      V Lk = quietest;
      if (!hn::AllTrue(d, quietLanes)) {
        HWY_ALIGN double smoothed[kLanes], rms[kLanes], logs[kLanes];
        hn::Store(level[k], d, smoothed);
        hn::Store(hn::Mul(level[k], toRms), d, rms);
        for (std::size_t j = 0; j < kLanes; ++j) {
          const std::size_t l = k * kLanes + j;
          // A spare lane follows the last channel's.
          logs[j] = j > 0 && l >= count ? logs[j - 1] : smoothed[j] < quietOf[l] ? 0.0 : std::log10(rms[j]);
        }
        Lk = hn::IfThenElse(quietLanes, quietest, hn::Add(hn::Mul(twenty, hn::Load(d, logs)), unit));
      }
      out[1][k] = Lk;
      const V t = hn::Sub(atZero, hn::Mul(perDb, Lk));
      c[k] = hn::IfThenElse(hn::Lt(t, lower), lower, hn::IfThenElse(hn::Gt(t, upper), upper, t));
    });
  });

  const auto scatter = [&](const V* v, auto put) {
    for (std::size_t k = 0; k < K; ++k) hn::Store(v[k], d, lane + k * kLanes);
    for (std::size_t j = 0; j < count; ++j) put(j, lane[j]);
  };
  for (int q = 0; q < kSections; ++q) {
    scatter(s1[q], [&](std::size_t j, double v) { s[j].s1[q] = v; });
    scatter(s2[q], [&](std::size_t j, double v) { s[j].s2[q] = v; });
  }
  scatter(rectified, [&](std::size_t j, double v) { s[j].rectified = v; });
  scatter(level, [&](std::size_t j, double v) { s[j].level = v; });
}

// Groups per bundle, as measured (gammachirp/TARGET in corti_bench, on a whole signal and
// in the engine's blocks alike): the library's calls, lane by lane, take most of the time,
// and each further group's arithmetic overlaps the calls of the others: with four or eight
// lanes two groups run 4 to 11 % faster than one, with one or two lanes four run 20 to 30 %
// faster than one (and a little faster than three).
constexpr std::size_t kGroups = kLanes >= 4 ? 2 : 4;

}  // namespace

// groups: the groups per bundle, 1 .. kMostGroups, or any other count for kGroups.
bool processLanes(const Coefficients* p, State* s, const double* x, double* y, double* L, std::size_t stride,
                  int channels, int n, int groups) {
  if constexpr (!kFixed) return false;
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(stride);
  ForBundlesOf<kMostGroups>(GroupsOr(groups, kGroups), static_cast<std::size_t>(channels),
                            [&](auto K, std::size_t from, std::size_t width) {
                              const std::ptrdiff_t at = step * static_cast<std::ptrdiff_t>(from);
                              bundle<K>(p + from, s + from, x + at, y + at, L + at, step, width,
                                        static_cast<std::size_t>(n));
                            });
  return true;
}

}  // namespace corti::gammachirp::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::gammachirp {

HWY_EXPORT(processLanes);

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
  processGroups(p, s, x, y, L, stride, channels, n, 0);
}

void processGroups(const Coefficients* p, State* s, const double* x, double* y, double* L, std::size_t stride,
                   int channels, int n, int groups) {
  if (channels <= 0 || n <= 0) return;  // no element: the state is not touched
  if (HWY_DYNAMIC_DISPATCH(processLanes)(p, s, x, y, L, stride, channels, n, groups)) return;
  processInterleaved<kInterleave>(p, s, x, y, L, stride, channels, n);
}

}  // namespace corti::gammachirp
#endif  // HWY_ONCE
