#include "compression/softclip.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The vector form, compiled once per target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compression/softclip.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// tanh is the compression's whole cost, and the C library's tanh is one element at a time.
// The vector form below is the C library's algorithm (GNU libm's, from fdlibm: tanh from
// expm1 of 2|x|) written out operation by operation, every lane rounding each operation as
// the library does, so that each element gets the library's bits, not merely its accuracy.
// The library is built twice: a generic build that rounds every product and sum, and a build
// for processors with FMA that rounds some multiply-adds once; it picks the second at load
// time where the processor has FMA and AVX2. So the vector form comes in the same two
// roundings, and the one trans runs is the one whose values match std::tanh's on a probe of
// every branch (first use, per target); if neither does (another C library), trans calls
// std::tanh for each element, as it always did.
HWY_BEFORE_NAMESPACE();
namespace corti::softclip::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using DU = hn::RebindToUnsigned<D>;

double fromBits(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

// 2^k for the integers k of a vector (|k| < 1023): the exponent field built from k, which
// the sum with 1.5 * 2^52 holds in its low bits.
HWY_INLINE V Pow2(D d, V k) {
  const DU du;
  const auto low = hn::BitCast(du, hn::Add(k, hn::Set(d, 6755399441055744.0)));
  return hn::BitCast(d, hn::ShiftLeft<52>(hn::Add(low, hn::Set(du, 1023))));
}

// expm1(x) with the library's bits, for the arguments tanh gives it only: x in [2, 44)
// (reduced with k from 3 to 63) or x in (-2, -2^-54] (k from -3 to 0). The library's
// branches on the high word of |x| become comparisons with the least double of the next
// high word; "add k to the exponent" is the exact product with 2^k. kSmall: every x in
// (-1.5 ln2, 0), where k is 0 or -1 and the other steps need not be computed.
template <bool kFused, bool kSmall>
HWY_INLINE V Expm1(D d, V x) {
  const V one = hn::Set(d, 1.0), half = hn::Set(d, 0.5);
  const V ln2Hi = hn::Set(d, 6.93147180369123816490e-01), ln2Lo = hn::Set(d, 1.90821492927058770002e-10);
  const V q1 = hn::Set(d, -3.33333333333331316428e-02), q2 = hn::Set(d, 1.58730158725481460165e-03);
  const V q3 = hn::Set(d, -7.93650757867487942473e-05), q4 = hn::Set(d, 4.00821782732936239552e-06);
  const V q5 = hn::Set(d, -2.01099218183624371326e-07);
  const V a = hn::Abs(x);
  const auto negative = hn::Lt(x, hn::Zero(d));
  // |x| > 0.5 ln2 reduces by k ln2; below 1.5 ln2, k is +-1; below, k = 0 (hi = x, lo = 0).
  const auto reduce = hn::Ge(a, hn::Set(d, fromBits(0x3fd62e4300000000u)));
  const auto nearOne = hn::Lt(a, hn::Set(d, fromBits(0x3ff0a2b200000000u)));
  const V sign = hn::IfThenElse(negative, hn::Set(d, -1.0), one);
  V k;
  if constexpr (kSmall) {
    k = hn::IfThenElseZero(reduce, sign);
  } else {
    const V rounded =
        hn::Trunc(hn::Add(hn::Mul(x, hn::Set(d, 1.44269504088896338700e+00)), hn::Mul(sign, half)));
    k = hn::IfThenElseZero(reduce, hn::IfThenElse(nearOne, sign, rounded));
  }
  // k ln2_hi is exact for these k, so fused or not the difference rounds once.
  const V hi = hn::Sub(x, hn::Mul(k, ln2Hi));
  const V lo = hn::Mul(k, ln2Lo);
  const V r = hn::Sub(hi, lo);
  const V c = hn::Sub(hn::Sub(hi, r), lo);
  // exp(r) - 1 on the primary range: r = 2 hfx, hxs = r hfx.
  const V hfx = hn::Mul(r, half);
  const V hxs = hn::Mul(r, hfx);
  const V h2 = hn::Mul(hxs, hxs), h4 = hn::Mul(h2, h2);
  const V three = hn::Set(d, 3.0), six = hn::Set(d, 6.0);
  V r1, t, e, atZero, e2, atMinusOne;
  if constexpr (kFused) {
    const V p1 = hn::MulAdd(hxs, q1, one), p2 = hn::MulAdd(hxs, q3, q2), p3 = hn::MulAdd(hxs, q5, q4);
    r1 = hn::MulAdd(h4, p3, hn::MulAdd(h2, p2, p1));
    t = hn::NegMulAdd(r1, hfx, three);
    e = hn::Mul(hn::Div(hn::Sub(r1, t), hn::NegMulAdd(r, t, six)), hxs);
    atZero = hn::Sub(r, hn::MulSub(e, r, hxs));
    e2 = hn::Sub(hn::MulSub(hn::Sub(e, c), r, c), hxs);
    atMinusOne = hn::MulAdd(half, hn::Sub(r, e2), hn::Neg(half));
  } else {
    const V p1 = hn::Add(one, hn::Mul(hxs, q1)), p2 = hn::Add(q2, hn::Mul(hxs, q3));
    const V p3 = hn::Add(q4, hn::Mul(hxs, q5));
    r1 = hn::Add(hn::Add(p1, hn::Mul(h2, p2)), hn::Mul(h4, p3));
    t = hn::Sub(three, hn::Mul(r1, hfx));
    e = hn::Mul(hn::Div(hn::Sub(r1, t), hn::Sub(six, hn::Mul(r, t))), hxs);
    atZero = hn::Sub(r, hn::Sub(hn::Mul(r, e), hxs));
    e2 = hn::Sub(hn::Sub(hn::Mul(r, hn::Sub(e, c)), c), hxs);
    atMinusOne = hn::Sub(hn::Mul(half, hn::Sub(r, e2)), half);
  }
  if constexpr (kSmall) return hn::IfThenElse(hn::Eq(k, hn::Zero(d)), atZero, atMinusOne);
  // k from 2 to 19: (1 - 2^-k) - (e - r); from 20 to 56: (r - (e + 2^-k)) + 1; beyond, and
  // k <= -2: 1 - (e - r), less 1 after the scaling. Each times 2^k.
  const V scale = Pow2(d, k), inverse = Pow2(d, hn::Neg(k));
  const V twoTo19 = hn::Set(d, 19.0), twoTo56 = hn::Set(d, 56.0);
  const V low = hn::Sub(hn::Sub(one, inverse), hn::Sub(e2, r));
  const V middle = hn::Add(hn::Sub(r, hn::Add(e2, inverse)), one);
  const V outer = hn::Sub(hn::Mul(hn::Sub(one, hn::Sub(e2, r)), scale), one);
  const auto inner = hn::And(hn::Ge(k, hn::Set(d, 2.0)), hn::Le(k, twoTo56));
  const V y = hn::IfThenElse(hn::Le(k, twoTo19), low, middle);
  V out = hn::IfThenElse(inner, hn::Mul(y, scale), outer);
  out = hn::IfThenElse(hn::Eq(k, hn::Set(d, -1.0)), atMinusOne, out);
  return hn::IfThenElse(hn::Eq(k, hn::Zero(d)), atZero, out);
}

// tanh with the library's bits for finite x: 2^-55 <= |x| < 1: -t / (t + 2), t =
// expm1(-2|x|); 1 <= |x| < 22: 1 - 2 / (t + 2), t = expm1(2|x|); beyond, 1 (1 - 1e-300
// rounded); the input's sign; below 2^-55, x (1 + x). Where every |x| is below 1.5 ln2 / 2
// (softclip's usual inputs: firing rates up to about 500 spikes/s), only the branches those
// take are computed.
template <bool kFused>
HWY_INLINE V Tanh(D d, V x) {
  const V one = hn::Set(d, 1.0), two = hn::Set(d, 2.0);
  const V a = hn::Abs(x);
  V z;
  if (hn::AllTrue(d, hn::Lt(a, hn::Set(d, fromBits(0x3ff0a2b200000000u) / 2)))) {
    const V t = Expm1<kFused, true>(d, hn::Mul(a, hn::Set(d, -2.0)));
    z = hn::Div(hn::Neg(t), hn::Add(t, two));
  } else {
    const auto large = hn::Ge(a, one);
    const V t = Expm1<kFused, false>(d, hn::IfThenElse(large, hn::Add(a, a), hn::Mul(a, hn::Set(d, -2.0))));
    // One division for both ranges: 2 / (t + 2) or -t / (t + 2).
    const V q = hn::Div(hn::IfThenElse(large, two, hn::Neg(t)), hn::Add(t, two));
    z = hn::IfThenElse(large, hn::Sub(one, q), q);
    z = hn::IfThenElse(hn::Ge(a, hn::Set(d, 22.0)), one, z);
  }
  z = hn::CopySignToAbs(z, x);
  return hn::IfThenElse(hn::Lt(a, hn::Set(d, fromBits(0x3c80000000000000u))), hn::Mul(x, hn::Add(one, x)), z);
}

template <bool kFused>
void TanhLanes(const double* in, double* out, std::size_t n) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t k = 0;
  for (; k + lanes <= n; k += lanes) {
    const V x = hn::LoadU(d, in + k);
    if (HWY_LIKELY(hn::AllTrue(d, hn::IsFinite(x)))) {
      hn::StoreU(Tanh<kFused>(d, x), d, out + k);
    } else {
      for (std::size_t j = k; j < k + lanes; ++j) out[j] = std::tanh(in[j]);
    }
  }
  for (; k < n; ++k) out[k] = std::tanh(in[k]);
}

