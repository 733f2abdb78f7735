#include "filterbanks/phasorfilter.h"

#include <cstddef>
#include <vector>

// The vector form, compiled once per target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filterbanks/phasorfilter.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace corti::phasorfilter::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using namespace corti::lanes::HWY_NAMESPACE;

// The most coefficients (max(nb, na)) a bundle keeps in lanes; longer filters run the
// scalar form.
constexpr int kMaxOrder = 16;

// f(j) for j = 0 .. n - 1 in order: unrolled, j a constant, when kN >= 0 gives n at compile
// time, so that what f indexes with j stays in registers.
template <int kN, class F>
HWY_INLINE void Each(int n, F&& f) {
  if constexpr (kN >= 0)
    Unroll<static_cast<std::size_t>(kN)>(f);
  else
    for (int j = 0; j < n; ++j) f(static_cast<std::size_t>(j));
}

// Channels first .. first + count - 1 of the bank as one bundle of K groups over nSamples
// samples of x, each channel's recursion in its lane in the scalar form's order. NB and NA
// are nb and na when known at compile time (the filterbank's 1 and 5), 0 otherwise. The
// delay lines come from s and go back to it; without s they start at 0 and only the line
// of channel `last` is kept, in lastRe and lastIm. out: column l is channel first + l.
template <std::size_t K, int NB, int NA>
void bundle(const Coefficients& p, const State* s, std::size_t first, std::size_t count, const double* x,
            double* out, std::size_t n, std::size_t last, double* lastRe, double* lastIm) {
  constexpr std::size_t W = K * kLanes;
  constexpr int kB = NB > 0 ? NB : kMaxOrder, kA = NA > 0 ? NA : kMaxOrder;
  constexpr int kLine = (kB > kA ? kB : kA) - 1 > 0 ? (kB > kA ? kB : kA) - 1 : 1;
  const int nb = NB > 0 ? NB : p.nb, na = NA > 0 ? NA : p.na;
  // Known with nb and na, so that the line's shift is register moves.
  constexpr bool kKnown = NB > 0 && NA > 0;
  const int line = kKnown ? (NB > NA ? NB : NA) - 1 : p.L - 1;
  // The counts of the loops below, known or not (-1).
  constexpr int kNb = NB > 0 ? NB : -1, kNa = NA > 0 ? NA : -1;
  constexpr int kNbPast = NB > 0 ? NB - 1 : -1, kNaPast = NA > 0 ? NA - 1 : -1;
  constexpr int kLineKnown = kKnown ? (NB > NA ? NB : NA) - 1 : -1;
  constexpr int kShift = kLineKnown > 0 ? kLineKnown - 1 : kLineKnown < 0 ? -1 : 0;
  const std::size_t block = 2 * (static_cast<std::size_t>(nb) + static_cast<std::size_t>(na)) + 2;
  const D d;
  const V zero = hn::Zero(d);

  // Every lane's coefficients and delay line, side by side.
  V bR[kB][K], bI[kB][K], aR[kA][K], aI[kA][K], cr[K], ci[K], zRe[kLine][K], zIm[kLine][K];
  HWY_ALIGN double lane[W];
  const auto gather = [&](V* v, auto value) {
    for (std::size_t l = 0; l < W; ++l) lane[l] = value(first + Source(l, count));
    for (std::size_t k = 0; k < K; ++k) v[k] = hn::Load(d, lane + k * kLanes);
  };
  const double* const c = p.packed.data();
  Each<kNb>(nb, [&](auto j) CORTI_LANE_BODY {
    gather(bR[j], [&](std::size_t ch) { return c[block * ch + j]; });
    gather(bI[j], [&](std::size_t ch) { return c[block * ch + nb + j]; });
  });
  Each<kNa>(na, [&](auto j) CORTI_LANE_BODY {
    gather(aR[j], [&](std::size_t ch) { return c[block * ch + 2 * nb + j]; });
    gather(aI[j], [&](std::size_t ch) { return c[block * ch + 2 * nb + na + j]; });
  });
  gather(cr, [&](std::size_t ch) { return c[block * ch + 2 * nb + 2 * na]; });
  gather(ci, [&](std::size_t ch) { return c[block * ch + 2 * nb + 2 * na + 1]; });
  const std::size_t span = static_cast<std::size_t>(line);
  Each<kLineKnown>(line, [&](auto j) CORTI_LANE_BODY {
    gather(zRe[j], [&](std::size_t ch) { return s ? s->zRe[span * ch + j] : 0.0; });
    gather(zIm[j], [&](std::size_t ch) { return s ? s->zIm[span * ch + j] : 0.0; });
  });

  Streams<K, 0, 1> io;
  Columns<W>(out, static_cast<std::ptrdiff_t>(n), 0, count, io.out[0]);
  RunRegisters(io, 0, n, [&](std::size_t i, const V(&)[1][K], V(&y)[1][K]) CORTI_LANE_BODY {
    const V xi = hn::Set(d, x[i]);
    Unroll<K>([&](auto k) CORTI_LANE_BODY {
      // Both sums read the delay line as it stood before this sample.
      V F = zero;
      Each<kNbPast>(nb - 1, [&](auto m) CORTI_LANE_BODY {
        const std::size_t j = m + 1;
        F = hn::Add(F, hn::Sub(hn::Mul(bR[j][k], zRe[m][k]), hn::Mul(bI[j][k], zIm[m][k])));
      });
      V vRe = xi, vIm = zero;
      Each<kNaPast>(na - 1, [&](auto m) CORTI_LANE_BODY {
        const std::size_t j = m + 1;
        vRe = hn::Sub(vRe, hn::Sub(hn::Mul(aR[j][k], zRe[m][k]), hn::Mul(aI[j][k], zIm[m][k])));
        vIm = hn::Sub(vIm, hn::Add(hn::Mul(aR[j][k], zIm[m][k]), hn::Mul(aI[j][k], zRe[m][k])));
      });
      const V wRe = hn::Add(hn::Mul(vRe, cr[k]), hn::Mul(vIm, ci[k]));
      const V wIm = hn::Sub(hn::Mul(vIm, cr[k]), hn::Mul(vRe, ci[k]));
      const V v = hn::Add(F, hn::Sub(hn::Mul(wRe, bR[0][k]), hn::Mul(wIm, bI[0][k])));
      y[0][k] = hn::Add(v, v);
      if (line > 0) {
        // From the oldest value on: j = line - 1 .. 1 takes j - 1.
        Each<kShift>(line - 1, [&](auto m) CORTI_LANE_BODY {
          const std::size_t j = static_cast<std::size_t>(line - 1) - m;
          zRe[j][k] = zRe[j - 1][k];
          zIm[j][k] = zIm[j - 1][k];
        });
        zRe[0][k] = wRe;
        zIm[0][k] = wIm;
      }
    });
  });

  Each<kLineKnown>(line, [&](auto j) CORTI_LANE_BODY {
    HWY_ALIGN double re[W], im[W];
    for (std::size_t k = 0; k < K; ++k) {
      hn::Store(zRe[j][k], d, re + k * kLanes);
      hn::Store(zIm[j][k], d, im + k * kLanes);
    }
    for (std::size_t l = 0; l < count; ++l) {
      const std::size_t ch = first + l;
      if (s) {
        s->zRe[span * ch + j] = re[l];
        s->zIm[span * ch + j] = im[l];
      } else if (ch == last && lastRe) {
        lastRe[j] = re[l];
        lastIm[j] = im[l];
      }
    }
  });
}

