#include "neural/deadtime.h"

#include <cstddef>

#include "frame/nfarray.h"

namespace corti::deadtime {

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

}  // namespace

void process(const Params& p, State& s, const double* in, double* out, int nSamples) {
  const int nChannels = s.nChannels;
  const int dead = p.deadSamples;
  const std::int64_t seen = s.seen;
  s.seen = seen + nSamples;
  const std::ptrdiff_t stride = nSamples;

  // The samples of this block that still lie in the first dead time since reset: output 0,
  // and the sums (and the window's slots, zero since reset) stay as they are.
  int quiet = nSamples;
  if (!p.silent) {
    const std::int64_t left = seen < dead ? dead - seen : 0;
    if (left < nSamples) quiet = static_cast<int>(left);
  }
  for (int c = 0; c < nChannels; ++c)
    for (int i = 0; i < quiet; ++i) out[i + stride * c] = 0;
  if (quiet == nSamples) return;

  if (dead == 0) {
    runChannels<Leaving::nothing>(in, out, stride, s.recentSum, nullptr, 0, 0, quiet, nSamples,
                                  nChannels);
  } else if (!s.window) {
    runChannels<Leaving::output>(in, out, stride, s.recentSum, nullptr, dead, 0, quiet, nSamples,
                                 nChannels);
  } else {
    // The output of global sample t - dead sits in slot t % dead, where the output of t goes.
    const int slot = static_cast<int>((seen + quiet) % dead);
    runChannels<Leaving::window>(in, out, stride, s.recentSum, s.window, dead, slot, quiet,
                                 nSamples, nChannels);
  }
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
