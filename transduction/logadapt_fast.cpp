// logadapt in the fast mathematics mode.
#include "simd/fastmath.h"
#include "transduction/logadapt-inl.h"

namespace corti::logadapt {
namespace {

struct FastMaths {
  static void log(const double* x, double* y, int n) { fastmath::log(x, y, static_cast<std::size_t>(n)); }
  template <int G>
  static void exp(const double (&x)[G], double (&y)[G]) {
    fastmath::exp(x, y, G);
  }
  static void exp10(const double* x, double* y, int n) { fastmath::exp10(x, y, static_cast<std::size_t>(n)); }
};

}  // namespace

void processFast(const Coefficients& p, const State& s, const double* in, double* level, double* ratio,
                 int nSamples) {
  if (nSamples <= 0 || s.nChannels <= 0) return;  // no element
  groups<FastMaths, 8>(p, s, in, level, ratio, nSamples);
}

}  // namespace corti::logadapt