// Groups per bundle, as measured (phasorfilter/TARGET in corti_bench, on a whole signal and
// in the engine's blocks alike): two hide each sample's long chain through the delay line
// with two to eight lanes, and more run out of registers; one lane runs fastest with four.
constexpr std::size_t kGroups = kLanes == 1 ? 4 : 2;

template <int NB, int NA>
void bundles(const Coefficients& p, const State* s, const double* x, double* out, std::size_t n,
             std::size_t first, std::size_t count, double* lastRe, double* lastIm, std::size_t groups) {
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n);
  ForBundlesOf<kMostGroups>(groups, count, [&](auto K, std::size_t from, std::size_t width) {
    bundle<K, NB, NA>(p, s, first + from, width, x, out + stride * static_cast<std::ptrdiff_t>(from), n,
                      first + count - 1, lastRe, lastIm);
  });
}

}  // namespace

// groups: the groups per bundle, 1 .. kMostGroups, or any other count for kGroups.
bool processLanes(const Coefficients& p, const State* s, const double* x, double* out, int nSamples,
                  int first, int count, double* lastRe, double* lastIm, int groups) {
  if constexpr (!kFixed) return false;
  if (p.L > kMaxOrder) return false;
  const std::size_t n = static_cast<std::size_t>(nSamples);
  const std::size_t from = static_cast<std::size_t>(first), width = static_cast<std::size_t>(count);
  const std::size_t k = GroupsOr(groups, kGroups);
  if (p.nb == 1 && p.na == 5)  // the filterbank's fourth-order channels
    bundles<1, 5>(p, s, x, out, n, from, width, lastRe, lastIm, k);
  else
    bundles<0, 0>(p, s, x, out, n, from, width, lastRe, lastIm, k);
  return true;
}

}  // namespace corti::phasorfilter::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::phasorfilter {

