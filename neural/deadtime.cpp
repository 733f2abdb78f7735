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

// Doubles of a bundle's window of recent outputs, interleaved: slot t of every lane side by
// side at t W. A dead time too long for it at one group runs the scalar form.
constexpr std::size_t kRing = 4096;

// Channels first .. first + count - 1 as one bundle of K groups over samples from .. n - 1
// (slot: the window slot of sample from). With a dead time (kWindow), each lane's outputs
// of the last `dead` samples wait in the interleaved window, the leaving one read where the
// new one goes; they come from s.window and go back to it, or start at 0 right after reset
// when there is none (they are the outputs of the first dead samples). Without, nothing
// leaves the sum.
template <std::size_t K, bool kWindow>
void bundle(const State& s, int dead, int slot, std::size_t first, std::size_t count,
            const double* in, double* out, std::size_t from, std::size_t n) {
  constexpr std::size_t W = K * kLanes;
  const D d;
  const V one = hn::Set(d, 1.0), zero = hn::Zero(d);
  V sum[K];
  LoadLanes<K>(s.recentSum, first, count, sum);
  const std::size_t slots = kWindow ? static_cast<std::size_t>(dead) : 0;
  HWY_ALIGN double ring[kWindow ? kRing : 1];
  if constexpr (kWindow) {
    for (std::size_t t = 0; t < slots; ++t)
      for (std::size_t l = 0; l < W; ++l)
        ring[t * W + l] = s.window ? s.window[(first + Source(l, count)) * slots + t] : 0.0;
  }
  Streams<K, 1, 1> io;
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n);
  Columns<W>(in, stride, first, count, io.in[0]);
  Columns<W>(out, stride, first, count, io.out[0]);
  std::size_t at = static_cast<std::size_t>(slot) * W;
  const std::size_t end = slots * W;
  RunTiles(io, from, n, n * static_cast<std::size_t>(s.nChannels),
           [&](std::size_t, const double* const* x, double* const* y) CORTI_LANE_BODY {
             Unroll<K>([&](auto k) CORTI_LANE_BODY {
               const V v = hn::Mul(hn::Sub(one, sum[k]), hn::Load(d, x[0] + k * kLanes));
               if constexpr (kWindow) {
                 double* const w = ring + at + k * kLanes;
                 sum[k] = hn::Add(hn::Sub(v, hn::Load(d, w)), sum[k]);
                 hn::Store(v, d, w);
               } else {
                 sum[k] = hn::Add(hn::Sub(v, zero), sum[k]);
               }
               hn::Store(v, d, y[0] + k * kLanes);
             });
             if constexpr (kWindow)
               if ((at += W) == end) at = 0;
           });
  StoreLanes<K>(sum, s.recentSum, first, count);
  if constexpr (kWindow) {
    if (s.window)
      for (std::size_t l = 0; l < count; ++l)
        for (std::size_t t = 0; t < slots; ++t) s.window[(first + l) * slots + t] = ring[t * W + l];
  }
}

// Every channel, in bundles of at most kMaxK groups (but as the signal's size allows).
template <std::size_t kMaxK, bool kWindow>
void bundles(const State& s, int dead, int slot, const double* in, double* out, std::size_t from,
             std::size_t n) {
  const std::size_t nChannels = static_cast<std::size_t>(s.nChannels);
  const auto run = [&](auto K, std::size_t first, std::size_t count) {
    bundle<K, kWindow>(s, dead, slot, first, count, in, out, from, n);
  };
  if constexpr (kMaxK >= kNearK)
    ForBundlesOf(nChannels, n * nChannels, run);
  else
    ForBundles<kMaxK>(nChannels, run);
}

}  // namespace

bool runLanes(const Params& p, const State& s, const double* in, double* out, int nSamples,
              int quiet, int slot) {
  if constexpr (!kFixed) return false;
  const std::size_t from = static_cast<std::size_t>(quiet), n = static_cast<std::size_t>(nSamples);
  const int dead = p.deadSamples;
  if (dead == 0) {
    bundles<kNearK, false>(s, 0, 0, in, out, from, n);
    return true;
  }
  // The widest bundle whose window fits.
  const std::size_t window = static_cast<std::size_t>(dead) * kLanes;
  if (kNearK * window <= kRing)
    bundles<kNearK, true>(s, dead, slot, in, out, from, n);
  else if (2 * window <= kRing)
    bundles<2, true>(s, dead, slot, in, out, from, n);
  else if (window <= kRing)
    bundles<1, true>(s, dead, slot, in, out, from, n);
  else
    return false;
  return true;
}

}  // namespace corti::deadtime::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace corti::deadtime {

