#include "filterbanks/phasorfilter.h"

#include <cstddef>
#include <vector>

namespace corti::phasorfilter {

namespace {

// The values of one channel's block in Params::coefficients.
std::size_t blockSize(int nb, int na) {
  return 2 * (static_cast<std::size_t>(nb) + static_cast<std::size_t>(na)) + 2;
}

}  // namespace

Params params(const double* bRe, const double* bIm, int nb, const double* aRe,
              const double* aIm, int na, int nChannels) {
  Params p{nChannels, nb, na, nb >= na ? nb : na, {}};
  const std::size_t block = blockSize(nb, na);
  p.coefficients.resize(block * static_cast<std::size_t>(nChannels));
  const std::ptrdiff_t stride = nChannels;
  for (int ch = 0; ch < nChannels; ++ch) {
    double* const bR = p.coefficients.data() + block * static_cast<std::size_t>(ch);
    double* const bI = bR + nb;
    double* const aR = bI + nb;
    double* const aI = aR + na;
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
    // Dividing by a[0] is multiplying by (cr - i ci).
    const double m = aR[0] * aR[0] + aI[0] * aI[0];
    aI[na] = aR[0] / m;
    aI[na + 1] = aI[0] / m;
  }
  return p;
}

void processChannel(const Params& p, int ch, double* zRe, double* zIm, const double* x,
                    double* out, int nSamples) {
  const int nb = p.nb, na = p.na, L = p.L;
  const double* const bR = p.coefficients.data() + blockSize(nb, na) * static_cast<std::size_t>(ch);
  const double* const bI = bR + nb;
  const double* const aR = bI + nb;
  const double* const aI = aR + na;
  const double cr = aI[na];
  const double ci = aI[na + 1];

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
    out[s] = y + y;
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

void reset(const Params& p, const State& s) {
  if (p.L < 2) return;  // no delay line
  const std::size_t n = static_cast<std::size_t>(p.nChannels) * static_cast<std::size_t>(p.L - 1);
  for (std::size_t k = 0; k < n; ++k) {
    s.zRe[k] = 0;
    s.zIm[k] = 0;
  }
}

void process(const Params& p, const State& s, const double* x, double* out, int nSamples) {
  const std::ptrdiff_t line = p.L - 1;
  const std::ptrdiff_t stride = nSamples;
  for (int ch = 0; ch < p.nChannels; ++ch)
    processChannel(p, ch, s.zRe + line * ch, s.zIm + line * ch, x, out + stride * ch, nSamples);
}

void trans(double* out, const double* x, int nSamples, const double* bRe, const double* bIm,
           int nb, const double* aRe, const double* aIm, int na, double* stateRe,
           double* stateIm, int nChannels) {
  const Params p = params(bRe, bIm, nb, aRe, aIm, na, nChannels);
  const std::ptrdiff_t stride = nSamples;
  for (int ch = 0; ch < nChannels; ++ch) {
    // Every channel starts from rest on the same line, cleared one value past its end.
    for (int j = 0; j < p.L; ++j) {
      stateRe[j] = 0;
      stateIm[j] = 0;
    }
    processChannel(p, ch, stateRe, stateIm, x, out + stride * ch, nSamples);
  }
}

}  // namespace corti::phasorfilter
