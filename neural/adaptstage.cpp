#include "neural/adaptstage.h"

#include <cstddef>

#include "frame/nfarray.h"

namespace corti::adaptstage {

Params params(double s) { return {s, 1 - s}; }

void reset(const Params& /*p*/, const State& s) {
  for (int j = 0; j < s.nChannels; ++j) s.divisor[j] = 1.0;
}

void process(const Params& p, const State& st, const double* in, double* out, int nSamples) {
  double* const divisor = st.divisor;
  const int N = st.nChannels;
  const double s = p.s;
  const double oneMinusS = p.oneMinusS;

  const std::ptrdiff_t stride = nSamples;
  for (int i = 0; i < nSamples; ++i) {
    for (int j = 0; j < N; ++j) {
      const std::ptrdiff_t n = i + stride * j;
      const double y = in[n] / divisor[j];
      out[n] = y;
      divisor[j] = oneMinusS * y + s * divisor[j];
    }
  }
}

void trans(const double* in, int M, int N, double s, double* out) {
  double* const divisor = NFArray(N);
  const Params p = params(s);
  const State st{divisor, N};
  reset(p, st);
  process(p, st, in, out, M);
}

}  // namespace corti::adaptstage
