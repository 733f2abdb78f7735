// exp in vector lanes with the C library's bits, compiled once per target.
//
// The C library's exp (GNU libm's, the table-driven one) is one element at a time. The form
// here is its algorithm written out operation by operation in lanes, each lane rounding each
// operation as the library does, so that every element gets the library's bits, not merely
// its accuracy. The library's main path, for 2^-54 <= |x| < 512: with N = 2^kTableBits,
// k = round(x N / ln2) by the sum with 1.5 * 2^52, r = x - k ln2/N in two parts, and
// exp(x) = 2^(k/N) exp(r) = scale (1 + tmp), scale the table's 2^((k mod N)/N) with k / N
// added to its exponent, tmp its tail plus a polynomial of r. The table's entries are
// exact data moved by a gather, k's bits the integer operations on the sum's bits. Every lane
// off the main path (tiny, large, infinite or NaN x, results that may underflow or overflow)
// gets the library's call instead: rare, and then the library's bits by definition.
//
// The library is built twice: a generic build that rounds every product and sum, and a build
// for processors with FMA that rounds some multiply-adds once, which it picks at load time
// where the processor has FMA and AVX2. So the form here comes in the same two roundings
// (`separate`, `fused`), and the one that runs is the one whose values match std::exp's on a
// probe of every branch (first use, per target); if neither does (another C library), each
// element is the library's call. The fused form multiplies and adds in one rounding only
// where the library's FMA build does (read off its machine code), only on targets with
// native FMA, so its values are by construction the library's bits; every other operation is
// an exact IEEE one.
//
// Include after <hwy/highway.h> in a file compiled for every target (foreach_target.h), and
// link simd/exp.cpp, which builds the table.

#if defined(CORTI_SIMD_EXP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef CORTI_SIMD_EXP_INL_H_
#undef CORTI_SIMD_EXP_INL_H_
#else
#define CORTI_SIMD_EXP_INL_H_
#endif

#include <hwy/highway.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "simd/exp.h"

HWY_BEFORE_NAMESPACE();
namespace corti::vexp::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using ExpD = hn::ScalableTag<double>;
using ExpV = hn::Vec<ExpD>;
// The most lanes a vector has on the target, for arrays of a vector's elements.
inline constexpr std::size_t kExpMaxLanes = HWY_MAX_BYTES / sizeof(double);

// The lanes on the library's main path: 2^-54 <= |x| < 512 (the high 12 bits of |x| from
// those of 2^-54 to those of 256); NaN is not.
HWY_INLINE hn::Mask<ExpD> OnMainPath(ExpD d, ExpV x) {
  const ExpV a = hn::Abs(x);
  return hn::And(hn::Ge(a, hn::Set(d, 0x1p-54)), hn::Lt(a, hn::Set(d, 512.0)));
}

// exp(x) with the library's bits for the lanes on its main path (any value elsewhere).
template <bool kFused>
HWY_INLINE ExpV MainPath(ExpD d, ExpV x) {
  const hn::RebindToUnsigned<ExpD> du;
  const hn::RebindToSigned<ExpD> di;
  const ExpV invLn2N = hn::Set(d, 0x1.71547652b82fep+7), shift = hn::Set(d, 0x1.8p52);
  const ExpV negLn2HiN = hn::Set(d, -0x1.62e42fefa0000p-8), negLn2LoN = hn::Set(d, -0x1.cf79abc9e3b3ap-47);
  const ExpV c2 = hn::Set(d, 0x1.ffffffffffdbdp-2), c3 = hn::Set(d, 0x1.555555555543cp-3);
  const ExpV c4 = hn::Set(d, 0x1.55555cf172b91p-5), c5 = hn::Set(d, 0x1.1111167a4d017p-7);
  // k in the low bits of kd's bits; kd less the shift is k.
  ExpV kd = kFused ? hn::MulAdd(x, invLn2N, shift) : hn::Add(hn::Mul(x, invLn2N), shift);
  const auto ki = hn::BitCast(du, kd);
  kd = hn::Sub(kd, shift);
  const ExpV r = kFused ? hn::MulAdd(kd, negLn2LoN, hn::MulAdd(kd, negLn2HiN, x))
                        : hn::Add(hn::Add(x, hn::Mul(kd, negLn2HiN)), hn::Mul(kd, negLn2LoN));
  // 2^(k/N) = scale (1 + tail): the entry of k mod N, k / N added to its exponent.
  const Table& t = table();
  const auto j = hn::BitCast(di, hn::And(ki, hn::Set(du, kTableSize - 1)));
  const ExpV tail = hn::GatherIndex(d, t.tail, j);
  const auto top = hn::ShiftLeft<52 - kTableBits>(ki);
  const ExpV scale = hn::BitCast(d, hn::Add(hn::GatherIndex(du, t.scale, j), top));
  // tmp = tail + r + r^2 (c2 + r c3) + r^4 (c4 + r c5), summed left to right.
  const ExpV r2 = hn::Mul(r, r);
  if constexpr (kFused) {
    const ExpV tmp = hn::MulAdd(hn::Mul(r2, r2), hn::MulAdd(r, c5, c4),
                                hn::MulAdd(r2, hn::MulAdd(r, c3, c2), hn::Add(tail, r)));
    return hn::MulAdd(scale, tmp, scale);
  } else {
    const ExpV tmp = hn::Add(hn::Add(hn::Add(tail, r), hn::Mul(r2, hn::Add(c2, hn::Mul(r, c3)))),
                             hn::Mul(hn::Mul(r2, r2), hn::Add(c4, hn::Mul(r, c5))));
    return hn::Add(scale, hn::Mul(scale, tmp));
  }
}

