// chirpcascade in the fast mathematics mode.
#include "filterbanks/chirpcascade-inl.h"
#include "simd/fastmath.h"

namespace corti::chirpcascade {
namespace {

struct FastMaths {
  static constexpr bool kBySection = false;
  template <int N>
  static void exp(const double (&x)[N], double (&y)[N]) {
    fastmath::exp(x, y, N);
  }
  template <int N>
  static void cos(const double (&x)[N], double (&y)[N]) {
    fastmath::cos(x, y, N);
  }
  static double log10(double x) {
    double y;
    fastmath::log10(&x, &y, 1);
    return y;
  }
};

}  // namespace

void processFast(const Coefficients& p, State& s, const double* x, double* y, double* L, int n) {
  processWith<FastMaths>(p, s, x, y, L, n);
}

}  // namespace corti::chirpcascade
