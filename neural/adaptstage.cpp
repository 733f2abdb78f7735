#include "neural/adaptstage.h"

#include <cstddef>

#include "frame/nfarray.h"

// The vector form, compiled once per target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "neural/adaptstage.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace corti::adaptstage::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using namespace corti::lanes::HWY_NAMESPACE;

// The most loops one pass runs in series; more take further passes over the output.
constexpr int kSeries = 5;

// Groups in a bundle.
constexpr std::size_t kSeriesGroups = 2;

// Channels first .. first + count - 1 through loops p[0 .. L - 1] in series, as one
// bundle of K groups: each loop's divisor in registers, each sample through every loop in
// turn.
template <std::size_t K, std::size_t L>
void bundle(const Coefficients* p, const State* s, std::size_t first, std::size_t count, const double* in,
            double* out, std::size_t n) {
  constexpr std::size_t W = K * kLanes;
  const D d;
  V keep[L], take[L], divisor[L][K];
  for (std::size_t l = 0; l < L; ++l) {
    keep[l] = hn::Set(d, p[l].s);
    take[l] = hn::Set(d, p[l].oneMinusS);
    LoadLanes<K>(s[l].divisor, first, count, divisor[l]);
  }
  Streams<K, 1, 1> io;
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n);
  Columns<W>(in, stride, first, count, io.in[0]);
  Columns<W>(out, stride, first, count, io.out[0]);
  RunRegisters(io, 0, n, [&](std::size_t, const V(&x)[1][K], V(&y)[1][K]) CORTI_LANE_BODY {
    Unroll<K>([&](auto k) CORTI_LANE_BODY {
      V v = x[0][k];
      Unroll<L>([&](auto l) CORTI_LANE_BODY {
        v = hn::Div(v, divisor[l][k]);
        divisor[l][k] = hn::Add(hn::Mul(take[l], v), hn::Mul(keep[l], divisor[l][k]));
      });
      y[0][k] = v;
    });
  });
  for (std::size_t l = 0; l < L; ++l) StoreLanes<K>(divisor[l], s[l].divisor, first, count);
}

// Every channel through L loops in series, in bundles of two groups: the loops' divisions
// then keep the divider busy, and more groups at once are more columns in flight than the
// memory keeps up with.
template <std::size_t L>
void series(const Coefficients* p, const State* s, const double* in, double* out, std::size_t n) {
  const std::size_t nChannels = static_cast<std::size_t>(s[0].nChannels);
  ForBundles<kSeriesGroups>(nChannels, [&](auto K, std::size_t first, std::size_t count) {
    bundle<K, L>(p, s, first, count, in, out, n);
  });
}

}  // namespace

void processLanes(const Coefficients* p, const State* s, int nLoops, const double* in, double* out,
                  int nSamples) {
  if constexpr (!kFixed) {
    for (int l = 0; l < nLoops; ++l) processScalar(p[l], s[l], l == 0 ? in : out, out, nSamples);
  } else {
    const std::size_t n = static_cast<std::size_t>(nSamples);
    for (int l = 0; l < nLoops; l += kSeries) {
      const int chunk = nLoops - l < kSeries ? nLoops - l : kSeries;
      const double* const from = l == 0 ? in : out;  // later chunks run over out in place
      Unroll<kSeries>([&](auto k) {
        if (chunk == static_cast<int>(k) + 1) series<k + 1>(p + l, s + l, from, out, n);
      });
    }
  }
}

}  // namespace corti::adaptstage::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::adaptstage {

HWY_EXPORT(processLanes);

Coefficients coefficients(double s) { return {s, 1 - s}; }

void reset(const Coefficients& /*p*/, const State& s) {
  for (int j = 0; j < s.nChannels; ++j) s.divisor[j] = 1.0;
}

void processScalar(const Coefficients& p, const State& st, const double* in, double* out, int nSamples) {
  double* const divisor = st.divisor;
  const int N = st.nChannels;
  const double s = p.s;
  const double oneMinusS = p.oneMinusS;
  if (nSamples <= 0 || N <= 0) return;  // no element

  const std::ptrdiff_t stride = nSamples;
  for (int i = 0; i < nSamples; ++i) {
    for (int j = 0; j < N; ++j) {
      const std::ptrdiff_t n = i + stride * j;
      const double y = in[n] / divisor[j];
      out[n] = y;
      divisor[j] = oneMinusS * y + s * divisor[j];
    }
  }
}

void process(const Coefficients& p, const State& s, const double* in, double* out, int nSamples) {
  processSeries(&p, &s, 1, in, out, nSamples);
}

void processSeries(const Coefficients* p, const State* s, int nLoops, const double* in, double* out,
                   int nSamples) {
  if (nLoops <= 0 || nSamples <= 0 || s[0].nChannels <= 0) return;  // no element
  HWY_DYNAMIC_DISPATCH(processLanes)(p, s, nLoops, in, out, nSamples);
}

void trans(const double* in, int M, int N, double s, double* out) {
  if (M <= 0 || N <= 0) return;  // no element, and no state to keep
  double* const divisor = NFArray(N);
  const Coefficients p = coefficients(s);
  const State st{divisor, N};
  reset(p, st);
  process(p, st, in, out, M);
}

}  // namespace corti::adaptstage
#endif  // HWY_ONCE
