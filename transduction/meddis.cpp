#include "transduction/meddis.h"

#include <cstddef>

#include "frame/nfarray.h"

namespace corti::meddis {

Cell restingState(const Parameters& p) {
  const double k0 = (p.g * p.A) / (p.A + p.B);
  const double c0 = (p.y * k0) / (p.y * (p.l + p.r) + p.l * k0);
  const double q0 = ((p.l + p.r) * c0) / k0;
  const double w0 = (p.r * c0) / p.x;
  return {c0, q0, w0};
}

void reset(const Params& p, const State& s) {
  for (int j = 0; j < s.nChannels; ++j) {
    s.c[j] = p.rest.c;
    s.q[j] = p.rest.q;
    s.w[j] = p.rest.w;
  }
}

void process(const Params& p, const State& s, const double* in, double* out, int nSamples) {
  const Rates& rates = p.rates;
  double* const c = s.c;
  double* const q = s.q;
  double* const w = s.w;
  const int nChannels = s.nChannels;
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

void trans(const Params& p, const double* in, int nSamples, int nChannels, double* out) {
  double* const c = NFArray(nChannels);
  double* const q = NFArray(nChannels);
  double* const w = NFArray(nChannels);
  const State s{c, q, w, nChannels};
  reset(p, s);
  process(p, s, in, out, nSamples);
}

}  // namespace corti::meddis
