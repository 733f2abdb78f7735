// One adaptation loop: each sample is divided by its channel's loop divisor, which follows
// the quotient through a one-pole low-pass filter. A steady positive input x settles at
// the square root of x.
#pragma once

namespace corti::adaptstage {

// in and out: M-by-N, column-major. s is the weight the previous divisor keeps at each
// sample; every divisor starts at 1.0. Nothing is floored: a divisor that reaches 0 gives
// NaN or infinite quotients from then on.
void trans(const double* in, int M, int N, double s, double* out);

}  // namespace corti::adaptstage
