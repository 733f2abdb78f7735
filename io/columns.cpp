// The neurogram's column sums in the vector form of every target: the eight channels' sums
// of a column in vectors of as many lanes as the target has, each lane a chain of one IEEE
// product and one addition a sample, in the samples' order, as the scalar form adds them.
// The channels' samples are put side by side in registers (a transpose of lanes-by-lanes
// tiles) and go, in runs of rows over which the same columns are open, to every open column
// at once, up to four of them, each its own chains, so that no addition waits for the one
// before it in the same column. On eight lanes a whole group's tiles go from the registers
// straight into the sums; elsewhere they go through a chunk of rows small enough to stay in
// the core's first cache.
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
// Loops of a few vectors, each kept in a register of its own.
#define CORTI_UNROLL _Pragma("GCC unroll 16")
using D = hn::CappedTag<double, kSide>;
using V = hn::Vec<D>;
constexpr std::size_t kLanes = hn::MaxLanes(D());

// The rows put side by side at once: 64 rows of the eight channels, 4 KiB.
constexpr std::size_t kChunk = 64;
// The columns summed at once, and the vectors of a row's channels each takes at once.
constexpr std::size_t kOpen = 4;
constexpr std::size_t kRowVectors = std::min<std::size_t>(kSide / kLanes, 2);

// v[k] holds kLanes samples of channel k on entry, and the kLanes channels' sample k on
// return: a transpose in registers, as exact as a copy.
template <class DD>
HWY_INLINE void Transpose(DD d, hn::Vec<DD>* v) {
#if HWY_TARGET == HWY_SCALAR
  (void)d;  // one lane: nothing moves
  (void)v;
#else
  constexpr std::size_t n = hn::MaxLanes(DD());
  if constexpr (n == 2) {
    const auto a = hn::InterleaveLower(d, v[0], v[1]), b = hn::InterleaveUpper(d, v[0], v[1]);
    v[0] = a;
    v[1] = b;
  } else if constexpr (n == 4) {
    // Pairs of samples within each half, then the halves.
    const auto t0 = hn::InterleaveLower(d, v[0], v[1]), t1 = hn::InterleaveUpper(d, v[0], v[1]);
    const auto t2 = hn::InterleaveLower(d, v[2], v[3]), t3 = hn::InterleaveUpper(d, v[2], v[3]);
    v[0] = hn::ConcatLowerLower(d, t2, t0);
    v[1] = hn::ConcatLowerLower(d, t3, t1);
    v[2] = hn::ConcatUpperUpper(d, t2, t0);
    v[3] = hn::ConcatUpperUpper(d, t3, t1);
  } else {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
    // Pairs within each 128-bit block, then blocks in two steps: 24 shuffles.
    static_assert(n == 8);
    __m512d t[8], s[4], q[4];
    CORTI_UNROLL
    for (int j = 0; j < 4; ++j) {
      t[2 * j] = _mm512_unpacklo_pd(v[2 * j].raw, v[2 * j + 1].raw);
      t[2 * j + 1] = _mm512_unpackhi_pd(v[2 * j].raw, v[2 * j + 1].raw);
    }
    CORTI_UNROLL
    for (int p = 0; p < 2; ++p) {
      s[p] = _mm512_shuffle_f64x2(t[p], t[2 + p], _MM_SHUFFLE(2, 0, 2, 0));
      s[2 + p] = _mm512_shuffle_f64x2(t[p], t[2 + p], _MM_SHUFFLE(3, 1, 3, 1));
      q[p] = _mm512_shuffle_f64x2(t[4 + p], t[6 + p], _MM_SHUFFLE(2, 0, 2, 0));
      q[2 + p] = _mm512_shuffle_f64x2(t[4 + p], t[6 + p], _MM_SHUFFLE(3, 1, 3, 1));
    }
    CORTI_UNROLL
    for (int p = 0; p < 2; ++p) {
      v[p].raw = _mm512_shuffle_f64x2(s[p], q[p], _MM_SHUFFLE(2, 0, 2, 0));
      v[4 + p].raw = _mm512_shuffle_f64x2(s[p], q[p], _MM_SHUFFLE(3, 1, 3, 1));
      v[2 + p].raw = _mm512_shuffle_f64x2(s[2 + p], q[2 + p], _MM_SHUFFLE(2, 0, 2, 0));
      v[6 + p].raw = _mm512_shuffle_f64x2(s[2 + p], q[2 + p], _MM_SHUFFLE(3, 1, 3, 1));
    }
#else
    // Through memory, where a target has no shuffles of its own here.
    HWY_ALIGN double in[n * n], out[n * n];
    for (std::size_t k = 0; k < n; ++k) hn::Store(v[k], d, in + k * n);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t i = 0; i < n; ++i) out[i * n + k] = in[k * n + i];
    for (std::size_t k = 0; k < n; ++k) v[k] = hn::Load(d, out + k * n);
#endif
  }