// Every branch of tanh and of the expm1 it calls, both signs, and the edges between them:
// the ends of tanh's ranges, the high words where expm1's reduction changes (over 2, as tanh
// doubles), the k where its last step changes; elements where the two roundings give other
// bits; then |x| from 2^-56 to 2^5, log-uniform, and from 1/32 to 1, where the roundings
// differ most often (about one element in a thousand).
constexpr std::size_t kProbe = 1 << 14;
void Probe(double* x) {
  const double edges[] = {0x1p-55,
                          1.0,
                          22.0,
                          fromBits(0x3fd62e4300000000u) / 2,
                          fromBits(0x3ff0a2b200000000u) / 2,
                          2.5 * 6.93147180369123816490e-01 / 2,
                          19.5 * 6.93147180369123816490e-01 / 2,
                          56.5 * 6.93147180369123816490e-01 / 2};
  std::size_t k = 0;
  for (double e : edges)
    for (double v : {e, std::nextafter(e, 0.0), std::nextafter(e, 1e9)}) {
      x[k++] = v;
      x[k++] = -v;
    }
  for (double v : {0x1.c06da0dd7a8fbp-4, 0x1.724ee33e83e83p-4, -0x1.74147ca29ad94p-3, -0x1.b1661c6d00682p-4,
                   0x1.5aa984f5832dcp-3, -0x1.133601fb45541p-3, -0x1.b7eb596ce5e8p-2, 0x1.55d7348a999p-4})
    x[k++] = v;
  std::uint64_t s = 0x9e3779b97f4a7c15u;
  for (std::size_t first = k; k < kProbe; ++k) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    const double u = static_cast<double>(s >> 11) * 0x1p-53;
    const double v = (k - first) % 2 ? std::exp2(-56.0 + 61.0 * u) : 0.03125 + 0.96875 * u;
    x[k] = (k - first) % 4 < 2 ? -v : v;
  }
}

}  // namespace

