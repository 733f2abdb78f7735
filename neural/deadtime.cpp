#include "neural/deadtime.h"

#include <cstddef>

#include "frame/nfarray.h"

namespace corti::deadtime {

void trans(const double* in, double fs, int nSamples, int nChannels, double* out) {
  // Per channel, the sum of its outputs over the dead time before the current sample.
  double* recentSum = NFArray(nChannels);
  // For a whole count n, trunc(t) < n exactly when t < n: comparing before the truncation
  // gives the same early return and keeps a dead time beyond any int count (or NaN) from
  // reaching the conversion.
  const double dead = deadTime(fs);
  if (!(dead < nSamples)) return;
  const int deadSamples = static_cast<int>(dead);

  const std::ptrdiff_t stride = nSamples;
  for (int s = deadSamples; s < nSamples; ++s) {
    for (int c = 0; c < nChannels; ++c) {
      const std::ptrdiff_t i = s + stride * c;
      const double p = (1 - recentSum[c]) * in[i];
      // The output leaving the window is read before p is stored: with no dead samples that
      // is out[i] itself, still 0, and the sum keeps every earlier output.
      recentSum[c] = (p - out[i - deadSamples]) + recentSum[c];
      out[i] = p;
    }
  }
}

}  // namespace corti::deadtime
