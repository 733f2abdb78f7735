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
// pass through a bundle a vector's worth of samples at a time: kLanes samples of each of a
// group's kLanes columns are loaded as rows and transposed in registers into the samples'
// vectors of kLanes channels side by side, stepped through sample by sample, and the
// outputs transposed back and stored. A bundle of fewer than W channels fills its spare
// lanes with copies of its last channel, which compute the same bits and write the same
// values to the same places.
//
// Include after <hwy/highway.h> in a file compiled for every target (foreach_target.h).

#if defined(CORTI_SIMD_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef CORTI_SIMD_LANES_INL_H_
#undef CORTI_SIMD_LANES_INL_H_
#else
#define CORTI_SIMD_LANES_INL_H_
#endif

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "simd/lanes.h"

HWY_BEFORE_NAMESPACE();
namespace corti::lanes::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using corti::lanes::kMaxGroups;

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

// log2(n), n a power of two.
constexpr std::size_t Log2(std::size_t n) { return n > 1 ? 1 + Log2(n / 2) : 0; }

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
    Unroll<Log2(kLanes)>([&](auto) CORTI_LANE_BODY {
      V w[kLanes];
      Unroll<kLanes / 2>([&](auto j) CORTI_LANE_BODY {
        w[2 * j] = hn::ConcatEven(d, v[j + kLanes / 2], v[j]);
        w[2 * j + 1] = hn::ConcatOdd(d, v[j + kLanes / 2], v[j]);
      });
      Unroll<kLanes>([&](auto r) CORTI_LANE_BODY { v[r] = w[r]; });
    });
    Unroll<kLanes>([&](auto c) CORTI_LANE_BODY { cols[c] = v[BitReverse(c, kLanes)]; });
  }
#endif
}

// The lane of a bundle of `count` channels that lane l computes: itself, or the last
// channel for a spare lane.
HWY_INLINE std::size_t Source(std::size_t l, std::size_t count) { return l < count ? l : count - 1; }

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

// How far ahead of its rows a bundle asks for the next samples of its columns: a signal too
// large for the cache comes from memory column by column, and vector loads that straddle
// two cache lines (any column not aligned to a whole vector) wait for both unless the lines
// are on their way; 16 lines of a column ahead have them there. The output columns' lines
// are asked for to be written, as a bundle of many columns writes more streams at once
// than the processor follows by itself.
// Once a line of kLineSamples samples.
inline constexpr std::size_t kAhead = 128, kLineSamples = 8;

// The bundle over samples start .. n - 1 of its streams with the transpositions in
// registers: for every kLanes samples, each group's kLanes columns of each input are loaded
// as rows and transposed, step(sample, x, y) runs for each of the samples in order, x[s][k]
// and y[s][k] the vectors of group k in input and output stream s, and the outputs are
// transposed back and stored: nothing but the signal itself goes through memory. The
// samples past the last whole kLanes go through lane buffers. Every input sample of a step
// is read before any output of it is written, so an output may be an input, or an input an
// output kLanes or more samples back.
template <std::size_t K, std::size_t kIn, std::size_t kOut, class Step>
HWY_INLINE void RunRegisters(const Streams<K, kIn, kOut>& c, std::size_t start, std::size_t n, Step&& step) {
  constexpr std::size_t W = K * kLanes;
  constexpr std::size_t kIns = kIn > 0 ? kIn : 1;
  const D d;
  std::size_t i = start;
  for (; i + kLanes <= n; i += kLanes) {
    V x[kLanes][kIns][K], y[kLanes][kOut][K];
    for (std::size_t s = 0; s < kIn; ++s) {
      Unroll<K>([&](auto k) CORTI_LANE_BODY {
        if (i % kLineSamples == 0 && i + kAhead < n)
          Unroll<kLanes>([&](auto r)
                             CORTI_LANE_BODY { hwy::Prefetch(c.in[s][k * kLanes + r] + i + kAhead); });
        V rows[kLanes], cols[kLanes];
        Unroll<kLanes>([&](auto r) CORTI_LANE_BODY { rows[r] = hn::LoadU(d, c.in[s][k * kLanes + r] + i); });
        Transpose(rows, cols);
        Unroll<kLanes>([&](auto j) CORTI_LANE_BODY { x[j][s][k] = cols[j]; });
      });
    }
    Unroll<kLanes>([&](auto j) CORTI_LANE_BODY { step(i + j, x[j], y[j]); });
    for (std::size_t s = 0; s < kOut; ++s) {
      Unroll<K>([&](auto k) CORTI_LANE_BODY {
        // For writing (1).
        if (i % kLineSamples == 0 && i + kAhead < n)
          Unroll<kLanes>(
              [&](auto r) CORTI_LANE_BODY { __builtin_prefetch(c.out[s][k * kLanes + r] + i + kAhead, 1); });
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

// The most groups this target's bundles can be asked to have.
inline constexpr std::size_t kMostGroups = static_cast<std::size_t>(corti::lanes::MaxGroups(kLanes));

// The count of groups asked for (1 .. kMostGroups), or else `picked`.
HWY_INLINE std::size_t GroupsOr(int groups, std::size_t picked) {
  return groups > 0 && static_cast<std::size_t>(groups) <= kMostGroups ? static_cast<std::size_t>(groups)
                                                                       : picked;
}

// ForBundles<K> with K = groups, one of 1 .. kMaxK (none for any other).
template <std::size_t kMaxK, class Run>
HWY_INLINE void ForBundlesOf(std::size_t groups, std::size_t nChannels, Run&& run) {
  Unroll<kMaxK>([&](auto k) CORTI_LANE_BODY {
    if (groups == k + 1) ForBundles<k + 1>(nChannels, run);
  });
}

}  // namespace corti::lanes::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggle
