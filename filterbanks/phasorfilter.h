// A bank of recursive filters with complex coefficients, one per channel, all fed with one
// real signal; each channel returns twice the real part of its filter's output.
#pragma once

#include <vector>

namespace corti::phasorfilter {

// Channel ch (0 .. nChannels - 1), in Direct Form II:
//   w[n] = (x[n] - sum_{k=1}^{na-1} a[k] w[n-k]) / a[0]
//   y[n] = 2 Re(sum_{k=0}^{nb-1} b[k] w[n-k])
// Its delay line holds w[n-1], ..., w[n-L+1] with L = max(nb, na): L - 1 complex values,
// newest first.

// Every channel's coefficients, gathered once from their rows, with L = max(nb, na).
// coefficients holds channel ch's block of 2 nb + 2 na + 2 values at ch * (2 nb + 2 na + 2):
// the real and imaginary parts of b, those of a, then cr and ci, the factor 1 / a[0] =
// cr - i ci (NaN for a zero a[0], which makes the channel NaN).
struct Params {
  int nChannels, nb, na, L;
  std::vector<double> coefficients;
};
// b[k] at bRe/bIm[ch + nChannels * k] and a[k] at aRe/aIm[ch + nChannels * k]; nb and na
// are at least 1 when there is a channel, of any size. bIm or aIm may be nullptr for real
// coefficients (imaginary parts 0).
Params params(const double* bRe, const double* bIm, int nb, const double* aRe, const double* aIm, int na,
              int nChannels);

// One channel continued over nSamples samples of x from its delay line zRe/zIm (L - 1
// values each, newest first), which it leaves as it stands after the last sample. out:
// nSamples values.
void processChannel(const Params& p, int ch, double* zRe, double* zIm, const double* x, double* out,
                    int nSamples);

// The delay lines of every channel: nChannels * (L - 1) values each, channel ch's line at
// ch * (L - 1).
struct State {
  double* zRe;
  double* zIm;
};

// Every delay line to 0.
void reset(const Params& p, const State& s);

// Every channel continued over nSamples samples of x. out: nSamples-by-nChannels,
// column-major (channel ch from out[ch * nSamples]). Channels side by side in vector lanes,
// coefficients and delay lines in registers: the bits of processScalar on every target.
// Returns at once when there is no element.
void process(const Params& p, const State& s, const double* x, double* out, int nSamples);

// Channels first .. first + count - 1 only, the same way: out holds their count columns,
// channel first + j from out[j * nSamples].
void process(const Params& p, const State& s, const double* x, double* out, int nSamples, int first,
             int count);

// The reference form of process: channel after channel through processChannel.
void processScalar(const Params& p, const State& s, const double* x, double* out, int nSamples);

// Every channel from a zero state, over the whole signal, through one delay line:
// out: nSamples * nChannels values, channel ch from out[ch * nSamples].
// stateRe, stateIm: at least max(nb, na) values each. Every channel clears the first
// max(nb, na) of them; after the call the first max(nb, na) - 1 hold the delay line of the
// last channel, the newest w first, and the next one stays 0. With no channel nothing is
// touched; with no sample the line is left cleared.
void trans(double* out, const double* x, int nSamples, const double* bRe, const double* bIm, int nb,
           const double* aRe, const double* aIm, int na, double* stateRe, double* stateIm, int nChannels);

}  // namespace corti::phasorfilter