HWY_EXPORT(runLanes);

Params params(double fs) {
  // Compared before the truncation, so that a dead time beyond any int count (or NaN) never
  // reaches the conversion.
  const double dead = deadTime(fs);
  if (!(dead < 2147483648.0)) return {0, true};
  return {static_cast<int>(dead), false};
}

std::size_t windowSize(const Params& p, int nChannels) {
  if (p.silent) return 0;
  return static_cast<std::size_t>(p.deadSamples) * static_cast<std::size_t>(nChannels);
}

void reset(const Params& p, State& s) {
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
void run(const double* in, double* out, std::ptrdiff_t stride, double* recentSum,
         double* window, int dead, int slot, int from, int n, int count) {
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
void runChannels(const double* in, double* out, std::ptrdiff_t stride, double* recentSum,
                 double* window, int dead, int slot, int from, int n, int nChannels) {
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

// The scalar form from sample `quiet` on; slot: the window slot of that sample.
void runScalar(const Params& p, const State& s, const double* in, double* out, int nSamples,
               int quiet, int slot) {
  const std::ptrdiff_t stride = nSamples;
  const int dead = p.deadSamples;
  if (dead == 0)
    runChannels<Leaving::nothing>(in, out, stride, s.recentSum, nullptr, 0, 0, quiet, nSamples, s.nChannels);
  else if (!s.window)
    runChannels<Leaving::output>(in, out, stride, s.recentSum, nullptr, dead, 0, quiet, nSamples, s.nChannels);
  else
    runChannels<Leaving::window>(in, out, stride, s.recentSum, s.window, dead, slot, quiet, nSamples,
                                 s.nChannels);
}

// What both forms share: the block's samples counted, the output of those still in the
// first dead time since reset set to 0 (the sums and the window's slots, zero since reset,
// stay as they are). Returns the first sample to run, nSamples when none is left, and the
// window slot of that sample.
int begin(const Params& p, State& s, double* out, int nSamples, int& slot) {
  const int dead = p.deadSamples;
  const std::int64_t seen = s.seen;
  s.seen = seen + nSamples;
  const std::ptrdiff_t stride = nSamples;
  int quiet = nSamples;
  if (!p.silent) {
    const std::int64_t left = seen < dead ? dead - seen : 0;
    if (left < nSamples) quiet = static_cast<int>(left);
  }
  for (int c = 0; c < s.nChannels; ++c)
    for (int i = 0; i < quiet; ++i) out[i + stride * c] = 0;
  // The output of global sample t - dead sits in slot t % dead, where the output of t goes.
  slot = dead > 0 ? static_cast<int>((seen + quiet) % dead) : 0;
  return quiet;
}

}  // namespace

void process(const Params& p, State& s, const double* in, double* out, int nSamples) {
  if (nSamples <= 0 || s.nChannels <= 0) return;  // no element
  int slot = 0;
  const int quiet = begin(p, s, out, nSamples, slot);
  if (quiet == nSamples) return;
  if (!HWY_DYNAMIC_DISPATCH(runLanes)(p, s, in, out, nSamples, quiet, slot))
    runScalar(p, s, in, out, nSamples, quiet, slot);
}

void processScalar(const Params& p, State& s, const double* in, double* out, int nSamples) {
  if (nSamples <= 0 || s.nChannels <= 0) return;  // no element
  int slot = 0;
  const int quiet = begin(p, s, out, nSamples, slot);
  if (quiet < nSamples) runScalar(p, s, in, out, nSamples, quiet, slot);
}

void trans(const double* in, double fs, int nSamples, int nChannels, double* out) {
  if (nSamples <= 0 || nChannels <= 0) return;  // no element, and no state to keep
  double* const recentSum = NFArray(nChannels);
  const Params p = params(fs);
  State s{recentSum, nullptr, nChannels, 0};
  reset(p, s);
  process(p, s, in, out, nSamples);
}

}  // namespace corti::deadtime
#endif  // HWY_ONCE
