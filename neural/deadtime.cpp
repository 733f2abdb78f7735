#include "neural/deadtime.h"

#include <cstddef>

#include "frame/nfarray.h"

// The vector form, compiled once per target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "neural/deadtime.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "simd/lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace corti::deadtime::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using namespace corti::lanes::HWY_NAMESPACE;

// Channels first .. first + count - 1 over samples from .. n - 1 as one bundle of K groups,
// each channel's step in its lane; the output leaving the window is the one `dead` samples
// back in out (0: none leaves).
template <std::size_t K, bool kLeaving>
void bundle(const double* in, double* out, std::ptrdiff_t stride, double* recentSum, std::size_t dead,
            std::size_t from, std::size_t n, std::size_t first, std::size_t count) {
  constexpr std::size_t W = K * kLanes;
  const D d;
  const V one = hn::Set(d, 1.0), zero = hn::Zero(d);
  V sum[K];
  LoadLanes<K>(recentSum, first, count, sum);
  // Every stream from sample `from` on; the leaving outputs from `from - dead` on.
  Streams<K, kLeaving ? 2 : 1, 1> io;
  Columns<W>(in + from, stride, first, count, io.in[0]);
  Columns<W>(out + from, stride, first, count, io.out[0]);
  if constexpr (kLeaving)
    Columns<W>(static_cast<const double*>(out + (from - dead)), stride, first, count, io.in[1]);
  using X = V[kLeaving ? 2 : 1][K];
  RunRegisters(io, 0, n - from, [&](std::size_t, const X& x, V(&y)[1][K]) CORTI_LANE_BODY {
    Unroll<K>([&](auto k) CORTI_LANE_BODY {
      const V v = hn::Mul(hn::Sub(one, sum[k]), x[0][k]);
      sum[k] = hn::Add(hn::Sub(v, kLeaving ? x[1][k] : zero), sum[k]);
      y[0][k] = v;
    });
  });
  StoreLanes<K>(sum, recentSum, first, count);
}

// Groups per bundle, by the lane count, as measured (deadtime/TARGET in corti_bench, on a
// whole signal and in the engine's blocks alike): a sample's four operations are one chain,
// and the transpositions of its three streams, not the chain, bound a bundle: eight lanes
// run fastest with one group (more are more columns in flight from memory), four with two.
// With fewer than four lanes the scalar form runs: it was as fast as the best count of two
// lanes' groups or faster (0.80 against 0.85 ns per element over a whole signal, 0.57
// against 0.60 in the cache, SSE4), and much faster than one lane's.
constexpr std::size_t kGroups = kLanes >= 8 ? 1 : 2;
constexpr bool kLanesPay = kLanes >= 4;

}  // namespace

// Every channel over samples from .. n - 1, the leaving outputs read back from out (dead
// samples back; none when dead is 0). False, having done nothing, when the lanes cannot:
// a dead time shorter than a vector's samples would read outputs a step has not written, or
// (no count given) the target's lanes are slower than the scalar form. groups: the groups per
// bundle, 1 .. kMostGroups, or any other count for kGroups.
bool processLanes(const double* in, double* out, int nSamples, double* recentSum, int dead, int from,
                  int nChannels, int groups) {
  if constexpr (!kFixed) {
    return false;
  } else {
    const std::size_t d = static_cast<std::size_t>(dead);
    if (d != 0 && d < kLanes) return false;
    if (GroupsOr(groups, 0) == 0 && !kLanesPay) return false;
    const std::ptrdiff_t stride = nSamples;
    const std::size_t f = static_cast<std::size_t>(from), n = static_cast<std::size_t>(nSamples);
    ForBundlesOf<kMostGroups>(GroupsOr(groups, kGroups), static_cast<std::size_t>(nChannels),
                              [&](auto K, std::size_t first, std::size_t count) {
                                if (d == 0)
                                  bundle<K, false>(in, out, stride, recentSum, d, f, n, first, count);
                                else
                                  bundle<K, true>(in, out, stride, recentSum, d, f, n, first, count);
                              });
    return true;
  }
}

}  // namespace corti::deadtime::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::deadtime {

