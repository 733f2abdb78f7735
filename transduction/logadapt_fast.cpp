// logadapt in the fast mathematics mode.
#include "simd/fastmath.h"
#include "transduction/logadapt-inl.h"

namespace corti::logadapt {
namespace {

struct FastMaths {
  template <int G>
  static void log(const double (&x)[G], double (&y)[G]) {
    fastmath::log(x, y, G);
  }
  template <int G>
  static void exp(const double (&x)[G], double (&y)[G]) {
    fastmath::exp(x, y, G);
  }
  template <int G>
  static void exp10(const double (&x)[G], double (&y)[G]) {
    fastmath::exp10(x, y, G);
  }
};

}  // namespace

void processFast(const Params& p, const State& s, const double* in, double* level, double* ratio, int nSamples) {
  if (nSamples <= 0 || s.nChannels <= 0) return;  // no element
  groups<FastMaths, 8>(p, s, in, level, ratio, nSamples);
}

}  // namespace corti::logadapt
