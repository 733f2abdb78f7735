#include "transduction/meddis.h"

#include <cstddef>

#include "frame/nfarray.h"

namespace corti::meddis {

State restingState(const Parameters& p) {
  const double k0 = (p.g * p.A) / (p.A + p.B);
  const double c0 = (p.y * k0) / (p.y * (p.l + p.r) + p.l * k0);
  const double q0 = ((p.l + p.r) * c0) / k0;
  const double w0 = (p.r * c0) / p.x;
  return {c0, q0, w0};
}

void integrate(const double* in, int nSamples, int nChannels, double* out, const Rates& rates,
               const State& rest) {
  double* c = NFArray(nChannels);
  double* q = NFArray(nChannels);
  double* w = NFArray(nChannels);
  for (int j = 0; j < nChannels; ++j) {
    c[j] = rest.c;
    q[j] = rest.q;
    w[j] = rest.w;
  }

  const std::ptrdiff_t stride = nSamples;
  for (int i = 0; i < nSamples; ++i) {
    for (int j = 0; j < nChannels; ++j) {
      const std::ptrdiff_t n = i + stride * j;
      // Offset stimulus; not positive (NaN included) means no release in this step.
      double u = in[n] + rates.A;
      if (!(u > 0)) u = 0;
      const double kdt = (rates.gdt * u) / (u + rates.B);
      // The free pool is replenished only below its capacity of 1 (not when q is NaN).
      const double rep = q[j] < 1 ? (1 - q[j]) * rates.ydt : 0;
      const double rel = kdt * q[j];
      const double loss = rates.ldt * c[j];
      const double reup = rates.rdt * c[j];
      const double repr = rates.xdt * w[j];
      q[j] = ((rep - rel) + repr) + q[j];
      c[j] = ((rel - loss) - reup) + c[j];
      w[j] = (reup - repr) + w[j];
      out[n] = c[j];
    }
  }
}

}  // namespace corti::meddis