HWY_EXPORT(processLanes);

namespace {

// The values of one channel's block in Coefficients::packed.
std::size_t blockSize(int nb, int na) {
  return 2 * (static_cast<std::size_t>(nb) + static_cast<std::size_t>(na)) + 2;
}

}  // namespace

Coefficients coefficients(const double* bRe, const double* bIm, int nb, const double* aRe, const double* aIm,
                          int na, int nChannels) {
  Coefficients p{nChannels, nb, na, nb >= na ? nb : na, {}};
  const std::size_t block = blockSize(nb, na);
  p.packed.resize(block * static_cast<std::size_t>(nChannels));
  const std::ptrdiff_t stride = nChannels;
  for (int ch = 0; ch < nChannels; ++ch) {
    double* const bR = p.packed.data() + block * static_cast<std::size_t>(ch);
    double* const bI = bR + nb;
    double* const aR = bI + nb;
    double* const aI = aR + na;
    for (int k = 0; k < nb; ++k) {
      const std::ptrdiff_t e = ch + stride * k;
      bR[k] = bRe[e];
      bI[k] = bIm ? bIm[e] : 0.0;
    }
    for (int k = 0; k < na; ++k) {
      const std::ptrdiff_t e = ch + stride * k;
      aR[k] = aRe[e];
      aI[k] = aIm ? aIm[e] : 0.0;
    }
    // Dividing by a[0] is multiplying by (cr - i ci).
    const double m = aR[0] * aR[0] + aI[0] * aI[0];
    aI[na] = aR[0] / m;
    aI[na + 1] = aI[0] / m;
  }
  return p;
}

