#include "transduction/haircellparam.h"

namespace corti::haircellparam {

meddis::Coefficients coefficients(double fs, const meddis::Physiology& p) {
  const double dt = 1 / fs;
  const meddis::Rates rates{p.A, p.B, p.g * dt, p.y * dt, p.l * dt, p.r * dt, p.x * dt};
  return {rates, meddis::restingState(p)};
}

void trans(const double* in, double fs, int nSamples, int nChannels, double* out, double A, double B,
           double g, double y, double l, double r, double x) {
  meddis::trans(coefficients(fs, {A, B, g, y, l, r, x}), in, nSamples, nChannels, out);
}

}  // namespace corti::haircellparam
