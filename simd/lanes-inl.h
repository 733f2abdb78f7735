// Channels in vector lanes: what the kernels' vector forms share, compiled once per target.
//
// A kernel's channels are independent, so a vector of kLanes doubles can carry kLanes
// channels side by side, each lane doing exactly the arithmetic of the scalar form in the
// same order: additions, multiplications, divisions and comparisons are exact IEEE
// operations in any lane, and nothing here fuses, reassociates or approximates.
//
// A bundle is K groups of kLanes lanes, W = K kLanes channels, whose states stay in
// registers while the bundle runs over the signal. The K groups are independent chains of
// arithmetic, which hides each operation's latency behind the others'. Column-major signals
// pass through a bundle in tiles of samples that stay in the first-level cache: a tile of
// the W columns is gathered into sample-major order (sample t's W channels side by side,
// one vector per group), stepped through sample by sample, and the output tile is written
// back to the columns. A bundle of fewer than W channels fills its spare lanes with copies
// of its last channel, which compute the same bits and write the same values to the same
// places.
//
// Include after <hwy/highway.h> in a file compiled for every target (foreach_target.h).

#if defined(CORTI_SIMD_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef CORTI_SIMD_LANES_INL_H_
#undef CORTI_SIMD_LANES_INL_H_
#else
#define CORTI_SIMD_LANES_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <hwy/cache_control.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace corti::lanes::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;

// Vector forms need a lane count known at compile time; targets of scalable vectors run
// the scalar forms.
#if HWY_HAVE_SCALABLE
inline constexpr bool kFixed = false;
inline constexpr std::size_t kLanes = 1;
#else
inline constexpr bool kFixed = true;
inline constexpr std::size_t kLanes = hn::MaxLanes(D());
#endif

// Doubles of one stream's tile: its samples and the bundle's other streams stay in the
// first-level cache.
inline constexpr std::size_t kTileDoubles = 1024;

// The bodies given to Unroll: always inlined, so that what they index with their constant
// stays in registers.
#define CORTI_LANE_BODY __attribute__((always_inline))

// Calls f(std::integral_constant<std::size_t, k>()) for k = 0 .. K - 1, unrolled.
template <class F, std::size_t... k>
HWY_INLINE void UnrollOver(F& f, std::index_sequence<k...>) {
  (f(std::integral_constant<std::size_t, k>()), ...);
}
template <std::size_t K, class F>
HWY_INLINE void Unroll(F&& f) {
  UnrollOver(f, std::make_index_sequence<K>());
}

// i with its log2(n) low bits in reverse order; n a power of two.
constexpr std::size_t BitReverse(std::size_t i, std::size_t n) {
  std::size_t r = 0;
  for (std::size_t b = 1; b < n; b <<= 1, i >>= 1) r = (r << 1) | (i & 1);
  return r;
}

// rows[r], r = 0 .. kLanes - 1, are the rows of a square block; on return cols[c] is its
// column c: lane r of cols[c] is lane c of rows[r].
HWY_INLINE void Transpose(const V* rows, V* cols) {
#if HWY_TARGET == HWY_SCALAR
  cols[0] = rows[0];  // one lane is its own transpose
#else
  const D d;
  if constexpr (kLanes == 4) {
    // Halves first (lane-crossing), then lanes within each half.
    const V t0 = hn::ConcatLowerLower(d, rows[2], rows[0]);
    const V t1 = hn::ConcatLowerLower(d, rows[3], rows[1]);
    const V t2 = hn::ConcatUpperUpper(d, rows[2], rows[0]);
    const V t3 = hn::ConcatUpperUpper(d, rows[3], rows[1]);
    cols[0] = hn::InterleaveLower(d, t0, t1);
    cols[1] = hn::InterleaveUpper(d, t0, t1);
    cols[2] = hn::InterleaveLower(d, t2, t3);
    cols[3] = hn::InterleaveUpper(d, t2, t3);
  } else {
    // Each round takes the even and the odd lanes of two rows whose indices differ in the
    // top bit; log2(kLanes) rounds over the rows in bit-reversed order leave the columns in
    // bit-reversed order.
    V v[kLanes];
    Unroll<kLanes>([&](auto r) CORTI_LANE_BODY { v[r] = rows[BitReverse(r, kLanes)]; });
    for (std::size_t round = 1; round < kLanes; round <<= 1) {
      V w[kLanes];
      Unroll<kLanes / 2>([&](auto j) CORTI_LANE_BODY {
        w[2 * j] = hn::ConcatEven(d, v[j + kLanes / 2], v[j]);
        w[2 * j + 1] = hn::ConcatOdd(d, v[j + kLanes / 2], v[j]);
      });
      Unroll<kLanes>([&](auto r) CORTI_LANE_BODY { v[r] = w[r]; });
    }
    Unroll<kLanes>([&](auto c) CORTI_LANE_BODY { cols[c] = v[BitReverse(c, kLanes)]; });
  }
#endif
}

