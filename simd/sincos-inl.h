// sin and cos of a vector with the C library's bits, compiled once per target.
//
// The library's sin and cos are one element at a time (and where a function takes both of
// one argument, the compiler makes them one call of the library's sincos, which the chain's
// scalar forms run). The forms below are the GNU C library's sincos for |x| below 2.426265
// written out operation by operation, every lane rounding each operation as the library
// does, so that each lane gets the library's bits, not merely its accuracy:
//
//   |x| < 2^-26 (sin), 2^-27 (cos):  sin x = x, cos x = 1;
//   |x| < 0.855469:                  sin from a short Taylor series below 0.126, else, as cos,
//                                    from the table of sin and cos of i / 128 nearest |x|
//                                    and short series in the rest;
//   |x| < 2.426265:                  the same of pi/2 - |x|, pi/2 in two parts, sin and cos
//                                    trading places.
//
// The branches on the high word of |x| become comparisons with the least double of the next
// high word. Lanes beyond (and NaN or infinite ones) get the library's calls.
//
// The library is built twice: a generic build that rounds every product and sum, and a build
// for processors with FMA that rounds some multiply-adds once; it picks the second at load
// time where the processor has FMA and AVX2. So the forms come in the same two roundings
// (kFused), and the one that runs is the one whose values match std::sin's and std::cos's of
// the same arguments (taken together, as the scalar forms take them) on a probe of every
// branch, found on first use per target; if neither does (another C library), the library's
// calls for each element, as before. The multiply-adds are fused only where the library's
// FMA build fuses them, only on targets with native FMA, and only in the form that runs where
// the probe shows that it gives std's bits: by construction the library's results, not an
// approximation of them.
//
// Include after <hwy/highway.h> in a file compiled for every target (foreach_target.h).

#if defined(CORTI_SIMD_SINCOS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef CORTI_SIMD_SINCOS_INL_H_
#undef CORTI_SIMD_SINCOS_INL_H_
#else
#define CORTI_SIMD_SINCOS_INL_H_
#endif

#include <hwy/highway.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simd/sincos.h"

HWY_BEFORE_NAMESPACE();
namespace corti::sincos::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

