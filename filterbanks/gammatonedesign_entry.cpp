// [b, a, fc] = gammatonedesign(fs, nChannels, fLow, fHigh): the coefficients of a complex
// gammatone filterbank for phasorfilter(b, a, signal).
//
// Refusals of its own, besides the frame's:
//   badRate   fs not a positive finite number
//   badCount  nChannels not a whole number from 1 to 2147483647
//   badRange  not 0 < fLow <= fHigh < fs / 2
//
// Channel ch (row ch of b, a and fc) is a 4th-order complex gammatone filter at fc(ch),
// spaced evenly on the ERB-number scale from fLow (row 1) to fHigh (last row; with one
// channel it sits at fLow), bandwidth 1.019 ERB(fc), ERB(f) = 24.7 + 0.108 f Hz. Its
// denominator is (1 - p z^-1)^4 expanded, its numerator the complex gain that gives the real
// output of phasorfilter (twice the real part) gain 1 at fc: 0 dB and phase 0.
#include <climits>
#include <cmath>

#include "filterbanks/gammatonedesign.h"
#include "frame/entry.h"
#include "frame/usage.h"

namespace corti::entry {

void gammatonedesign(frame::Host& host) {
  const frame::Plugin plugin{"gammatonedesign", usage::gammatonedesign};
  frame::requireInputs(plugin, host, 4);
  const double fs = frame::scalar(plugin, host, 1, "fs");
  const double count = frame::scalar(plugin, host, 2, "nChannels");
  const double fLow = frame::scalar(plugin, host, 3, "fLow");
  const double fHigh = frame::scalar(plugin, host, 4, "fHigh");
  if (!(std::isfinite(fs) && fs > 0))
    frame::refuse(plugin, "badRate", "fs must be a positive sampling rate, got %g", fs);
  if (!(count >= 1 && count <= INT_MAX && count == std::floor(count)))
    frame::refuse(plugin, "badCount", "nChannels must be a whole number from 1 to %d, got %g", INT_MAX,
                  count);
  if (!(fLow > 0 && fLow <= fHigh && fHigh < fs / 2))
    frame::refuse(plugin, "badRange",
                  "the centre frequencies must satisfy 0 < fLow <= fHigh < fs/2 = %g Hz, got fLow = "
                  "%g Hz and fHigh = %g Hz",
                  fs / 2, fLow, fHigh);
  const int nChannels = static_cast<int>(count);
  const frame::ComplexData b = host.complex(0, nChannels, 1);
  const frame::ComplexData a = host.complex(1, nChannels, corti::gammatonedesign::nA);
  double* fc = host.real(2, nChannels, 1);
  host.run([&] { corti::gammatonedesign::trans(fs, nChannels, fLow, fHigh, b.re, b.im, a.re, a.im, fc); });
}

}  // namespace corti::entry
