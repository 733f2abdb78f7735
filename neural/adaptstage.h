// One adaptation loop: each sample is divided by its channel's loop divisor, which follows
// the quotient through a one-pole low-pass filter. A steady positive input x settles at
// the square root of x.
#pragma once

namespace corti::adaptstage {

// s is the weight the previous divisor keeps at each sample, oneMinusS = 1 - s the weight
// of the new quotient.
struct Params {
  double s;
  double oneMinusS;
};
Params params(double s);

// The loop divisors of a bank of channels, channel j's at divisor[j]. Nothing is floored: a
// divisor that reaches 0 gives NaN or infinite quotients from then on.
struct State {
  double* divisor;
  int nChannels;
};

// Every divisor to 1.0.
void reset(const Params& p, const State& s);

// Continues every channel over nSamples samples. in and out: nSamples-by-nChannels,
// column-major.
void process(const Params& p, const State& s, const double* in, double* out, int nSamples);

// in and out: M-by-N, column-major; every divisor starts at 1.0, in a scratch array
// (NFArray).
void trans(const double* in, int M, int N, double s, double* out);

}  // namespace corti::adaptstage