// exp of every lane in the given form (Form's values): the lanes off the main path, and
// every lane of the library's form, by the library's call.
HWY_INLINE ExpV Exp(ExpD d, ExpV x, int form) {
  ExpV y;
  if (form == static_cast<int>(Form::separate)) {
    y = MainPath<false>(d, x);
#if HWY_NATIVE_FMA
  } else if (form == static_cast<int>(Form::fused)) {
    y = MainPath<true>(d, x);
#endif
  } else {
    HWY_ALIGN double in[kExpMaxLanes];
    hn::Store(x, d, in);
    for (std::size_t l = 0; l < hn::Lanes(d); ++l) in[l] = std::exp(in[l]);
    return hn::Load(d, in);
  }
  const auto main = OnMainPath(d, x);
  if (HWY_LIKELY(hn::AllTrue(d, main))) return y;
  HWY_ALIGN double in[kExpMaxLanes], out[kExpMaxLanes], onMain[kExpMaxLanes];
  hn::Store(x, d, in);
  hn::Store(y, d, out);
  hn::Store(hn::VecFromMask(d, main), d, onMain);
  for (std::size_t l = 0; l < hn::Lanes(d); ++l) {
    std::uint64_t bits;
    std::memcpy(&bits, &onMain[l], sizeof bits);
    if (bits == 0) out[l] = std::exp(in[l]);
  }
  return hn::Load(d, out);
}

// out[k] = exp(in[k]) for k < n in the given form, false where the target cannot run it
// (fused without native FMA). The elements after the last whole vector by the library's
// call.
inline bool ExpWith(int form, const double* in, double* out, std::size_t n) {
  if (form == static_cast<int>(Form::fused) && !HWY_NATIVE_FMA) return false;
  if (form < 0 || form > static_cast<int>(Form::fused)) return false;
  const ExpD d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t k = 0;
  for (; k + lanes <= n; k += lanes) hn::StoreU(Exp(d, hn::LoadU(d, in + k), form), d, out + k);
  for (; k < n; ++k) out[k] = std::exp(in[k]);
  return true;
}

// Every branch of the main path and the edges around it, both signs: the ends of the main
// path and their neighbours, the arguments half way between two multiples of ln2/N (where
// k changes) at the table's ends and at |x| near 512, the values off the main path (0, tiny,
// denormal, large enough to underflow or overflow, infinite, NaN); elements where the two
// roundings give other bits (about one in 1500 elsewhere); then |x| log-uniform
// from 2^-54 to 2^9, and x uniform on -16 .. 1 (the arguments of the gammachirp's radii).
inline constexpr std::size_t kProbe = 1 << 14;
inline void Probe(double* x) {
  const double step = 0x1.62e42fefa39efp-1 / static_cast<double>(kTableSize);
  const double edges[] = {0x1p-54,      512.0,        0.5 * step,          1.5 * step,
                          127.5 * step, 128.5 * step, 4095.5 * step,       94546.5 * step,
                          511.9,        1.0,          0x1.62e42fefa39efp-1};
  std::size_t k = 0;
  for (double e : edges)
    for (double v : {e, std::nextafter(e, 0.0), std::nextafter(e, 1e9)}) {
      x[k++] = v;
      x[k++] = -v;
    }
  for (double v : {0.0, -0.0, 5e-324, -1e-310, 1e-300, 600.0, -600.0, 709.8, 710.0, -745.2, -746.0, 1e300,
                   -1e300, HUGE_VAL, -HUGE_VAL, std::nan("")})
    x[k++] = v;
  // Where the two roundings give other bits, and where fusing the last multiply-add alone,
  // or the one of r^2 alone, gives other bits than fusing none or all (the other fused
  // operations change the result only for a few arguments in a hundred million).
  for (double v : {-0x1.c5f254a6b68edp+3, -0x1.cde4dc74a3458p+3, -0x1.86fdc4a943766p+3, -0x1.fac5a305b44fap+3,
                   0x1.9e1377b347p-6, 0x1.2a1bb48cf898p-1, 0x1.983839210494p-2, -0x1.e00404ae4f4p-2,
                   0x1.3b0e2ae9d6d4fp-4, -0x1.4f1af71212648p+6, 0x1.f22b85013648cp+8, -0x1.64313b6f0d8fp-1,
                   -0x1.c78e0367f668fp-8})
    x[k++] = v;
  std::uint64_t s = 0x9e3779b97f4a7c15u;
  for (std::size_t first = k; k < kProbe; ++k) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    const double u = static_cast<double>(s >> 11) * 0x1p-53;
    const std::size_t i = k - first;
    if (i % 2) {
      x[k] = -16.0 + 17.0 * u;
    } else {
      const double v = std::exp2(-54.0 + 63.0 * u);
      x[k] = i % 4 < 2 ? -v : v;
    }
  }
}

// The form whose values match the library's on the probe (Form's values; 0: none), found on
// first use on this target.
inline int PickedForm() {
  static const int picked = [] {
    std::vector<double> x(kProbe), want(kProbe), got(kProbe);
    Probe(x.data());
    for (std::size_t k = 0; k < kProbe; ++k) want[k] = std::exp(x[k]);
    for (Form form : {Form::fused, Form::separate})
      if (ExpWith(static_cast<int>(form), x.data(), got.data(), kProbe) &&
          std::memcmp(want.data(), got.data(), kProbe * sizeof(double)) == 0)
        return static_cast<int>(form);
    return static_cast<int>(Form::library);
  }();
  return picked;
}

}  // namespace corti::vexp::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // CORTI_SIMD_EXP_INL_H_
