// The engine's look for NaN and infinite values, in the vector form of every target.
//
// A value is NaN or infinite when its exponent bits are all ones; adding one to the lowest
// exponent bit then carries into the sign bit. So the look is integer operations only (and,
// add, or) on the values' bits, which change nothing and raise no floating-point flag, and
// the copy that scales a stage's output for the next stage makes each product as the scalar
// form does (one IEEE multiplication), while it looks at what it loads.
#include <cstdint>
#include <cstring>

#include "chain/engine.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "chain/finite.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef CORTI_CHAIN_FINITE_ONCE
#define CORTI_CHAIN_FINITE_ONCE
namespace corti::chain {
namespace {
constexpr std::uint64_t kExponent = 0x7ff0000000000000, kCarry = 0x0010000000000000;

// The same look on one value, for the tails.
inline std::uint64_t badBits(const double* v) {
  std::uint64_t bits;
  std::memcpy(&bits, v, sizeof bits);
  return (bits & kExponent) + kCarry;
}
}  // namespace
}  // namespace corti::chain
#endif

HWY_BEFORE_NAMESPACE();
namespace corti::chain::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using DD = hn::ScalableTag<double>;
using DU = hn::RebindToUnsigned<DD>;

bool AnyNonFiniteLanes(const double* v, std::size_t n) {
  const DD d;
  const DU du;
  const std::size_t N = hn::Lanes(d);
  const auto exponent = hn::Set(du, kExponent), carry = hn::Set(du, kCarry);
  auto a = hn::Zero(du), b = hn::Zero(du);
  std::size_t i = 0;
  // Two vectors in flight, so that the loads are not waiting on one chain of ors.
  for (; i + 2 * N <= n; i += 2 * N) {
    a = hn::Or(a, hn::Add(hn::And(hn::BitCast(du, hn::LoadU(d, v + i)), exponent), carry));
    b = hn::Or(b, hn::Add(hn::And(hn::BitCast(du, hn::LoadU(d, v + i + N)), exponent), carry));
  }
  for (; i + N <= n; i += N)
    a = hn::Or(a, hn::Add(hn::And(hn::BitCast(du, hn::LoadU(d, v + i)), exponent), carry));
  std::uint64_t tail = 0;
  for (; i < n; ++i) tail |= badBits(v + i);
  a = hn::Or(a, b);
  return !hn::AllFalse(du, hn::Ne(hn::ShiftRight<63>(a), hn::Zero(du))) || (tail >> 63) != 0;
}

bool ScaleLookingLanes(double* to, const double* from, std::size_t n, double factor) {
  const DD d;
  const DU du;
  const std::size_t N = hn::Lanes(d);
  const auto exponent = hn::Set(du, kExponent), carry = hn::Set(du, kCarry);
  const auto f = hn::Set(d, factor);
  auto a = hn::Zero(du);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto x = hn::LoadU(d, from + i);
    hn::StoreU(hn::Mul(f, x), d, to + i);
    a = hn::Or(a, hn::Add(hn::And(hn::BitCast(du, x), exponent), carry));
  }
  std::uint64_t tail = 0;
  for (; i < n; ++i) {
    to[i] = factor * from[i];
    tail |= badBits(from + i);
  }
  return !hn::AllFalse(du, hn::Ne(hn::ShiftRight<63>(a), hn::Zero(du))) || (tail >> 63) != 0;
}

}  // namespace
// Exported from this target's namespace for the dispatch table.
bool AnyNonFinite(const double* v, std::size_t n) { return AnyNonFiniteLanes(v, n); }
bool ScaleLooking(double* to, const double* from, std::size_t n, double factor) {
  return ScaleLookingLanes(to, from, n, factor);
}
int VectorLanes() { return static_cast<int>(hn::Lanes(hn::ScalableTag<double>())); }
}  // namespace corti::chain::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::chain {

HWY_EXPORT(AnyNonFinite);
HWY_EXPORT(ScaleLooking);
HWY_EXPORT(VectorLanes);

bool anyNonFinite(const double* v, std::size_t n) { return HWY_DYNAMIC_DISPATCH(AnyNonFinite)(v, n); }
bool scaleLooking(double* to, const double* from, std::size_t n, double factor) {
  return HWY_DYNAMIC_DISPATCH(ScaleLooking)(to, from, n, factor);
}

int vectorLanes() { return HWY_DYNAMIC_DISPATCH(VectorLanes)(); }

}  // namespace corti::chain
#endif  // HWY_ONCE
