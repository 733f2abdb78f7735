#include "neural/adaptstage.h"

#include <cstddef>

#include "frame/nfarray.h"

namespace corti::adaptstage {

void trans(const double* in, int M, int N, double s, double* out) {
  double* divisor = NFArray(N);
  for (int j = 0; j < N; ++j) divisor[j] = 1.0;
  const double oneMinusS = 1 - s;

  const std::ptrdiff_t stride = M;
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) {
      const std::ptrdiff_t n = i + stride * j;
      const double y = in[n] / divisor[j];
      out[n] = y;
      divisor[j] = oneMinusS * y + s * divisor[j];
    }
  }
}

}  // namespace corti::adaptstage