// Samples from .. from + m - 1 of the columns col[0 .. W - 1] into tile, sample-major:
// tile[t W + l] = col[l][from + t].
template <std::size_t K>
HWY_INLINE void ToTile(const double* const* col, std::size_t from, std::size_t m,
                       double* HWY_RESTRICT tile) {
  constexpr std::size_t W = K * kLanes;
  const D d;
  const std::size_t whole = m - m % kLanes;
  // Group by group, so that a few columns at a time are read in order.
  for (std::size_t k = 0; k < K; ++k) {
    const double* const* const c = col + k * kLanes;
    double* const to = tile + k * kLanes;
    for (std::size_t t = 0; t < whole; t += kLanes) {
      V cols[kLanes];
#if HWY_TARGET != HWY_SCALAR
      if constexpr (kLanes == 4) {
        // Half rows: a column's two halves never straddle a cache line when it is 16-byte
        // aligned, and the halves come together as the transposition's first step.
        const hn::Half<D> dh;
        const std::size_t o = from + t;
        const V t0 = hn::Combine(d, hn::LoadU(dh, c[2] + o), hn::LoadU(dh, c[0] + o));
        const V t1 = hn::Combine(d, hn::LoadU(dh, c[3] + o), hn::LoadU(dh, c[1] + o));
        const V t2 = hn::Combine(d, hn::LoadU(dh, c[2] + o + 2), hn::LoadU(dh, c[0] + o + 2));
        const V t3 = hn::Combine(d, hn::LoadU(dh, c[3] + o + 2), hn::LoadU(dh, c[1] + o + 2));
        cols[0] = hn::InterleaveLower(d, t0, t1);
        cols[1] = hn::InterleaveUpper(d, t0, t1);
        cols[2] = hn::InterleaveLower(d, t2, t3);
        cols[3] = hn::InterleaveUpper(d, t2, t3);
      } else
#endif
      {
        V rows[kLanes];
        Unroll<kLanes>([&](auto r) CORTI_LANE_BODY { rows[r] = hn::LoadU(d, c[r] + from + t); });
        Transpose(rows, cols);
      }
      Unroll<kLanes>([&](auto j) CORTI_LANE_BODY { hn::Store(cols[j], d, to + (t + j) * W); });
    }
  }
  for (std::size_t t = whole; t < m; ++t)
    for (std::size_t l = 0; l < W; ++l) tile[t * W + l] = col[l][from + t];
}

// Outputs of at least this many bytes go to memory past the caches (streaming stores):
// they are far larger than the caches, and reading each line before writing it would cost
// as much again.
inline constexpr std::size_t kStreamBytes = std::size_t{64} << 20;
// The alignment streaming stores need.
inline constexpr std::size_t kStreamAlign = kLanes == 4 ? 16 : kLanes * sizeof(double);

// Whether FromTile may stream into the columns col[0 .. W - 1] of an output of `elements`
// doubles.
// doubles, from sample `start` on.
template <std::size_t W>
HWY_INLINE bool Streamable(double* const* col, std::size_t start, std::size_t elements) {
  if (elements < kStreamBytes / sizeof(double)) return false;
  for (std::size_t l = 0; l < W; ++l)
    if (reinterpret_cast<std::uintptr_t>(col[l] + start) % kStreamAlign != 0) return false;
  return true;
}

// Stores v at p, past the caches when kStream.
template <bool kStream, class DV>
HWY_INLINE void Put(hn::Vec<DV> v, DV d, double* p) {
  if constexpr (kStream)
    hn::Stream(v, d, p);
  else
    hn::StoreU(v, d, p);
}

