// Highway's library (libhwy), which picks the vector target each kernel runs on, opened on
// the first vector call rather than when the program starts (simd/highway.cpp).
#pragma once

namespace corti::simd {

// Highway's library opened now, as the first vector call would; throws std::runtime_error
// naming it when it cannot be (a later call tries again). For io::Ahead, so that a front
// end can have it loaded on a thread of its own while it reads the sound.
void loadHighway();

}  // namespace corti::simd
