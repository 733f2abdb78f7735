#include "filterbanks/gammatonedesign.h"

#include <cmath>
#include <complex>
#include <cstddef>

namespace corti::gammatonedesign {
namespace {

using Complex = std::complex<double>;

// The ERB-number scale, the integral of 1 / ERB(f): uniform in log(1 + f 0.108 / 24.7).
double erbNumber(double f) { return std::log1p(f * 0.108 / 24.7) / 0.108; }
double fromErbNumber(double e) { return std::expm1(e * 0.108) * 24.7 / 0.108; }

}  // namespace

void trans(double fs, int nChannels, double fLow, double fHigh, double* bRe, double* bIm, double* aRe,
           double* aIm, double* fc) {
  const double pi = 4 * std::atan(1.0);
  const double eLow = erbNumber(fLow), eHigh = erbNumber(fHigh);
  const std::ptrdiff_t stride = nChannels;
  for (int ch = 0; ch < nChannels; ++ch) {
    // The ends are the frequencies asked for, not their round trip through the scale.
    double f = fLow;
    if (ch == nChannels - 1 && nChannels > 1)
      f = fHigh;
    else if (ch > 0)
      f = fromErbNumber(eLow + (eHigh - eLow) * ch / (nChannels - 1));
    fc[ch] = f;

    const double bandwidth = 1.019 * (24.7 + 0.108 * f);
    const double theta = 2 * pi * f / fs;
    // 1 - r, formed without cancellation: it sets the gain, and is tiny when the bandwidth
    // is a small fraction of the rate (50 Hz at 96 kHz).
    const double oneMinusR = -std::expm1(-2 * pi * bandwidth / fs);
    const double r = 1 - oneMinusR;
    const Complex p = std::polar(r, theta);

    // (1 - p z^-1)^4 = 1 - 4p z^-1 + 6p^2 z^-2 - 4p^3 z^-3 + p^4 z^-4.
    const Complex p2 = p * p;
    const Complex a[nA] = {1.0, -4.0 * p, 6.0 * p2, -4.0 * (p2 * p), p2 * p2};
    for (int k = 0; k < nA; ++k) {
      aRe[ch + stride * k] = a[k].real();
      aIm[ch + stride * k] = a[k].imag();
    }

    // A cosine at fc reaches the real output through both its halves: through the response
    // at +fc, g / (1 - r)^4 (the all-pole part is real there), and through the conjugate of
    // the image at -fc, conj(g H), H = 1 / (1 - p e^(i theta))^4. With P = 1 / (1 - r)^4
    // and Q = conj(H), the gain g = (P - Q) / (P^2 - |Q|^2) makes g P + conj(g) Q = 1: the
    // real output has gain 1 and phase 0 at fc. Scaled by g0 = (1 - r)^4 against overflow:
    // g = g0 (1 - g0 Q) / (1 - g0^2 |Q|^2).
    const double g0 = (oneMinusR * oneMinusR) * (oneMinusR * oneMinusR);
    const Complex q = 1.0 - p * std::polar(1.0, theta);  // 1 - p e^(i theta)
    const Complex q2 = q * q;
    const Complex image = std::conj(1.0 / (q2 * q2));  // Q
    const Complex g = g0 * (1.0 - g0 * image) / (1.0 - (g0 * g0) * std::norm(image));
    bRe[ch] = g.real();
    bIm[ch] = g.imag();
  }
}

}  // namespace corti::gammatonedesign