// The inverse of ToTile: col[l][from + t] = tile[t W + l] for t = 0 .. m - 1. kStream: see
// Streamable, and call hwy::FlushStream() when done.
template <std::size_t K, bool kStream = false>
HWY_INLINE void FromTile(const double* HWY_RESTRICT tile, std::size_t from, std::size_t m,
                         double* const* col) {
  constexpr std::size_t W = K * kLanes;
  const D d;
  const std::size_t whole = m - m % kLanes;
  for (std::size_t k = 0; k < K; ++k) {
    double* const* const c = col + k * kLanes;
    const double* const at = tile + k * kLanes;
    for (std::size_t t = 0; t < whole; t += kLanes) {
      V rows[kLanes];
      Unroll<kLanes>([&](auto r) CORTI_LANE_BODY { rows[r] = hn::Load(d, at + (t + r) * W); });
#if HWY_TARGET != HWY_SCALAR
      if constexpr (kLanes == 4) {
        // The inverse of ToTile's: lanes within halves, then half columns stored.
        const hn::Half<D> dh;
        const std::size_t o = from + t;
        const V t0 = hn::InterleaveLower(d, rows[0], rows[1]);  // columns 0 and 2, first half
        const V t1 = hn::InterleaveUpper(d, rows[0], rows[1]);  // columns 1 and 3
        const V t2 = hn::InterleaveLower(d, rows[2], rows[3]);  // columns 0 and 2, second half
        const V t3 = hn::InterleaveUpper(d, rows[2], rows[3]);
        Put<kStream>(hn::LowerHalf(dh, t0), dh, c[0] + o);
        Put<kStream>(hn::LowerHalf(dh, t2), dh, c[0] + o + 2);
        Put<kStream>(hn::LowerHalf(dh, t1), dh, c[1] + o);
        Put<kStream>(hn::LowerHalf(dh, t3), dh, c[1] + o + 2);
        Put<kStream>(hn::UpperHalf(dh, t0), dh, c[2] + o);
        Put<kStream>(hn::UpperHalf(dh, t2), dh, c[2] + o + 2);
        Put<kStream>(hn::UpperHalf(dh, t1), dh, c[3] + o);
        Put<kStream>(hn::UpperHalf(dh, t3), dh, c[3] + o + 2);
      } else
#endif
      {
        V cols[kLanes];
        Transpose(rows, cols);
        Unroll<kLanes>([&](auto j) CORTI_LANE_BODY { Put<kStream>(cols[j], d, c[j] + from + t); });
      }
    }
  }
  for (std::size_t t = whole; t < m; ++t)
    for (std::size_t l = 0; l < W; ++l) col[l][from + t] = tile[t * W + l];
}

// Step t of a tile of T samples asks for its share of the lines of the tile that starts
// at sample `ahead` in the columns col[0 .. W - 1] (nothing past sample n): spread over the
// tile's steps, the requests overlap the arithmetic instead of waiting at the tile's start.
// Many columns at once are more streams than the hardware's own prefetching follows.
template <std::size_t W, std::size_t T>
HWY_INLINE void PrefetchStep(const double* const* col, std::size_t ahead, std::size_t n, std::size_t t) {
  constexpr std::size_t kLine = 64 / sizeof(double);
  constexpr std::size_t kColumnLines = T < kLine ? 1 : T / kLine;
  for (std::size_t q = t * W; q < (t + 1) * W; q += kLine) {
    const std::size_t line = q / kLine;
    const std::size_t at = ahead + (line % kColumnLines) * kLine;
    if (at < n) __builtin_prefetch(col[line / kColumnLines] + at, 0, 3);
  }
}

// The lane of a bundle of `count` channels that lane l computes: itself, or the last
// channel for a spare lane.
HWY_INLINE std::size_t Source(std::size_t l, std::size_t count) {
  return l < count ? l : count - 1;
}

// Lane l of the bundle's columns: column first + Source(l, count) of a column-major signal.
template <std::size_t W, class T>
HWY_INLINE void Columns(T* signal, std::ptrdiff_t stride, std::size_t first, std::size_t count,
                        T* (&col)[W]) {
  for (std::size_t l = 0; l < W; ++l)
    col[l] = signal + stride * static_cast<std::ptrdiff_t>(first + Source(l, count));
}

