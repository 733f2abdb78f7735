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
    for (int s0 = 0; s0 < quiet; ++s0) out[s0 + stride * c] = 0;
  if (quiet == nSamples) return;

  double* const recentSum = s.recentSum;
  if (dead == 0) {
    // Nothing leaves the window: the sum keeps every earlier output.
    for (int t = quiet; t < nSamples; ++t) {
      for (int c = 0; c < nChannels; ++c) {
        const std::ptrdiff_t i = t + stride * c;
        const double y = (1 - recentSum[c]) * in[i];
        recentSum[c] = (y - 0.0) + recentSum[c];
        out[i] = y;
      }
    }
  } else if (!s.window) {
    // Right after reset: the output leaving the window is the one dead samples earlier in
    // out itself, read before the new output is stored.
    for (int t = quiet; t < nSamples; ++t) {
      for (int c = 0; c < nChannels; ++c) {
        const std::ptrdiff_t i = t + stride * c;
        const double y = (1 - recentSum[c]) * in[i];
        recentSum[c] = (y - out[i - dead]) + recentSum[c];
        out[i] = y;
      }
    }
  } else {
    // The output of global sample t - dead sits in slot t % dead, where the output of t goes.
    double* const window = s.window;
    int slot = static_cast<int>((seen + quiet) % dead);
    for (int t = quiet; t < nSamples; ++t) {
      double* const w = window + slot;
      for (int c = 0; c < nChannels; ++c) {
        const std::ptrdiff_t i = t + stride * c;
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(dead) * c;
        const double y = (1 - recentSum[c]) * in[i];
        recentSum[c] = (y - w[k]) + recentSum[c];
        w[k] = y;
        out[i] = y;
      }
      if (++slot == dead) slot = 0;
    }
  }
}

void trans(const double* in, double fs, int nSamples, int nChannels, double* out) {
  double* const recentSum = NFArray(nChannels);
  const Params p = params(fs);
  State s{recentSum, nullptr, nChannels, 0};
  reset(p, s);
  process(p, s, in, out, nSamples);
}

}  // namespace corti::deadtime
