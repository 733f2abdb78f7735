/*
** corti/gammatonedesign.h: the coefficients of a complex gammatone filterbank, ERB-spaced,
** one channel per row, as corti::phasorfilter runs them.
*/
#pragma once

namespace corti::gammatonedesign {

/* Each channel is a one-pole complex filter raised to the 4th power: its denominator has
** nA = 5 coefficients, its numerator one. */
inline constexpr int kOrder = 4;
inline constexpr int nA = kOrder + 1;

/*
** nChannels centre frequencies fc, in Hz, spaced evenly on the ERB-number scale from fLow
** to fHigh (one channel sits at fLow; with one channel, that is all), and each channel's
** filter at sampling rate fs (Hz). Channel ch has its pole p = r e^(i theta) at fc and a
** bandwidth of 1.019 ERB(fc), ERB(f) = 24.7 + 0.108 f Hz:
**   bRe[ch] + i bIm[ch]       the gain g that makes twice the real part of the channel's
**                             output a gain of 1 (0 dB, phase 0) at fc, the image of the
**                             tone at -fc included;
**   a[ch + nChannels k]       the coefficient of z^-k in (1 - p z^-1)^4, k = 0 .. 4.
**
** Sizes, all allocated by the caller and only written: bRe, bIm and fc nChannels values;
** aRe, aIm nChannels * 5, column-major (nChannels-by-5).
**
** Nothing is checked here: the plug-in refuses a non-positive or non-finite fs, a channel
** count below 1 and a range outside 0 < fLow <= fHigh < fs / 2; a direct caller outside
** those gets whatever the formulas give (NaN for a negative frequency among them).
*/
void trans(double fs, int nChannels, double fLow, double fHigh, double* bRe, double* bIm, double* aRe,
           double* aIm, double* fc);

}  // namespace corti::gammatonedesign
