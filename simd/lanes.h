// What the kernels' vector forms share outside their per-target code (simd/lanes-inl.h).
#pragma once

#include <cstddef>

namespace corti::lanes {

// The most groups a bundle of vectors of `lanes` lanes can be asked to have (a kernel's
// processGroups, which measures the count each target picks against the others): four
// with one or two lanes, two with four or more, where more were slower for every kernel
// and only cost compile time.
constexpr int MaxGroups(std::size_t lanes) { return lanes >= 4 ? 2 : 4; }

// The most over every lane count.
inline constexpr int kMaxGroups = 4;

}  // namespace corti::lanes
