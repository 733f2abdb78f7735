// The signal the kernel benchmarks share.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace corti::bench {

constexpr int nSamples = 1000000, nChannels = 32;

// nSamples-by-nChannels, column-major: offset + scale * sin(0.01 k) at storage index k.
inline std::vector<double> sineMatrix(double offset, double scale) {
  std::vector<double> in(static_cast<std::size_t>(nSamples) * nChannels);
  for (std::size_t k = 0; k < in.size(); ++k)
    in[k] = offset + scale * std::sin(0.01 * static_cast<double>(k));
  return in;
}

}  // namespace corti::bench
