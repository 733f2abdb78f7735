// Meddis hair cell with fixed constants: cleft contents of every channel of a signal matrix.
#pragma once

#include "meddis.h"

namespace corti::haircell {

// Resting state for the fixed constants, stored as constants.
inline constexpr double c0 = 0x1.5391c31837c7cp-10;  // 0.0012953543974203721
inline constexpr double q0 = 0x1.6f5858500f102p-2;   // 0.35873544682159786

// The rates at sampling rate fs and the resting cell of the fixed constants.
meddis::Params params(double fs);

// in and out: nSamples-by-nChannels, column-major; every channel starts at rest.
void trans(const double* in, double fs, int nSamples, int nChannels, double* out);

}  // namespace corti::haircell
