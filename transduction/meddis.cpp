#include "transduction/meddis.h"

#include <cstddef>

#include "frame/nfarray.h"

// The vector form, compiled once per target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "transduction/meddis.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace corti::meddis::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using namespace corti::lanes::HWY_NAMESPACE;

// Channels first .. first + count - 1 as one bundle of K groups, the scalar step of each
// channel in its lane. kPositiveY: the replenishment rate is above 0, so that the
// replenishment (1 - q) ydt is above 0 exactly when q < 1 and the choice of it or 0 is the
// larger of it and 0.
template <std::size_t K, bool kPositiveY>
void bundle(const Rates& rates, const State& s, std::size_t first, std::size_t count, const double* in,
            double* out, std::size_t n) {
  constexpr std::size_t W = K * kLanes;
  const D d;
  const V A = hn::Set(d, rates.A), B = hn::Set(d, rates.B), gdt = hn::Set(d, rates.gdt);
  const V ydt = hn::Set(d, rates.ydt), ldt = hn::Set(d, rates.ldt);
  const V rdt = hn::Set(d, rates.rdt), xdt = hn::Set(d, rates.xdt);
  const V one = hn::Set(d, 1.0), zero = hn::Zero(d);
  V c[K], q[K], w[K];
  LoadLanes<K>(s.c, first, count, c);
  LoadLanes<K>(s.q, first, count, q);
  LoadLanes<K>(s.w, first, count, w);
  Streams<K, 1, 1> io;
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n);
  Columns<W>(in, stride, first, count, io.in[0]);
  Columns<W>(out, stride, first, count, io.out[0]);
  RunRegisters(io, 0, n, [&](std::size_t, const V(&x)[1][K], V(&y)[1][K]) CORTI_LANE_BODY {
    Unroll<K>([&](auto k) CORTI_LANE_BODY {
      // Not above 0 (NaN included) is no release.
      const V u = AboveOr(hn::Add(x[0][k], A), zero);
      const V kdt = hn::Div(hn::Mul(gdt, u), hn::Add(u, B));
      const V fill = hn::Mul(hn::Sub(one, q[k]), ydt);
      const V rep = kPositiveY ? AboveOr(fill, zero) : hn::IfThenElseZero(hn::Lt(q[k], one), fill);
      const V rel = hn::Mul(kdt, q[k]);
      const V loss = hn::Mul(ldt, c[k]);
      const V reup = hn::Mul(rdt, c[k]);
      const V repr = hn::Mul(xdt, w[k]);
      q[k] = hn::Add(hn::Add(hn::Sub(rep, rel), repr), q[k]);
      c[k] = hn::Add(hn::Sub(hn::Sub(rel, loss), reup), c[k]);
      w[k] = hn::Add(hn::Sub(reup, repr), w[k]);
      y[0][k] = c[k];
    });
  });
  StoreLanes<K>(c, s.c, first, count);
  StoreLanes<K>(q, s.q, first, count);
  StoreLanes<K>(w, s.w, first, count);
}

// Groups per bundle, by the lane count, as measured (haircell/TARGET in corti_bench, on a
// whole signal and in the engine's blocks alike): two with four or eight lanes (one is as
// fast over a whole signal and 5 to 10 % slower in the cache; more run out of registers),
// four with two lanes and one.
constexpr std::size_t kGroups = kLanes >= 4 ? 2 : 4;

}  // namespace

// groups: the groups per bundle, 1 .. kMostGroups, or any other count for kGroups.
void processLanes(const Coefficients& p, const State& s, const double* in, double* out, int nSamples,
                  int groups) {
  if constexpr (!kFixed) {
    processScalar(p, s, in, out, nSamples);
  } else {
    const std::size_t n = static_cast<std::size_t>(nSamples),
                      nChannels = static_cast<std::size_t>(s.nChannels);
    const bool positiveY = p.rates.ydt > 0;
    ForBundlesOf<kMostGroups>(GroupsOr(groups, kGroups), nChannels,
                              [&](auto K, std::size_t first, std::size_t count) {
                                if (positiveY)
                                  bundle<K, true>(p.rates, s, first, count, in, out, n);
                                else
                                  bundle<K, false>(p.rates, s, first, count, in, out, n);
                              });
  }
}

}  // namespace corti::meddis::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::meddis {

HWY_EXPORT(processLanes);

Cell restingState(const Physiology& p) {
  const double k0 = (p.g * p.A) / (p.A + p.B);
  const double c0 = (p.y * k0) / (p.y * (p.l + p.r) + p.l * k0);
  const double q0 = ((p.l + p.r) * c0) / k0;
  const double w0 = (p.r * c0) / p.x;
  return {c0, q0, w0};
}

void reset(const Coefficients& p, const State& s) {
  for (int j = 0; j < s.nChannels; ++j) {
    s.c[j] = p.rest.c;
    s.q[j] = p.rest.q;
    s.w[j] = p.rest.w;
  }
}

void processScalar(const Coefficients& p, const State& s, const double* in, double* out, int nSamples) {
  const Rates& rates = p.rates;
  double* const c = s.c;
  double* const q = s.q;
  double* const w = s.w;
  const int nChannels = s.nChannels;
  if (nSamples <= 0 || nChannels <= 0) return;  // no element
  const std::ptrdiff_t stride = nSamples;
  for (int i = 0; i < nSamples; ++i) {
    for (int j = 0; j < nChannels; ++j) {
      const std::ptrdiff_t n = i + stride * j;
      // Offset stimulus; not positive (NaN included) means no release in this step.
      double u = in[n] + rates.A;
      if (!(u > 0)) u = 0;
      const double kdt = (rates.gdt * u) / (u + rates.B);
      // The free pool is replenished only below its capacity of 1 (not when q is NaN).
      const double rep = q[j] < 1 ? (1 - q[j]) * rates.ydt : 0;
      const double rel = kdt * q[j];
      const double loss = rates.ldt * c[j];
      const double reup = rates.rdt * c[j];
      const double repr = rates.xdt * w[j];
      q[j] = ((rep - rel) + repr) + q[j];
      c[j] = ((rel - loss) - reup) + c[j];
      w[j] = (reup - repr) + w[j];
      out[n] = c[j];
    }
  }
}

void process(const Coefficients& p, const State& s, const double* in, double* out, int nSamples) {
  processGroups(p, s, in, out, nSamples, 0);
}

void processGroups(const Coefficients& p, const State& s, const double* in, double* out, int nSamples,
                   int groups) {
  if (nSamples <= 0 || s.nChannels <= 0) return;  // no element
  HWY_DYNAMIC_DISPATCH(processLanes)(p, s, in, out, nSamples, groups);
}

void trans(const Coefficients& p, const double* in, int nSamples, int nChannels, double* out) {
  if (nSamples <= 0 || nChannels <= 0) return;  // no element, and no state to keep
  double* const c = NFArray(nChannels);
  double* const q = NFArray(nChannels);
  double* const w = NFArray(nChannels);
  const State s{c, q, w, nChannels};
  reset(p, s);
  process(p, s, in, out, nSamples);
}

}  // namespace corti::meddis
#endif  // HWY_ONCE
