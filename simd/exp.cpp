#include "simd/exp.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The per-target form, compiled once per target, for the calls below.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/exp.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/exp-inl.h"

#if HWY_ONCE
namespace corti::vexp {
namespace {

// 2^(j/N) to about 220 bits, as the unevaluated sum of two binary128 numbers (whose
// arithmetic is exact IEEE arithmetic in software): binary128 alone (113 bits) leaves some
// tails a unit off in their last place, which the library's table has right.
using Quad = __float128;
struct Pair {
  Quad hi, lo;
};

// a + b exactly, as the rounded sum and its error.
Pair twoSum(Quad a, Quad b) {
  const Quad s = a + b, bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a b exactly (Dekker's product: each factor split into halves of 57 and 56 bits).
Pair twoProduct(Quad a, Quad b) {
  const Quad split = 144115188075855873.0;  // 2^57 + 1
  const auto halves = [&](Quad v) {
    const Quad c = split * v, high = c - (c - v);
    return Pair{high, v - high};
  };
  const Pair x = halves(a), y = halves(b);
  const Quad p = a * b;
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Pair normalised(Quad hi, Quad lo) {
  const Quad s = hi + lo;
  return {s, lo - (s - hi)};
}

Pair times(Pair a, Pair b) {
  const Pair p = twoProduct(a.hi, b.hi);
  return normalised(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Pair plus(Pair a, Pair b) {
  const Pair s = twoSum(a.hi, b.hi);
  return normalised(s.hi, s.lo + (a.lo + b.lo));
}

}  // namespace

Table buildTable() {
  // 2^(1/N) by Newton's steps on y^N = 2 from the double nearest it, each step
  // y <- y - y (y^N / 2 - 1) / N doubling the bits that are right (53, 106, 212); then the
  // entries by products, each adding an error of some 2^-220.
  Pair root{static_cast<Quad>(std::exp2(1.0 / kTableSize)), 0};
  for (int step = 0; step < 3; ++step) {
    Pair power = root;
    for (int b = 0; b < kTableBits; ++b) power = times(power, power);
    const Pair excess = plus({power.hi / 2, power.lo / 2}, {-1, 0});
    const Pair change = times(root, {excess.hi / kTableSize, excess.lo / kTableSize});
    root = plus(root, {-change.hi, -change.lo});
  }
  Table t{};
  Pair y{1, 0};
  for (std::size_t j = 0; j < kTableSize; ++j, y = times(y, root)) {
    // The nearest double (y.lo could move it only from half way between two doubles,
    // where no entry is), and the tail:
    // y.hi - h is exact (the two within a factor of 2).
    const double h = static_cast<double>(y.hi);
    const double tail = static_cast<double>(((y.hi - h) + y.lo) / h);
    std::uint64_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    t.scale[j] = bits - (static_cast<std::uint64_t>(j) << (52 - kTableBits));
    t.tail[j] = tail;
  }
  return t;
}

HWY_EXPORT(ExpWith);
HWY_EXPORT(PickedForm);

Form form() { return static_cast<Form>(HWY_DYNAMIC_DISPATCH(PickedForm)()); }

bool expWith(Form form, const double* in, double* out, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(ExpWith)(static_cast<int>(form), in, out, n);
}

}  // namespace corti::vexp
#endif  // HWY_ONCE
