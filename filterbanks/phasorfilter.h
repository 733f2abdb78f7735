// A bank of recursive filters with complex coefficients, one per channel, all fed with one
// real signal; each channel returns twice the real part of its filter's output.
#pragma once

namespace corti::phasorfilter {

// Channel ch (0 .. nChannels - 1), in Direct Form II from a zero state:
//   w[n] = (x[n] - sum_{k=1}^{na-1} a[k] w[n-k]) / a[0]
//   y[n] = 2 Re(sum_{k=0}^{nb-1} b[k] w[n-k])
// with b[k] at bRe/bIm[ch + nChannels * k] and a[k] at aRe/aIm[ch + nChannels * k]; nb and
// na are at least 1 when there is a channel, of any size. bIm or aIm may be nullptr for real
// coefficients (imaginary parts 0).
// out: nSamples * nChannels values, channel ch from out[ch * nSamples].
// stateRe, stateIm: at least max(nb, na) values each. Every channel clears the first
// max(nb, na) of them; after the call the first max(nb, na) - 1 hold the delay line of the
// last channel, the newest w first, and the next one stays 0.
void trans(double* out, const double* x, int nSamples, const double* bRe, const double* bIm,
           int nb, const double* aRe, const double* aIm, int na, double* stateRe,
           double* stateIm, int nChannels);

}  // namespace corti::phasorfilter