namespace detail {

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;

// The least |x| of each branch past the first, from the high words the library compares
// (0x3e500000, 0x3e400000, 0x3feb6000, 0x400368fd: the library's calls from there on).
inline constexpr double kSinTiny = 0x1p-26, kCosTiny = 0x1p-27;
inline constexpr double kTabled = 0x1.b6p-1;      // 0.855469
inline constexpr double kReduced = 0x1.368fdp+1;  // 2.426265
inline constexpr double kTaylor = 0.126;
// pi/2 in two parts; 1.5 2^45, whose sum with |x| < 1 holds round(128 |x|) in its low bits.
inline constexpr double kHalfPiHi = 0x1.921fb54442d18p+0, kHalfPiLo = 0x1.1a62633145c07p-54;
inline constexpr double kBig = 0x1.8p45;

// The table's four entries at round(128 |a|), and |a| less the table's point.
struct Nearest {
  V sinHi, sinLo, cosHi, cosLo, rest;
};
HWY_INLINE Nearest NearestOf(D d, V absolute) {
  const hn::RebindToSigned<D> di;
  const V big = hn::Set(d, kBig);
  const V u = hn::Add(big, absolute);
  const auto i = hn::Sub(hn::BitCast(di, u), hn::BitCast(di, big));
  // Found once, not by a call for every vector (1 % of the chain with the chirp).
  static const Table& t = table();
  return {hn::GatherIndex(d, t.sinHi, i), hn::GatherIndex(d, t.sinLo, i), hn::GatherIndex(d, t.cosHi, i),
          hn::GatherIndex(d, t.cosLo, i), hn::Sub(absolute, hn::Sub(u, big))};
}

// sin(a + da), |a| < 0.855469, da a small correction (0 for an exact argument); n the table
// at |a|.
template <bool kFused>
HWY_INLINE V DoSin(D d, V a, V da, const Nearest& n) {
  const V xx = hn::Mul(a, a);
  const V s1 = hn::Set(d, -0x1.5555555555555p-3), s2 = hn::Set(d, 0x1.1111111110ecep-7),
          s3 = hn::Set(d, -0x1.a01a019db08b8p-13), s4 = hn::Set(d, 0x1.71de27b9a7ed9p-19),
          s5 = hn::Set(d, -0x1.addffc2fcdf59p-26);
  const V sn3 = hn::Set(d, -0x1.5555555555515p-3), sn5 = hn::Set(d, 0x1.11110e829872fp-7);
  const V cs2 = hn::Set(d, 0.5), cs4 = hn::Set(d, -0x1.5555555555535p-5),
          cs6 = hn::Set(d, 0x1.6c16bedd9e239p-10);
  const V half = hn::Set(d, 0.5);
  // Below 0.126: a - a^3/3! + .. + a^9/9! + (1 - a^2) da / 2.
  V taylor;
  // Beyond: from the table at the nearest i / 128, the rest x and the correction dx (of
  // the sign of a).
  const V absolute = hn::Abs(a);
  const V dx = hn::IfThenElse(hn::Le(a, hn::Zero(d)), hn::Neg(da), da);
  const V x = n.rest, x2 = hn::Mul(x, x);
  V tabled;
  if constexpr (kFused) {
    const V p = hn::MulAdd(hn::MulAdd(hn::MulAdd(hn::MulAdd(s5, xx, s4), xx, s3), xx, s2), xx, s1);
    taylor = hn::Add(a, hn::MulAdd(xx, hn::MulSub(p, a, hn::Mul(half, da)), da));
    const V s = hn::Add(x, hn::MulAdd(hn::Mul(x, x2), hn::MulAdd(x2, sn5, sn3), dx));
    const V c = hn::MulAdd(x, dx, hn::Mul(x2, hn::MulAdd(x2, hn::MulAdd(x2, cs6, cs4), cs2)));
    const V cor = hn::MulAdd(n.cosHi, s, hn::NegMulAdd(n.sinHi, c, hn::MulAdd(s, n.cosLo, n.sinLo)));
    tabled = hn::Add(n.sinHi, cor);
  } else {
    const V p = hn::Add(
        hn::Mul(hn::Add(hn::Mul(hn::Add(hn::Mul(hn::Add(hn::Mul(s5, xx), s4), xx), s3), xx), s2), xx), s1);
    taylor = hn::Add(a, hn::Add(hn::Mul(hn::Sub(hn::Mul(p, a), hn::Mul(half, da)), xx), da));
    const V s = hn::Add(x, hn::Add(dx, hn::Mul(hn::Mul(x, x2), hn::Add(sn3, hn::Mul(x2, sn5)))));
    const V c =
        hn::Add(hn::Mul(x, dx), hn::Mul(x2, hn::Add(cs2, hn::Mul(x2, hn::Add(cs4, hn::Mul(x2, cs6))))));
    const V cor =
        hn::Add(hn::Sub(hn::Add(n.sinLo, hn::Mul(s, n.cosLo)), hn::Mul(n.sinHi, c)), hn::Mul(n.cosHi, s));
    tabled = hn::Add(n.sinHi, cor);
  }
  return hn::IfThenElse(hn::Lt(absolute, hn::Set(d, kTaylor)), taylor, hn::CopySign(tabled, a));
}

// cos(a + da), |a| < 0.855469; n the table at |a|.
template <bool kFused>
HWY_INLINE V DoCos(D d, V a, V da, const Nearest& n) {
  const V sn3 = hn::Set(d, -0x1.5555555555515p-3), sn5 = hn::Set(d, 0x1.11110e829872fp-7);
  const V cs2 = hn::Set(d, 0.5), cs4 = hn::Set(d, -0x1.5555555555535p-5),
          cs6 = hn::Set(d, 0x1.6c16bedd9e239p-10);
  const V dx = hn::IfThenElse(hn::Lt(a, hn::Zero(d)), hn::Neg(da), da);
  const V x = hn::Add(n.rest, dx), x2 = hn::Mul(x, x);
  V cor;
  if constexpr (kFused) {
    const V s = hn::MulAdd(hn::Mul(x, x2), hn::MulAdd(x2, sn5, sn3), x);
    const V c = hn::Mul(x2, hn::MulAdd(x2, hn::MulAdd(x2, cs6, cs4), cs2));
    cor = hn::NegMulAdd(n.sinHi, s, hn::NegMulAdd(n.cosHi, c, hn::NegMulAdd(s, n.sinLo, n.cosLo)));
  } else {
    const V s = hn::Add(x, hn::Mul(hn::Mul(x, x2), hn::Add(sn3, hn::Mul(x2, sn5))));
    const V c = hn::Mul(x2, hn::Add(cs2, hn::Mul(x2, hn::Add(cs4, hn::Mul(x2, cs6)))));
    cor = hn::Sub(hn::Sub(hn::Sub(n.cosLo, hn::Mul(s, n.sinLo)), hn::Mul(n.cosHi, c)), hn::Mul(n.sinHi, s));
  }
  return hn::Add(n.cosHi, cor);
}

}  // namespace detail