#endif
}

// Rows r0 .. r0 + m - 1 of the group's channels ch[k] (nullptr: silence) side by side into
// e, row i's channels at e[i * kSide], squared when Squares.
template <bool Squares>
HWY_INLINE void Side(const double* const* ch, std::size_t r0, std::size_t m, double* e) {
  const D d;
  std::size_t i = 0;
  for (; i + kLanes <= m; i += kLanes) {
    CORTI_UNROLL
    for (std::size_t c = 0; c < kSide; c += kLanes) {
      V v[kLanes];
      CORTI_UNROLL
      for (std::size_t k = 0; k < kLanes; ++k)
        v[k] = ch[c + k] ? hn::LoadU(d, ch[c + k] + r0 + i) : hn::Zero(d);
      Transpose(d, v);
      CORTI_UNROLL
      for (std::size_t k = 0; k < kLanes; ++k)
        hn::Store(Squares ? hn::Mul(v[k], v[k]) : v[k], d, e + (i + k) * kSide + c);
    }
  }
  for (; i < m; ++i) {
    CORTI_UNROLL
    for (std::size_t k = 0; k < kSide; ++k) {
      const double x = ch[k] ? ch[k][r0 + i] : 0.0;
      e[i * kSide + k] = Squares ? x * x : x;
    }
  }
}

// Rows r0 .. r1 - 1, all of them in each of the M columns s[0 .. M - 1], into those
// columns' sums at out[j * kSide]; the rows side by side at e, row r at e[(r - e0) * kSide].
template <std::size_t M>
HWY_INLINE void Run(const double* e, std::size_t e0, std::size_t r0, std::size_t r1, const Span* s,
                    double* out) {
  const D d;
  const double* w[M];
  CORTI_UNROLL
  for (std::size_t j = 0; j < M; ++j) w[j] = s[j].w + (r0 - s[j].from);
  CORTI_UNROLL
  for (std::size_t c = 0; c < kSide; c += kRowVectors * kLanes) {
    V acc[M][kRowVectors];
    CORTI_UNROLL
    for (std::size_t j = 0; j < M; ++j) {
      CORTI_UNROLL
      for (std::size_t v = 0; v < kRowVectors; ++v)
        acc[j][v] = hn::LoadU(d, out + j * kSide + c + v * kLanes);
    }
    const double* row = e + (r0 - e0) * kSide + c;
    for (std::size_t i = 0; i < r1 - r0; ++i, row += kSide) {
      V x[kRowVectors];
      CORTI_UNROLL
      for (std::size_t v = 0; v < kRowVectors; ++v) x[v] = hn::Load(d, row + v * kLanes);
      CORTI_UNROLL
      for (std::size_t j = 0; j < M; ++j) {
        const V wj = hn::Set(d, w[j][i]);
        CORTI_UNROLL
        for (std::size_t v = 0; v < kRowVectors; ++v) acc[j][v] = hn::Add(acc[j][v], hn::Mul(wj, x[v]));
      }
    }
    CORTI_UNROLL
    for (std::size_t j = 0; j < M; ++j) {
      CORTI_UNROLL
      for (std::size_t v = 0; v < kRowVectors; ++v)
        hn::StoreU(acc[j][v], d, out + j * kSide + c + v * kLanes);
    }
  }
}

