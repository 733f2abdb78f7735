#include "filterbanks/phasorfilter.h"

#include <cstddef>
#include <vector>

namespace corti::phasorfilter {

void trans(double* out, const double* x, int nSamples, const double* bRe, const double* bIm,
           int nb, const double* aRe, const double* aIm, int na, double* stateRe,
           double* stateIm, int nChannels) {
  const int L = nb >= na ? nb : na;
  // The current channel's coefficients, gathered from their rows.
  const std::size_t nCoefficients = static_cast<std::size_t>(nb) + static_cast<std::size_t>(na);
  std::vector<double> coefficients(2 * nCoefficients);
  double* const bR = coefficients.data();
  double* const bI = bR + nb;
  double* const aR = bI + nb;
  double* const aI = aR + na;
  double* const zRe = stateRe;
  double* const zIm = stateIm;

  const std::ptrdiff_t stride = nChannels;
  std::ptrdiff_t position = 0;  // next output sample, channel after channel
  for (int ch = 0; ch < nChannels; ++ch) {
    for (int k = 0; k < nb; ++k) {
      const std::ptrdiff_t e = ch + stride * k;
      bR[k] = bRe[e];
      bI[k] = bIm ? bIm[e] : 0.0;
    }
    for (int k = 0; k < na; ++k) {
      const std::ptrdiff_t e = ch + stride * k;
      aR[k] = aRe[e];
      aI[k] = aIm ? aIm[e] : 0.0;
    }
    for (int j = 0; j < L; ++j) {
      zRe[j] = 0;
      zIm[j] = 0;
    }
    // Dividing by a[0] is multiplying by (cr - i ci); a zero a[0] makes the channel NaN.
    const double m = aR[0] * aR[0] + aI[0] * aI[0];
    const double cr = aR[0] / m;
    const double ci = aI[0] / m;

    for (int s = 0; s < nSamples; ++s) {
      // Both sums read the delay line as it stood before this sample; z[k - 1] is w[n - k].
      double F = 0;  // real part of the feed-forward sum past b[0]
      for (int k = 1; k < nb; ++k) F += bR[k] * zRe[k - 1] - bI[k] * zIm[k - 1];
      double vRe = x[s];
      double vIm = 0;
      for (int k = 1; k < na; ++k) {
        vRe -= aR[k] * zRe[k - 1] - aI[k] * zIm[k - 1];
        vIm -= aR[k] * zIm[k - 1] + aI[k] * zRe[k - 1];
      }
      const double wRe = vRe * cr + vIm * ci;
      const double wIm = vIm * cr - vRe * ci;
      const double y = F + (wRe * bR[0] - wIm * bI[0]);
      out[position++] = y + y;
      // With L = 1 there is no delay line.
      if (L > 1) {
        for (int j = L - 2; j >= 1; --j) {
          zRe[j] = zRe[j - 1];
          zIm[j] = zIm[j - 1];
        }
        zRe[0] = wRe;
        zIm[0] = wIm;
      }
    }
  }
}

}  // namespace corti::phasorfilter