// One per-channel value of each lane's channel, from values[first ..]: K vectors.
template <std::size_t K>
HWY_INLINE void LoadLanes(const double* values, std::size_t first, std::size_t count, V* v) {
  constexpr std::size_t W = K * kLanes;
  HWY_ALIGN double lane[W];
  for (std::size_t l = 0; l < W; ++l) lane[l] = values[first + Source(l, count)];
  const D d;
  Unroll<K>([&](auto k) CORTI_LANE_BODY { v[k] = hn::Load(d, lane + k * kLanes); });
}

// The inverse for the bundle's own channels: values[first + l] for l < count.
template <std::size_t K>
HWY_INLINE void StoreLanes(const V* v, double* values, std::size_t first, std::size_t count) {
  constexpr std::size_t W = K * kLanes;
  HWY_ALIGN double lane[W];
  const D d;
  Unroll<K>([&](auto k) CORTI_LANE_BODY { hn::Store(v[k], d, lane + k * kLanes); });
  for (std::size_t l = 0; l < count; ++l) values[first + l] = lane[l];
}

// The columns a bundle reads and writes: kIn input and kOut output streams, lane l of
// each at column l.
template <std::size_t K, std::size_t kIn, std::size_t kOut>
struct Streams {
  static constexpr std::size_t W = K * kLanes;
  const double* in[kIn > 0 ? kIn : 1][W];
  double* out[kOut][W];
};

// The bundle over samples start .. n - 1 of its streams, tile by tile: each input tile
// gathered, step(sample, x, y) for every sample in order, x[s] and y[s] the sample's W
// values in input and output tile s, then the output tiles written back. elements: the
// doubles of each whole output, which decides whether they are streamed past the caches.
template <std::size_t K, std::size_t kIn, std::size_t kOut, class Step>
HWY_INLINE void RunTiles(const Streams<K, kIn, kOut>& c, std::size_t start, std::size_t n,
                         std::size_t elements, Step&& step) {
  constexpr std::size_t W = K * kLanes;
  // Whole cache lines of each column per tile, whatever W: PrefetchStep's share of a tile
  // then never runs past its W columns.
  constexpr std::size_t T = kTileDoubles / W / 8 * 8;
  HWY_ALIGN double x[kIn > 0 ? kIn : 1][T * W];
  HWY_ALIGN double y[kOut][T * W];
  bool stream = true;
  for (std::size_t s = 0; s < kOut; ++s) stream = stream && Streamable<W>(c.out[s], start, elements);
  for (std::size_t i = start; i < n; i += T) {
    const std::size_t m = n - i < T ? n - i : T;
    for (std::size_t s = 0; s < kIn; ++s) ToTile<K>(c.in[s], i, m, x[s]);
    for (std::size_t t = 0; t < m; ++t) {
      const double* xt[kIn > 0 ? kIn : 1];
      double* yt[kOut];
      for (std::size_t s = 0; s < kIn; ++s) {
        PrefetchStep<W, T>(c.in[s], i + 2 * T, n, t);
        xt[s] = x[s] + t * W;
      }
      for (std::size_t s = 0; s < kOut; ++s) yt[s] = y[s] + t * W;
      step(i + t, xt, yt);
    }
    for (std::size_t s = 0; s < kOut; ++s) {
      if (stream)
        FromTile<K, true>(y[s], i, m, c.out[s]);
      else
        FromTile<K>(y[s], i, m, c.out[s]);
    }
  }
  if (stream) hwy::FlushStream();
}