HWY_EXPORT(processLanes);

Coefficients coefficients(double fs) {
  // Compared before the truncation, so that a dead time beyond any int count (or NaN) never
  // reaches the conversion.
  const double dead = deadTime(fs);
  if (!(dead < 2147483648.0)) return {0, true};
  return {static_cast<int>(dead), false};
}

std::size_t windowSize(const Coefficients& p, int nChannels) {
  if (p.silent) return 0;
  return static_cast<std::size_t>(p.deadSamples) * static_cast<std::size_t>(nChannels);
}

void reset(const Coefficients& p, State& s) {
  for (int c = 0; c < s.nChannels; ++c) s.recentSum[c] = 0;
  if (s.window) {
    const std::size_t n = windowSize(p, s.nChannels);
    for (std::size_t k = 0; k < n; ++k) s.window[k] = 0;
  }
  s.seen = 0;
}

namespace {

// Where the output leaving the window comes from.
enum class Leaving {
  nothing,  // no dead samples: the sum keeps every earlier output
  output,   // right after reset: out itself, dead samples earlier, read before it is stored
  window,   // the window's slot, where the new output then goes
};

// Channels 0 .. width - 1 of in, out, recentSum and window (each from the group's first
// channel) continued over samples from .. n - 1; slot is the window slot of sample from.
// Width > 0: a group of that many channels whose sums stay in registers, each sample's work
// interleaved across the group; Width == 0: `count` channels, the sums in recentSum.
template <Leaving leaving, int Width>
void run(const double* in, double* out, std::ptrdiff_t stride, double* recentSum, double* window, int dead,
         int slot, int from, int n, int count) {
  constexpr bool fixed = Width > 0;
  const int width = fixed ? Width : count;
  double group[fixed ? Width : 1];
  double* const sum = fixed ? group : recentSum;
  if (fixed)
    for (int c = 0; c < width; ++c) group[c] = recentSum[c];
  for (int t = from; t < n; ++t) {
#pragma GCC unroll 8
    for (int c = 0; c < width; ++c) {
      const std::ptrdiff_t i = t + stride * c;
      const double y = (1 - sum[c]) * in[i];
      if constexpr (leaving == Leaving::nothing) {
        sum[c] = (y - 0.0) + sum[c];
      } else if constexpr (leaving == Leaving::output) {
        sum[c] = (y - out[i - dead]) + sum[c];
      } else {
        double& w = window[static_cast<std::ptrdiff_t>(dead) * c + slot];
        sum[c] = (y - w) + sum[c];
        w = y;
      }
      out[i] = y;
    }
    if constexpr (leaving == Leaving::window)
      if (++slot == dead) slot = 0;
  }
  if (fixed)
    for (int c = 0; c < width; ++c) recentSum[c] = group[c];
}

// Every channel, in groups of kGroup and the rest together; channels are independent.
template <Leaving leaving>
void runChannels(const double* in, double* out, std::ptrdiff_t stride, double* recentSum, double* window,
                 int dead, int slot, int from, int n, int nChannels) {
  constexpr int kGroup = 8;
  const std::ptrdiff_t line = dead;
  int c = 0;
  for (; c + kGroup <= nChannels; c += kGroup)
    run<leaving, kGroup>(in + stride * c, out + stride * c, stride, recentSum + c,
                         window ? window + line * c : nullptr, dead, slot, from, n, kGroup);
  if (c < nChannels)
    run<leaving, 0>(in + stride * c, out + stride * c, stride, recentSum + c,
                    window ? window + line * c : nullptr, dead, slot, from, n, nChannels - c);
}

// The samples of this block that still lie in the first dead time since reset: output 0,
// and the sums (and the window's slots, zero since reset) stay as they are. Returns their
// count, and advances seen over the block.
int quietStart(const Coefficients& p, State& s, double* out, int nSamples) {
  const int dead = p.deadSamples;
  const std::int64_t seen = s.seen;
  s.seen = seen + nSamples;
  int quiet = nSamples;
  if (!p.silent) {
    const std::int64_t left = seen < dead ? dead - seen : 0;
    if (left < nSamples) quiet = static_cast<int>(left);
  }
  const std::ptrdiff_t stride = nSamples;
  for (int c = 0; c < s.nChannels; ++c)
    for (int i = 0; i < quiet; ++i) out[i + stride * c] = 0;
  return quiet;
}

// Samples from .. n - 1 of a block of nSamples through the scalar form; seen: the samples
// before the block.
void scalarRun(const Coefficients& p, const State& s, std::int64_t seen, const double* in, double* out,
               int nSamples, int from, int n) {
  const int dead = p.deadSamples;
  const std::ptrdiff_t stride = nSamples;
  if (dead == 0) {
    runChannels<Leaving::nothing>(in, out, stride, s.recentSum, nullptr, 0, 0, from, n, s.nChannels);
  } else if (!s.window) {
    runChannels<Leaving::output>(in, out, stride, s.recentSum, nullptr, dead, 0, from, n, s.nChannels);
  } else {
    // The output of global sample t - dead sits in slot t % dead, where the output of t goes.
    const int slot = static_cast<int>((seen + from) % dead);
    runChannels<Leaving::window>(in, out, stride, s.recentSum, s.window, dead, slot, from, n, s.nChannels);
  }
}

}  // namespace

