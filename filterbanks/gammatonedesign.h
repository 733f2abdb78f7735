// Complex gammatone filterbank design: the coefficients phasorfilter runs, one channel per row.
#pragma once

namespace corti::gammatonedesign {

// Denominator coefficients per channel: a one-pole complex filter raised to the 4th power.
inline constexpr int kOrder = 4;
inline constexpr int nA = kOrder + 1;

// nChannels centre frequencies spaced evenly on the ERB-number scale from fLow to fHigh
// (one channel sits at fLow). Channel ch, with pole p = r e^(i theta) at its centre
// frequency fc and bandwidth 1.019 ERB(fc), ERB(f) = 24.7 + 0.108 f:
//   b[ch]       = g, the gain that gives 2 Re of the channel's output gain 1 (0 dB, phase 0)
//                 at fc, the image of the tone at -fc included;
//   a[ch + nChannels k] = the coefficient of z^-k in (1 - p z^-1)^4, k = 0 .. 4.
// bRe, bIm: nChannels values; aRe, aIm: nChannels * 5, column-major; fc: nChannels.
void trans(double fs, int nChannels, double fLow, double fHigh, double* bRe, double* bIm, double* aRe,
           double* aIm, double* fc);

}  // namespace corti::gammatonedesign
