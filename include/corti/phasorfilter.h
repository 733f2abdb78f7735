/*
** corti/phasorfilter.h: a bank of recursive filters with complex coefficients, one per
** channel, all fed with one real signal; each channel returns twice the real part of its
** filter's output.
**
** Channel ch (0 .. nChannels - 1), in Direct Form II:
**   w[n] = (x[n] - sum_{k=1}^{na-1} a[k] w[n-k]) / a[0]
**   y[n] = 2 Re(sum_{k=0}^{nb-1} b[k] w[n-k])
** Its delay line holds w[n-1], ..., w[n-L+1], L = max(nb, na): L - 1 complex values,
** newest first.
**
** Arrays are the caller's: the coefficient rows are read while coefficients() runs, the
** signal and the output during the call; a State's delay lines are read and written by
** every call given it. Nothing is checked: the plug-in refuses coefficient tables of
** different row counts, a channel without coefficients and a short state; a direct caller
** keeps nb and na at least 1 and gives arrays of the sizes below.
*/
#pragma once

#include <vector>

namespace corti::phasorfilter {

/*
** Every channel's coefficients, gathered once from their rows: nChannels, nb, na and
** L = max(nb, na), and in packed channel ch's block of 2 nb + 2 na + 2 values at
** ch * (2 nb + 2 na + 2): the real and imaginary parts of b, those of a, then cr and ci,
** the factor 1 / a[0] = cr - i ci (NaN for a zero a[0], which makes the channel NaN).
*/
struct Coefficients {
  int nChannels, nb, na, L;
  std::vector<double> packed;
};

/* b[k] of channel ch at bRe/bIm[ch + nChannels k], k < nb, and a[k] at
** aRe/aIm[ch + nChannels k], k < na (nChannels-by-nb and nChannels-by-na, column-major).
** bIm or aIm may be nullptr for real coefficients (imaginary parts 0). */
Coefficients coefficients(const double* bRe, const double* bIm, int nb, const double* aRe, const double* aIm,
                          int na, int nChannels);

/* The delay lines of every channel: nChannels * (L - 1) values each, channel ch's line at
** ch * (L - 1). */
struct State {
  double* zRe;
  double* zIm;
};

/* Every delay line to 0. */
void reset(const Coefficients& p, const State& s);

/* Every channel continued over nSamples samples of x from its delay line, which it leaves
** as it stands after the last sample: pieces of a signal in turn give the bits of the
** whole. out: nSamples-by-nChannels, column-major (channel ch from out[ch * nSamples]).
** Returns at once when there is no element. */
void process(const Coefficients& p, const State& s, const double* x, double* out, int nSamples);

/* Channels first .. first + count - 1 only, the same way (0 <= first, first + count <=
** nChannels): out holds their count columns, channel first + j from out[j * nSamples]. */
void process(const Coefficients& p, const State& s, const double* x, double* out, int nSamples, int first,
             int count);

/*
** Every channel from a zero state over the whole signal, through one delay line: what the
** plug-in runs. out: nSamples * nChannels values, channel ch from out[ch * nSamples].
** stateRe, stateIm: at least max(nb, na) values each. Every channel clears the first
** max(nb, na) of them; after the call the first max(nb, na) - 1 hold the delay line of the
** last channel, the newest w first, and the next one stays 0. With no channel nothing is
** touched; with no sample the line is left cleared.
*/
void trans(double* out, const double* x, int nSamples, const double* bRe, const double* bIm, int nb,
           const double* aRe, const double* aIm, int na, double* stateRe, double* stateIm, int nChannels);

}  // namespace corti::phasorfilter