void processScalar(const Coefficients& p, State& s, const double* in, double* out, int nSamples) {
  const std::int64_t seen = s.seen;
  const int quiet = quietStart(p, s, out, nSamples);
  if (quiet == nSamples) return;
  scalarRun(p, s, seen, in, out, nSamples, quiet, nSamples);
}

void process(const Coefficients& p, State& s, const double* in, double* out, int nSamples) {
  processGroups(p, s, in, out, nSamples, 0);
}

void processGroups(const Coefficients& p, State& s, const double* in, double* out, int nSamples, int groups) {
  const std::int64_t seen = s.seen;
  const int quiet = quietStart(p, s, out, nSamples);
  if (quiet == nSamples) return;
  const int dead = p.deadSamples;
  const auto lanes = HWY_DYNAMIC_DISPATCH(processLanes);
  if (dead == 0 || !s.window) {
    // What leaves the window is 0, or in out from the start (quiet == dead).
    if (!lanes(in, out, nSamples, s.recentSum, dead, quiet, s.nChannels, groups))
      scalarRun(p, s, seen, in, out, nSamples, quiet, nSamples);
    return;
  }
  // The first dead samples take what leaves from the window; from then on it is in out, the
  // window is not needed until the block ends, and then holds the block's last outputs.
  const int early = nSamples - quiet > dead ? quiet + dead : nSamples;
  scalarRun(p, s, seen, in, out, nSamples, quiet, early);
  if (early == nSamples || !lanes(in, out, nSamples, s.recentSum, dead, early, s.nChannels, groups)) {
    scalarRun(p, s, seen, in, out, nSamples, early, nSamples);
    return;
  }
  const std::ptrdiff_t stride = nSamples;
  for (int c = 0; c < s.nChannels; ++c) {
    double* const line = s.window + static_cast<std::ptrdiff_t>(dead) * c;
    for (int t = nSamples - dead; t < nSamples; ++t) line[(seen + t) % dead] = out[t + stride * c];
  }
}

void trans(const double* in, double fs, int nSamples, int nChannels, double* out) {
  if (nSamples <= 0 || nChannels <= 0) return;  // no element, and no state to keep
  double* const recentSum = NFArray(nChannels);
  const Coefficients p = coefficients(fs);
  State s{recentSum, nullptr, nChannels, 0};
  reset(p, s);
  process(p, s, in, out, nSamples);
}

}  // namespace corti::deadtime
#endif  // HWY_ONCE
