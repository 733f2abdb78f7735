#include "simd/sincos.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// The per-target forms, compiled once per target, for the callers outside a target's code.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/sincos.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/sincos-inl.h"

HWY_BEFORE_NAMESPACE();
namespace corti::sincos::HWY_NAMESPACE {

bool SinCosOf(int form, const double* in, double* sinOut, double* cosOut, std::size_t n) {
  return SinCosWith(form, in, sinOut, cosOut, n);
}
int Picked() { return PickedForm(); }

}  // namespace corti::sincos::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::sincos {
namespace {

// Fixed point with 32 bits before the point and 256 after it, in 32-bit limbs from the top:
// exact sums, products by small integers and quotients by them cut off at 2^-256, enough to
// round sin and cos of i / 128 to a double and the rest to another without doubt.
constexpr int kLimbs = 9, kBits = 32 * kLimbs, kFraction = 256;
struct Fixed {
  std::uint32_t limb[kLimbs] = {};
  bool bit(int j) const { return (limb[kLimbs - 1 - j / 32] >> (j % 32)) & 1; }
};

void times(Fixed& a, std::uint32_t m) {
  std::uint64_t carry = 0;
  for (int l = kLimbs - 1; l >= 0; --l) {
    const std::uint64_t v = static_cast<std::uint64_t>(a.limb[l]) * m + carry;
    a.limb[l] = static_cast<std::uint32_t>(v);
    carry = v >> 32;
  }
}

void over(Fixed& a, std::uint64_t q) {  // q < 2^32
  std::uint64_t rest = 0;
  for (int l = 0; l < kLimbs; ++l) {
    const std::uint64_t v = (rest << 32) | a.limb[l];
    a.limb[l] = static_cast<std::uint32_t>(v / q);
    rest = v % q;
  }
}

void add(Fixed& a, const Fixed& b) {
  std::uint64_t carry = 0;
  for (int l = kLimbs - 1; l >= 0; --l) {
    const std::uint64_t v = static_cast<std::uint64_t>(a.limb[l]) + b.limb[l] + carry;
    a.limb[l] = static_cast<std::uint32_t>(v);
    carry = v >> 32;
  }
}

bool less(const Fixed& a, const Fixed& b) {
  for (int l = 0; l < kLimbs; ++l)
    if (a.limb[l] != b.limb[l]) return a.limb[l] < b.limb[l];
  return false;
}

// |a - b|, and whether a < b.
Fixed distance(const Fixed& a, const Fixed& b, bool& negative) {
  negative = less(a, b);
  const Fixed& big = negative ? b : a;
  const Fixed& small = negative ? a : b;
  Fixed r;
  std::int64_t borrow = 0;
  for (int l = kLimbs - 1; l >= 0; --l) {
    std::int64_t v = static_cast<std::int64_t>(big.limb[l]) - small.limb[l] - borrow;
    borrow = v < 0;
    if (v < 0) v += std::int64_t{1} << 32;
    r.limb[l] = static_cast<std::uint32_t>(v);
  }
  return r;
}

// The double nearest a (ties to even), and that double in fixed point.
double nearest(const Fixed& a, Fixed& rounded) {
  rounded = Fixed{};
  int top = kBits - 1;
  while (top >= 0 && !a.bit(top)) --top;
  if (top < 0) return 0;
  const int low = top - 52;  // the weight of the double's last bit; above 2^-256 here
  std::uint64_t m = 0;
  for (int j = top; j >= low; --j) m = (m << 1) | a.bit(j);
  bool sticky = false;
  for (int j = low - 2; j >= 0 && !sticky; --j) sticky = a.bit(j);
  if (a.bit(low - 1) && (sticky || (m & 1))) ++m;
  for (int j = 0; j < 54; ++j)
    if ((m >> j) & 1) rounded.limb[kLimbs - 1 - (low + j) / 32] |= std::uint32_t{1} << ((low + j) % 32);
  return std::ldexp(static_cast<double>(m), low - kFraction);
}

// sin (odd) or cos of i / 128 by its Taylor series, whose terms fall by a factor of at least
// 80 each: 40 of them take the sum far below 2^-256.
Fixed seriesAt(std::uint32_t i, bool odd) {
  Fixed term, plus, minus;
  term.limb[0] = 1;
  if (odd) {
    times(term, i);
    over(term, 128);
  }
  plus = term;
  for (std::uint32_t n = 1; n <= 40; ++n) {
    times(term, i * i);
    over(term, 16384);
    over(term, odd ? (2 * n) * (2 * n + 1) : (2 * n - 1) * (2 * n));
    add(n % 2 ? minus : plus, term);
  }
  bool negative;
  return distance(plus, minus, negative);
}

// The low parts the library holds a few units of their last place away from the double
// nearest the rest (read once against the library's own table; every other entry is the
// nearest double, as made here). A result depends on a low part only within about 2^-100 of
// a rounding edge, which no probe finds: these are the library's, so that no result can
// differ.
struct LowPart {
  std::uint8_t i;
  bool ofSin;
  double value;
};
constexpr LowPart kLibrarysLowParts[] = {
    {2, true, -0x1.2ab639a9f0777p-63},   {10, true, -0x1.921915299468cp-58},
    {23, true, -0x1.32c5c8b81c940p-66},  {26, false, 0x1.e3a0d3e03b1d5p-57},
    {27, true, -0x1.9883b57d6cdebp-58},  {33, true, -0x1.9b8c29dfd8ec8p-56},
    {34, true, -0x1.9fb0a0c93e2b5p-56},  {36, true, 0x1.46076fe0dcff5p-56},
    {40, true, 0x1.03d5504878398p-63},   {44, false, -0x1.660aec7ef636cp-58},
    {70, false, 0x1.8ff7947027a16p-58},  {75, true, -0x1.f190c70cbb5ffp-58},
    {75, false, -0x1.b83d607cd5070p-63}, {79, false, 0x1.95e25736c0358p-60},
    {85, true, -0x1.97653a7d2f07bp-56},  {90, true, 0x1.0da05738cc59ap-61},
    {94, true, 0x1.c843b4d0fb198p-58},   {107, true, 0x1.ad1197ccd0393p-59},
};

Table make() {
  Table t{};
  for (std::uint32_t i = 0; i < kTable; ++i) {
    for (const bool odd : {true, false}) {
      const Fixed value = seriesAt(i, odd);
      Fixed hi, unused;
      const double h = nearest(value, hi);
      bool negative;
      const double l = nearest(distance(value, hi, negative), unused);
      (odd ? t.sinHi : t.cosHi)[i] = h;
      (odd ? t.sinLo : t.cosLo)[i] = negative ? -l : l;
    }
  }
  for (const LowPart& part : kLibrarysLowParts) (part.ofSin ? t.sinLo : t.cosLo)[part.i] = part.value;
  return t;
}

}  // namespace

const Table& table() {
  static const Table t = make();
  return t;
}

HWY_EXPORT(SinCosOf);
HWY_EXPORT(Picked);

Form form() { return static_cast<Form>(HWY_DYNAMIC_DISPATCH(Picked)()); }

bool sincosWith(Form f, const double* in, double* sinOut, double* cosOut, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(SinCosOf)(static_cast<int>(f), in, sinOut, cosOut, n);
}

}  // namespace corti::sincos
#endif  // HWY_ONCE