// The bundle over samples start .. n - 1 of its streams with the transpositions in
// registers: for every kLanes samples, each group's kLanes columns of each input are loaded
// as rows and transposed, step(sample, x, y) runs for each of the samples in order, x[s][k]
// and y[s][k] the vectors of group k in input and output stream s, and the outputs are
// transposed back and stored. No tile goes through memory, which makes this the form for
// steps of little arithmetic and for signals from memory. The samples past the last whole
// kLanes go through lane buffers. Every input sample of a step is read before any output of
// it is written, so an output may be an input, or an input an output kLanes or more samples
// back.
template <std::size_t K, std::size_t kIn, std::size_t kOut, class Step>
HWY_INLINE void RunRegisters(const Streams<K, kIn, kOut>& c, std::size_t start, std::size_t n,
                             Step&& step) {
  constexpr std::size_t W = K * kLanes;
  constexpr std::size_t kIns = kIn > 0 ? kIn : 1;
  const D d;
  std::size_t i = start;
  for (; i + kLanes <= n; i += kLanes) {
    V x[kLanes][kIns][K], y[kLanes][kOut][K];
    for (std::size_t s = 0; s < kIn; ++s) {
      Unroll<K>([&](auto k) CORTI_LANE_BODY {
        V rows[kLanes], cols[kLanes];
        Unroll<kLanes>([&](auto r) CORTI_LANE_BODY { rows[r] = hn::LoadU(d, c.in[s][k * kLanes + r] + i); });
        Transpose(rows, cols);
        Unroll<kLanes>([&](auto j) CORTI_LANE_BODY { x[j][s][k] = cols[j]; });
      });
    }
    Unroll<kLanes>([&](auto j) CORTI_LANE_BODY { step(i + j, x[j], y[j]); });
    for (std::size_t s = 0; s < kOut; ++s) {
      Unroll<K>([&](auto k) CORTI_LANE_BODY {
        V rows[kLanes], cols[kLanes];
        Unroll<kLanes>([&](auto j) CORTI_LANE_BODY { rows[j] = y[j][s][k]; });
        Transpose(rows, cols);
        Unroll<kLanes>([&](auto r) CORTI_LANE_BODY { hn::StoreU(cols[r], d, c.out[s][k * kLanes + r] + i); });
      });
    }
  }
  for (; i < n; ++i) {
    V x[kIns][K], y[kOut][K];
    HWY_ALIGN double lane[W];
    for (std::size_t s = 0; s < kIn; ++s) {
      for (std::size_t l = 0; l < W; ++l) lane[l] = c.in[s][l][i];
      Unroll<K>([&](auto k) CORTI_LANE_BODY { x[s][k] = hn::Load(d, lane + k * kLanes); });
    }
    step(i, x, y);
    for (std::size_t s = 0; s < kOut; ++s) {
      Unroll<K>([&](auto k) CORTI_LANE_BODY { hn::Store(y[s][k], d, lane + k * kLanes); });
      for (std::size_t l = 0; l < W; ++l) c.out[s][l][i] = lane[l];
    }
  }
}

// a > b ? a : b, and b when either is NaN or both are zeros: one instruction on x86, whose
// maximum is defined so; a comparison and a choice elsewhere.
HWY_INLINE V AboveOr(V a, V b) {
#if HWY_ARCH_X86 && HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR
  return hn::Max(a, b);
#else
  return hn::IfThenElse(hn::Gt(a, b), a, b);
#endif
}

// Runs run(std::integral_constant<std::size_t, K>(), first, count) over nChannels channels:
// bundles of kMaxK groups, then one bundle of as many groups as the rest needs.
template <std::size_t kMaxK, class Run>
HWY_INLINE void ForBundles(std::size_t nChannels, Run&& run) {
  constexpr std::size_t W = kMaxK * kLanes;
  std::size_t first = 0;
  for (; first + W <= nChannels; first += W) run(std::integral_constant<std::size_t, kMaxK>(), first, W);
  const std::size_t rest = nChannels - first;
  if (rest == 0) return;
  const std::size_t groups = (rest + kLanes - 1) / kLanes;
  Unroll<kMaxK>([&](auto k) CORTI_LANE_BODY {
    if (groups == k + 1) run(std::integral_constant<std::size_t, k + 1>(), first, rest);
  });
}

// Signals of at least this many doubles run in bundles of at most kFarK groups: from
// memory, each column of a bundle is a stream of its own, and more streams than that at
// once run slower than the arithmetic they feed. Smaller signals, in the caches, run
// bundles of up to kNearK groups, whose independent chains hide each operation's latency.
inline constexpr std::size_t kFarElements = std::size_t{1} << 20;
inline constexpr std::size_t kNearK = 4, kFarK = 2;

// ForBundles with the widest bundle for a signal of `elements` doubles in all.
template <class Run>
HWY_INLINE void ForBundlesOf(std::size_t nChannels, std::size_t elements, Run&& run) {
  if (elements >= kFarElements)
    ForBundles<kFarK>(nChannels, run);
  else
    ForBundles<kNearK>(nChannels, run);
}

}  // namespace corti::lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggle
