#include "transduction/haircell.h"

namespace corti::haircell {

meddis::Coefficients coefficients(double fs) {
  const double dt = 1 / fs;
  const meddis::Rates rates{5, 300, dt * 2000, dt * 5.05, dt * lossRate, dt * reuptakeRate, dt * 66.31};
  // The reprocessing store at rest, from the cleft at rest: w0 = c0 * r / x.
  const meddis::Cell rest{c0, q0, c0 * reuptakeRate / 66.31};
  return {rates, rest};
}

void trans(const double* in, double fs, int nSamples, int nChannels, double* out) {
  meddis::trans(coefficients(fs), in, nSamples, nChannels, out);
}

}  // namespace corti::haircell