// Calls run(j, m, r, next) for each run of rows r .. next - 1 within r0 .. r1 - 1 over which
// the columns j .. j + m - 1 are open, m up to kOpen, the runs in order. ja and jb carry
// the columns open from one call to the next: from the first whose rows go on past r up to
// the first whose rows begin after it.
template <class F>
HWY_INLINE void Runs(const Span* spans, std::size_t nSpans, std::size_t r0, std::size_t r1, std::size_t& ja,
                     std::size_t& jb, const F& run) {
  for (std::size_t r = r0; r < r1;) {
    while (ja < nSpans && spans[ja].to <= r) ++ja;
    while (jb < nSpans && spans[jb].from <= r) ++jb;
    std::size_t next = r1;
    if (ja < jb) next = std::min(next, spans[ja].to);
    if (jb < nSpans) next = std::min(next, spans[jb].from);
    for (std::size_t j = ja; j < jb; j += kOpen) run(j, std::min(kOpen, jb - j), r, next);
    r = next;
  }
}

// Rows r0 .. r1 - 1 of a whole group's channels ch[k], all of them in each of the M columns
// s[0 .. M - 1], into those columns' sums at out[j * kSide], where a row of the group fills
// a vector: each tile of rows put side by side in registers and straight into the products
// and sums.
template <bool Squares, std::size_t M>
HWY_INLINE void Straight(const double* const* ch, std::size_t r0, std::size_t r1, const Span* s,
                         double* out) {
  const D d;
  const double* w[M];
  V acc[M];
  CORTI_UNROLL
  for (std::size_t j = 0; j < M; ++j) {
    w[j] = s[j].w + (r0 - s[j].from);
    acc[j] = hn::LoadU(d, out + j * kSide);
  }
  auto step = [&](V x, std::size_t i) {
    if (Squares) x = hn::Mul(x, x);
    CORTI_UNROLL
    for (std::size_t j = 0; j < M; ++j) acc[j] = hn::Add(acc[j], hn::Mul(hn::Set(d, w[j][i]), x));
  };
  const std::size_t n = r1 - r0;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    V v[kLanes];
    CORTI_UNROLL
    for (std::size_t k = 0; k < kLanes; ++k) v[k] = hn::LoadU(d, ch[k] + r0 + i);
    Transpose(d, v);
    CORTI_UNROLL
    for (std::size_t t = 0; t < kLanes; ++t) step(v[t], i + t);
  }
  for (; i < n; ++i) {
    HWY_ALIGN double row[kSide];
    CORTI_UNROLL
    for (std::size_t k = 0; k < kSide; ++k) row[k] = ch[k][r0 + i];
    step(hn::Load(d, row), i);
  }
  CORTI_UNROLL
  for (std::size_t j = 0; j < M; ++j) hn::StoreU(acc[j], d, out + j * kSide);
}

template <bool Squares>
void AddGroups(const double* block, std::size_t rows, std::size_t count, double* sums,
               std::size_t groupStride, const Span* spans, std::size_t nSpans) {
  HWY_ALIGN double e[kChunk * kSide];
  for (std::size_t c0 = 0; c0 < count; c0 += kSide) {
    const double* ch[kSide];
    CORTI_UNROLL
    for (std::size_t k = 0; k < kSide; ++k) ch[k] = c0 + k < count ? block + rows * (c0 + k) : nullptr;
    double* out = sums + c0 / kSide * groupStride;
    std::size_t ja = 0, jb = 0;
    if (kLanes == kSide && count - c0 >= kSide) {
      Runs(spans, nSpans, 0, rows, ja, jb,
           [&](std::size_t j, std::size_t m, std::size_t r, std::size_t next) {
             const Span* s = spans + j;
             double* to = out + j * kSide;
             switch (m) {
               case 1:
                 Straight<Squares, 1>(ch, r, next, s, to);
                 break;
               case 2:
                 Straight<Squares, 2>(ch, r, next, s, to);
                 break;
               case 3:
                 Straight<Squares, 3>(ch, r, next, s, to);
                 break;
               default:
                 Straight<Squares, kOpen>(ch, r, next, s, to);
             }
           });
      continue;
    }
    for (std::size_t k0 = 0; k0 < rows; k0 += kChunk) {
      const std::size_t k1 = std::min(rows, k0 + kChunk);
      Side<Squares>(ch, k0, k1 - k0, e);
      Runs(spans, nSpans, k0, k1, ja, jb, [&](std::size_t j, std::size_t m, std::size_t r, std::size_t next) {
        const Span* s = spans + j;
        double* to = out + j * kSide;
        switch (m) {
          case 1:
            Run<1>(e, k0, r, next, s, to);
            break;
          case 2:
            Run<2>(e, k0, r, next, s, to);
            break;
          case 3:
            Run<3>(e, k0, r, next, s, to);
            break;
          default:
            Run<kOpen>(e, k0, r, next, s, to);
        }
      });
    }
  }
}

// The weights of rows r0 .. r1 - 1, all of them in each of the M columns s[0 .. M - 1], added
// to those columns' sums of weights, each in order.
template <std::size_t M>
HWY_INLINE void WeighRun(const Span* s, std::size_t r0, std::size_t r1, double* sums) {
  double acc[M];
  const double* w[M];
  CORTI_UNROLL
  for (std::size_t j = 0; j < M; ++j) {
    acc[j] = sums[j];
    w[j] = s[j].w + (r0 - s[j].from);
  }
  for (std::size_t i = 0; i < r1 - r0; ++i) {
    CORTI_UNROLL
    for (std::size_t j = 0; j < M; ++j) acc[j] += w[j][i];
  }
  CORTI_UNROLL
  for (std::size_t j = 0; j < M; ++j) sums[j] = acc[j];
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
void Add(const double* block, std::size_t rows, std::size_t count, bool squares, double* sums,
         std::size_t groupStride, const Span* spans, std::size_t nSpans) {
  (squares ? AddGroups<true> : AddGroups<false>)(block, rows, count, sums, groupStride, spans, nSpans);
}
void Weights(std::size_t s0, std::size_t n, double centre, double half, double* w) {
  WeightLanes(s0, n, centre, half, w);
}
void Weigh(const Span* spans, std::size_t nSpans, std::size_t rows, double* sums) {
  std::size_t ja = 0, jb = 0;
  Runs(spans, nSpans, 0, rows, ja, jb, [&](std::size_t j, std::size_t m, std::size_t r, std::size_t next) {
    switch (m) {
      case 1:
        WeighRun<1>(spans + j, r, next, sums + j);
        break;
      case 2:
        WeighRun<2>(spans + j, r, next, sums + j);
        break;
      case 3:
        WeighRun<3>(spans + j, r, next, sums + j);
        break;
      default:
        WeighRun<kOpen>(spans + j, r, next, sums + j);
    }
  });
}
}  // namespace corti::io::columns::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::io::columns {

HWY_EXPORT(Add);
HWY_EXPORT(Weights);
HWY_EXPORT(Weigh);

void add(const double* block, std::size_t rows, std::size_t count, bool squares, double* sums,
         std::size_t groupStride, const Span* spans, std::size_t nSpans) {
  HWY_DYNAMIC_DISPATCH(Add)(block, rows, count, squares, sums, groupStride, spans, nSpans);
}

void weights(std::size_t s0, std::size_t n, double centre, double half, double* w) {
  HWY_DYNAMIC_DISPATCH(Weights)(s0, n, centre, half, w);
}

void weigh(const Span* spans, std::size_t nSpans, std::size_t rows, double* sums) {
  HWY_DYNAMIC_DISPATCH(Weigh)(spans, nSpans, rows, sums);
}

}  // namespace corti::io::columns
#endif  // HWY_ONCE
