// The adaptation loop inside corti: the public API (<corti/adaptstage.h>) and the
// reference form the vector form is checked against.
#pragma once

#include <corti/adaptstage.h>

namespace corti::adaptstage {

// The reference form of process: samples in the outer loop, channels in the inner loop,
// one double at a time. process runs channels side by side in vector lanes and gives these
// bits on every target.
void processScalar(const Coefficients& p, const State& s, const double* in, double* out, int nSamples);

}  // namespace corti::adaptstage
