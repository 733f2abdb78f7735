// The neurogram's column sums in the vector form of every target: the eight channels' sums
// of a column in vectors of as many lanes as the target has, each lane a chain of one IEEE
// product and one addition a sample, in the samples' order, as the scalar form adds them.
// Four columns run at once, each its own chains, so that no addition waits for the one
// before it in the same column.
#include "io/columns.h"

#include <algorithm>
#include <cmath>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "io/columns.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace corti::io::columns::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::CappedTag<double, kSide>;

// One column's sums of the lanes from lane c on, rows i0 .. i1 - 1 of its span.
template <class V>
V rows(D d, V acc, const double* e, const Span& s, std::size_t i0, std::size_t i1, std::size_t c) {
  for (std::size_t i = i0; i < i1; ++i)
    acc = hn::Add(acc, hn::Mul(hn::Set(d, s.w[i]), hn::LoadU(d, e + (s.from + i) * kSide + c)));
  return acc;
}

void AddLanes(const double* e, double* sums, const Span* spans, std::size_t nSpans) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  for (std::size_t c = 0; c < kSide; c += N) {
    std::size_t j = 0;
    for (; j + 4 <= nSpans; j += 4) {
      const Span* s = spans + j;
      double* out = sums + j * kSide + c;
      auto a0 = hn::LoadU(d, out), a1 = hn::LoadU(d, out + kSide), a2 = hn::LoadU(d, out + 2 * kSide),
           a3 = hn::LoadU(d, out + 3 * kSide);
      const std::size_t n0 = s[0].to - s[0].from, n1 = s[1].to - s[1].from, n2 = s[2].to - s[2].from,
                        n3 = s[3].to - s[3].from;
      const std::size_t common = std::min(std::min(n0, n1), std::min(n2, n3));
      const double *e0 = e + s[0].from * kSide + c, *e1 = e + s[1].from * kSide + c,
                   *e2 = e + s[2].from * kSide + c, *e3 = e + s[3].from * kSide + c;
      for (std::size_t i = 0; i < common; ++i) {
        const std::size_t at = i * kSide;
        a0 = hn::Add(a0, hn::Mul(hn::Set(d, s[0].w[i]), hn::LoadU(d, e0 + at)));
        a1 = hn::Add(a1, hn::Mul(hn::Set(d, s[1].w[i]), hn::LoadU(d, e1 + at)));
        a2 = hn::Add(a2, hn::Mul(hn::Set(d, s[2].w[i]), hn::LoadU(d, e2 + at)));
        a3 = hn::Add(a3, hn::Mul(hn::Set(d, s[3].w[i]), hn::LoadU(d, e3 + at)));
      }
      hn::StoreU(rows(d, a0, e, s[0], common, n0, c), d, out);
      hn::StoreU(rows(d, a1, e, s[1], common, n1, c), d, out + kSide);
      hn::StoreU(rows(d, a2, e, s[2], common, n2, c), d, out + 2 * kSide);
      hn::StoreU(rows(d, a3, e, s[3], common, n3, c), d, out + 3 * kSide);
    }
    for (; j < nSpans; ++j) {
      double* out = sums + j * kSide + c;
      hn::StoreU(rows(d, hn::LoadU(d, out), e, spans[j], 0, spans[j].to - spans[j].from, c), d, out);
    }
  }
}

void WeightLanes(std::size_t s0, std::size_t n, double centre, double half, double* w) {
  const D d;
  const std::size_t N = hn::Lanes(d);
  const auto one = hn::Set(d, 1.0), c = hn::Set(d, centre), h = hn::Set(d, half),
             step = hn::Set(d, static_cast<double>(N));
  // The samples' numbers as doubles, exact: whole numbers far below 2^53.
  auto s = hn::Iota(d, static_cast<double>(s0));
  std::size_t i = 0;
  for (; i + N <= n; i += N, s = hn::Add(s, step))
    hn::StoreU(hn::Sub(one, hn::Div(hn::Abs(hn::Sub(s, c)), h)), d, w + i);
  for (; i < n; ++i) w[i] = 1 - std::fabs(static_cast<double>(s0 + i) - centre) / half;
}

}  // namespace
// Exported from this target's namespace for the dispatch table.
void Add(const double* e, double* sums, const Span* spans, std::size_t nSpans) {
  AddLanes(e, sums, spans, nSpans);
}
void Weights(std::size_t s0, std::size_t n, double centre, double half, double* w) {
  WeightLanes(s0, n, centre, half, w);
}
}  // namespace corti::io::columns::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::io::columns {

HWY_EXPORT(Add);
HWY_EXPORT(Weights);

void add(const double* e, double* sums, const Span* spans, std::size_t nSpans) {
  HWY_DYNAMIC_DISPATCH(Add)(e, sums, spans, nSpans);
}

void weights(std::size_t s0, std::size_t n, double centre, double half, double* w) {
  HWY_DYNAMIC_DISPATCH(Weights)(s0, n, centre, half, w);
}

}  // namespace corti::io::columns
#endif  // HWY_ONCE
