// Meddis hair cell with caller-given parameters: cleft contents of every channel of a signal
// matrix, each channel starting at the resting state the parameters give.
#pragma once

#include "meddis.h"

namespace corti::haircellparam {

// The parameters of the fixed-constant hair cell, taken when the caller gives none.
inline constexpr meddis::Parameters defaults{5, 300, 2000, 5.05, 2500, 6580, 66.31};

// The rates of p at sampling rate fs and the resting cell p gives.
meddis::Params params(double fs, const meddis::Parameters& p);

// in and out: nSamples-by-nChannels, column-major. A, B, g, y, l, r, x as in
// meddis::Parameters.
void trans(const double* in, double fs, int nSamples, int nChannels, double* out, double A, double B,
           double g, double y, double l, double r, double x);

}  // namespace corti::haircellparam
