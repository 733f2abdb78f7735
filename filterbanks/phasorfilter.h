// phasorfilter inside corti: the public API (<corti/phasorfilter.h>) and the reference
// forms the vector form is checked against.
#pragma once

#include <corti/phasorfilter.h>

#include "simd/lanes.h"

namespace corti::phasorfilter {

// One channel continued over nSamples samples of x from its delay line zRe/zIm (L - 1
// values each, newest first), which it leaves as it stands after the last sample. out:
// nSamples values.
void processChannel(const Coefficients& p, int ch, double* zRe, double* zIm, const double* x, double* out,
                    int nSamples);

// The reference form of process: channel after channel through processChannel. process
// runs channels side by side in vector lanes, coefficients and delay lines in registers,
// and gives these bits on every target.
void processScalar(const Coefficients& p, const State& s, const double* x, double* out, int nSamples);

// process of channels first .. first + count - 1 with bundles of `groups` groups of lanes
// (1 .. lanes::MaxGroups of the target's lanes; any other count the one process picks): the
// same bits, for measuring that choice.
void processGroups(const Coefficients& p, const State& s, const double* x, double* out, int nSamples,
                   int first, int count, int groups);

}  // namespace corti::phasorfilter
