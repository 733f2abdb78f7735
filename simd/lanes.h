// What the kernels' vector forms share outside their per-target code (simd/lanes-inl.h).
#pragma once

namespace corti::lanes {

// The most groups a bundle can be asked to have (a kernel's processGroups, which measures
// the count each target and use picks against the others).
inline constexpr int kMaxGroups = 4;

}  // namespace corti::lanes