void processChannel(const Coefficients& p, int ch, double* zRe, double* zIm, const double* x, double* out,
                    int nSamples) {
  const int nb = p.nb, na = p.na, L = p.L;
  const double* const bR = p.packed.data() + blockSize(nb, na) * static_cast<std::size_t>(ch);
  const double* const bI = bR + nb;
  const double* const aR = bI + nb;
  const double* const aI = aR + na;
  const double cr = aI[na];
  const double ci = aI[na + 1];

  for (int s = 0; s < nSamples; ++s) {
    // Both sums read the delay line as it stood before this sample; z[k - 1] is w[n - k].
    double F = 0;  // real part of the feed-forward sum past b[0]
    for (int k = 1; k < nb; ++k) F += bR[k] * zRe[k - 1] - bI[k] * zIm[k - 1];
    double vRe = x[s];
    double vIm = 0;
    for (int k = 1; k < na; ++k) {
      vRe -= aR[k] * zRe[k - 1] - aI[k] * zIm[k - 1];
      vIm -= aR[k] * zIm[k - 1] + aI[k] * zRe[k - 1];
    }
    const double wRe = vRe * cr + vIm * ci;
    const double wIm = vIm * cr - vRe * ci;
    const double y = F + (wRe * bR[0] - wIm * bI[0]);
    out[s] = y + y;
    // With L = 1 there is no delay line.
    if (L > 1) {
      for (int j = L - 2; j >= 1; --j) {
        zRe[j] = zRe[j - 1];
        zIm[j] = zIm[j - 1];
      }
      zRe[0] = wRe;
      zIm[0] = wIm;
    }
  }
}

void reset(const Coefficients& p, const State& s) {
  if (p.L < 2) return;  // no delay line
  const std::size_t n = static_cast<std::size_t>(p.nChannels) * static_cast<std::size_t>(p.L - 1);
  for (std::size_t k = 0; k < n; ++k) {
    s.zRe[k] = 0;
    s.zIm[k] = 0;
  }
}

void processScalar(const Coefficients& p, const State& s, const double* x, double* out, int nSamples) {
  if (nSamples <= 0) return;  // no element
  const std::ptrdiff_t line = p.L - 1;
  const std::ptrdiff_t stride = nSamples;
  for (int ch = 0; ch < p.nChannels; ++ch)
    processChannel(p, ch, s.zRe + line * ch, s.zIm + line * ch, x, out + stride * ch, nSamples);
}

void process(const Coefficients& p, const State& s, const double* x, double* out, int nSamples) {
  process(p, s, x, out, nSamples, 0, p.nChannels);
}

void process(const Coefficients& p, const State& s, const double* x, double* out, int nSamples, int first,
             int count) {
  processGroups(p, s, x, out, nSamples, first, count, 0);
}

void processGroups(const Coefficients& p, const State& s, const double* x, double* out, int nSamples,
                   int first, int count, int groups) {
  if (nSamples <= 0 || count <= 0) return;  // no element
  if (HWY_DYNAMIC_DISPATCH(processLanes)(p, &s, x, out, nSamples, first, count, nullptr, nullptr, groups))
    return;
  const std::ptrdiff_t line = p.L - 1;
  const std::ptrdiff_t stride = nSamples;
  for (int j = 0; j < count; ++j) {
    const std::ptrdiff_t ch = first + j;
    processChannel(p, static_cast<int>(ch), s.zRe + line * ch, s.zIm + line * ch, x, out + stride * j,
                   nSamples);
  }
}

void trans(double* out, const double* x, int nSamples, const double* bRe, const double* bIm, int nb,
           const double* aRe, const double* aIm, int na, double* stateRe, double* stateIm, int nChannels) {
  if (nChannels <= 0) return;  // no channel: the state is not touched
  const Coefficients p = coefficients(bRe, bIm, nb, aRe, aIm, na, nChannels);
  // Every channel starts from rest on the same line, cleared one value past its end; the
  // line left is the last channel's.
  for (int j = 0; j < p.L; ++j) {
    stateRe[j] = 0;
    stateIm[j] = 0;
  }
  if (nSamples <= 0) return;  // no element
  if (HWY_DYNAMIC_DISPATCH(processLanes)(p, nullptr, x, out, nSamples, 0, nChannels, stateRe, stateIm, 0))
    return;
  const std::ptrdiff_t stride = nSamples;
  for (int ch = 0; ch < nChannels; ++ch) {
    for (int j = 0; j < p.L; ++j) {
      stateRe[j] = 0;
      stateIm[j] = 0;
    }
    processChannel(p, ch, stateRe, stateIm, x, out + stride * ch, nSamples);
  }
}

}  // namespace corti::phasorfilter
#endif  // HWY_ONCE
