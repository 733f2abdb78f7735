#include "transduction/haircell.h"

#include "transduction/meddis.h"

namespace corti::haircell {

void trans(const double* in, double fs, int nSamples, int nChannels, double* out) {
  const double dt = 1 / fs;
  const meddis::Rates rates{5, 300, dt * 2000, dt * 5.05, dt * 2500, dt * 6580, dt * 66.31};
  // The reprocessing store at rest, from the cleft at rest: w0 = c0 * r / x.
  const meddis::State rest{c0, q0, c0 * 6580 / 66.31};
  meddis::integrate(in, nSamples, nChannels, out, rates, rest);
}

}  // namespace corti::haircell