// The lanes the vector forms compute: |x| < 2.426265 (not NaN).
HWY_INLINE hn::Mask<detail::D> InRange(detail::D d, detail::V x) {
  return hn::Lt(hn::Abs(x), hn::Set(d, detail::kReduced));
}

// sin and cos of the lanes of x in range (InRange); other lanes get values of no meaning.
// Below 0.855469, sin and cos of x itself; beyond, cos and sin of a + da = pi/2 - |x|, the
// difference with pi/2's two parts rounded in two parts, as the library's sincos reduces
// (sin on its own reduces with pi/2's low part as the correction instead, which rounds
// otherwise now and then).
template <bool kFused>
HWY_INLINE void SinCos(detail::D d, detail::V x, detail::V& sinX, detail::V& cosX) {
  using detail::V;
  const V absolute = hn::Abs(x), lo = hn::Set(d, detail::kHalfPiLo);
  const auto low = hn::Lt(absolute, hn::Set(d, detail::kTabled));
  const V y = hn::Sub(hn::Set(d, detail::kHalfPiHi), absolute);
  const V a = hn::Add(y, lo);
  const V da = hn::Add(hn::Sub(y, a), lo);
  const V at = hn::IfThenElse(low, x, a), correction = hn::IfThenElseZero(hn::Not(low), da);
  const detail::Nearest n = detail::NearestOf(d, hn::Abs(at));
  const V forSin = detail::DoSin<kFused>(d, at, correction, n);
  const V forCos = detail::DoCos<kFused>(d, at, correction, n);
  sinX = hn::IfThenElse(low, forSin, hn::CopySign(forCos, x));
  cosX = hn::IfThenElse(low, forCos, forSin);
  sinX = hn::IfThenElse(hn::Lt(absolute, hn::Set(d, detail::kSinTiny)), x, sinX);
  cosX = hn::IfThenElse(hn::Lt(absolute, hn::Set(d, detail::kCosTiny)), hn::Set(d, 1.0), cosX);
}

// sin and cos of every lane in a form (Form's values; fused only where the target has
// native FMA): the lanes out of range (rare), or every lane in the library's form, by the
// library's calls.
HWY_INLINE void SinCosIn(int form, detail::D d, detail::V x, detail::V& sinX, detail::V& cosX) {
  const auto inRange = InRange(d, x);
  const bool all = hn::AllTrue(d, inRange);
  if (form != 0) {
    // Out-of-range lanes computed at 0, which keeps the table's index in the table.
    const detail::V at = all ? x : hn::IfThenElseZero(inRange, x);
#if HWY_NATIVE_FMA
    if (form == 2)
      SinCos<true>(d, at, sinX, cosX);
    else
#endif
      SinCos<false>(d, at, sinX, cosX);
    if (HWY_LIKELY(all)) return;
  }
  HWY_ALIGN double lanes[hn::MaxLanes(d)], s[hn::MaxLanes(d)], c[hn::MaxLanes(d)];
  hn::Store(x, d, lanes);
  if (form != 0) {
    hn::Store(sinX, d, s);
    hn::Store(cosX, d, c);
  }
  for (std::size_t j = 0; j < hn::Lanes(d); ++j)
    if (form == 0 || !(std::fabs(lanes[j]) < detail::kReduced)) library(lanes[j], s[j], c[j]);
  sinX = hn::Load(d, s);
  cosX = hn::Load(d, c);
}

// out[k] = sin and cos of in[k], k < n, in a form (as SinCosIn; the elements past the last
// whole vector by the library's calls); false where the target cannot run the form.
inline bool SinCosWith(int form, const double* in, double* sinOut, double* cosOut, std::size_t n) {
#if !HWY_NATIVE_FMA
  if (form == 2) return false;
#endif
  if (form < 0 || form > 2) return false;
  const detail::D d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t k = 0;
  for (; k + lanes <= n; k += lanes) {
    detail::V s, c;
    SinCosIn(form, d, hn::LoadU(d, in + k), s, c);
    hn::StoreU(s, d, sinOut + k);
    hn::StoreU(c, d, cosOut + k);
  }
  for (; k < n; ++k) library(in[k], sinOut[k], cosOut[k]);
  return true;
}

namespace detail {

// Every branch of sin and cos, both signs, and the edges between them: the ends of the
// ranges and the high words that part them, 0.126 and pi/2 +- 0.126 (where cos's argument
// crosses 0.126), the points i / 128 of the table and the midpoints between them (ties of
// the rounding to the table's points), of |x| and of pi/2 - |x|; then |x| uniform below
// 2.426265, where the two roundings differ (about one element in a few hundred), and
// log-uniform from 2^-30.
inline constexpr std::size_t kProbe = 1 << 14;
inline void Probe(double* x) {
  std::size_t k = 0;
  const auto both = [&](double v) {
    for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, 1e9)}) {
      x[k++] = w;
      x[k++] = -w;
    }
  };
  for (double e : {0.0, kSinTiny, kCosTiny, kTaylor, kTabled, kReduced, kHalfPiHi, kHalfPiHi - kTaylor,
                   kHalfPiHi + kTaylor})
    both(e);
  for (int i = 1; i < 110; ++i) {
    both(i / 128.0);
    both((i + 0.5) / 128.0);
    both(kHalfPiHi - i / 128.0);
    both(kHalfPiHi + (i + 0.5) / 128.0);
  }
  std::uint64_t s = 0x9e3779b97f4a7c15u;
  for (std::size_t first = k; k < kProbe; ++k) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    const double u = static_cast<double>(s >> 11) * 0x1p-53;
    const double v = (k - first) % 2 ? std::exp2(-30.0 + 31.27 * u) : kReduced * u;
    x[k] = (k - first) % 4 < 2 ? -v : v;
  }
}

}  // namespace detail

// The form whose values match the library's on the probe (0: none), found on first use.
inline int PickedForm() {
  static const int picked = [] {
    using detail::kProbe;
    std::vector<double> x(kProbe), sinWant(kProbe), cosWant(kProbe), sinGot(kProbe), cosGot(kProbe);
    detail::Probe(x.data());
    for (std::size_t k = 0; k < kProbe; ++k) library(x[k], sinWant[k], cosWant[k]);
    for (int form : {2, 1})
      if (SinCosWith(form, x.data(), sinGot.data(), cosGot.data(), kProbe) &&
          std::memcmp(sinWant.data(), sinGot.data(), kProbe * 8) == 0 &&
          std::memcmp(cosWant.data(), cosGot.data(), kProbe * 8) == 0)
        return form;
    return 0;
  }();
  return picked;
}

}  // namespace corti::sincos::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggle
