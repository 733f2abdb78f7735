#include "transduction/haircellparam.h"

namespace corti::haircellparam {

void trans(const double* in, double fs, int nSamples, int nChannels, double* out, double A,
           double B, double g, double y, double l, double r, double x) {
  const double dt = 1 / fs;
  const meddis::Rates rates{A, B, g * dt, y * dt, l * dt, r * dt, x * dt};
  const meddis::State rest = meddis::restingState({A, B, g, y, l, r, x});
  meddis::integrate(in, nSamples, nChannels, out, rates, rest);
}

}  // namespace corti::haircellparam