// Form 1: each operation rounded; 2: the library's multiply-adds fused (targets with FMA).
// False where the target cannot run the form.
bool TanhWith(int form, const double* in, double* out, std::size_t n) {
  if (form == 1) {
    TanhLanes<false>(in, out, n);
    return true;
  }
#if HWY_NATIVE_FMA
  if (form == 2) {
    TanhLanes<true>(in, out, n);
    return true;
  }
#endif
  return false;
}

// The form whose values match the library's on the probe (0: none), found on first use.
int PickedForm() {
  static const int picked = [] {
    std::vector<double> x(kProbe), want(kProbe), got(kProbe);
    Probe(x.data());
    for (std::size_t k = 0; k < kProbe; ++k) want[k] = std::tanh(x[k]);
    for (int form : {2, 1})
      if (TanhWith(form, x.data(), got.data(), kProbe) &&
          std::memcmp(want.data(), got.data(), kProbe * 8) == 0)
        return form;
    return 0;
  }();
  return picked;
}

}  // namespace corti::softclip::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::softclip {

HWY_EXPORT(TanhWith);
HWY_EXPORT(PickedForm);

TanhForm tanhForm() { return static_cast<TanhForm>(HWY_DYNAMIC_DISPATCH(PickedForm)()); }

bool tanhWith(TanhForm form, const double* in, double* out, std::size_t n) {
  if (form == TanhForm::library) {
    for (std::size_t k = 0; k < n; ++k) out[k] = std::tanh(in[k]);
    return true;
  }
  return HWY_DYNAMIC_DISPATCH(TanhWith)(static_cast<int>(form), in, out, n);
}

void trans(const double* in, int rows, int cols, double* out) {
  if (rows <= 0 || cols <= 0) return;  // no element
  tanhWith(tanhForm(), in, out, static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
}

}  // namespace corti::softclip
#endif  // HWY_ONCE
