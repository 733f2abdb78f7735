/*
** corti/adaptstage.h: one adaptation loop: each sample is divided by its channel's loop
** divisor, which follows the quotient through a one-pole low-pass filter. A steady
** positive input x settles at the square root of x.
**
** Arrays are the caller's; a State points into them for as long as the caller uses it.
** Nothing is checked or floored: a divisor that reaches 0 gives NaN or infinite quotients
** from then on, and a loop coefficient outside [0, 1) is run as given (corti::chain takes
** exp(-1 / (tau fs)) for a time constant tau in seconds).
*/
#pragma once

namespace corti::adaptstage {

/* s is the weight the previous divisor keeps at each sample, oneMinusS = 1 - s the weight
** of the new quotient. */
struct Coefficients {
  double s;
  double oneMinusS;
};
Coefficients coefficients(double s);

/* The loop divisors of a bank of channels, nChannels values: channel j's at divisor[j]. */
struct State {
  double* divisor;
  int nChannels;
};

/* Every divisor to 1.0. */
void reset(const Coefficients& p, const State& s);

/* Continues every channel over nSamples samples. in and out: nSamples-by-nChannels,
** column-major; in may be out. Pieces of a signal in turn give the bits of the whole, on
** every processor. Returns at once when there is no element. */
void process(const Coefficients& p, const State& s, const double* in, double* out, int nSamples);

/* nLoops loops in series over the same channels (every s[k].nChannels the same): loop 0
** takes in, loop k the output of loop k - 1, and out receives the output of the last. The
** bits of process over each loop in turn, with the signal read and written once for every
** five loops. p and s: nLoops values each; in may be out. */
void processSeries(const Coefficients* p, const State* s, int nLoops, const double* in, double* out,
                   int nSamples);

/* in and out: M-by-N, column-major; every divisor starts at 1.0, in a scratch array
** (corti/scratch.h): what the plug-in runs. No element: returns at once, taking no
** scratch. */
void trans(const double* in, int M, int N, double s, double* out);

}  // namespace corti::adaptstage
