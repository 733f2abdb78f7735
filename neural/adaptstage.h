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
// column-major; in may be out. Channels side by side in vector lanes: the bits of
// processScalar on every target. Returns at once when there is no element.
void process(const Params& p, const State& s, const double* in, double* out, int nSamples);

// Loops in series over the same channels (every s[k].nChannels the same): loop 0 takes in,
// loop k the output of loop k - 1, and out receives the output of the last, nLoops of
// them. The bits of process over each loop in turn, with the signal read and written once
// for every five loops. in may be out.
void processSeries(const Params* p, const State* s, int nLoops, const double* in, double* out, int nSamples);

// The reference form of process: samples in the outer loop, channels in the inner loop,
// one double at a time.
void processScalar(const Params& p, const State& s, const double* in, double* out, int nSamples);

// in and out: M-by-N, column-major; every divisor starts at 1.0, in a scratch array
// (NFArray). No element: returns at once, taking no scratch.
void trans(const double* in, int M, int N, double s, double* out);

}  // namespace corti::adaptstage
