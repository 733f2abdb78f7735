// The dead time inside corti: the public API (<corti/deadtime.h>) and the reference form
// the vector form is checked against.
#pragma once

#include <corti/deadtime.h>

#include "simd/lanes.h"

namespace corti::deadtime {

// process in the scalar form, with the same results: the reference for the vector form.
// Channels in groups of eight, their sums in registers and their samples interleaved.
// process runs channels in vector lanes where the processor offers four or more: from
// a block's dead time on, the outputs leaving the window are read back from out, and the
// window takes the block's last outputs at its end.
void processScalar(const Coefficients& p, State& s, const double* in, double* out, int nSamples);

// process with bundles of `groups` groups of lanes (1 .. lanes::MaxGroups of the target's
// lanes; any other count the one process picks): the same bits, for measuring that choice.
void processGroups(const Coefficients& p, State& s, const double* in, double* out, int nSamples, int groups);

}  // namespace corti::deadtime
