// The Meddis transmitter model inside corti: the public API (<corti/meddis.h>) and the
// reference form the vector form is checked against.
#pragma once

#include <corti/meddis.h>

#include "simd/lanes.h"

namespace corti::meddis {

// The reference form of process: samples in the outer loop, channels in the inner loop,
// one double at a time. process runs channels side by side in vector lanes, in bundles
// that carry their states in registers, a vector's worth of samples at a time, and gives
// these bits on every target.
void processScalar(const Coefficients& p, const State& s, const double* in, double* out, int nSamples);

// process with bundles of `groups` groups of lanes (1 .. lanes::MaxGroups of the target's
// lanes; any other count the one process picks): the same bits, for measuring that choice.
void processGroups(const Coefficients& p, const State& s, const double* in, double* out, int nSamples,
                   int groups);

}  // namespace corti::meddis
