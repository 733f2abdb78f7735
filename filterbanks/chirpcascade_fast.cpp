// chirpcascade in the fast mathematics mode.
#include <cstddef>

#include "filterbanks/chirpcascade-inl.h"
#include "simd/fastmath.h"

namespace corti::chirpcascade {
namespace {

struct FastMaths {
  static constexpr bool kBySection = false;
  static void exp(const double* x, double* y, int n) { fastmath::exp(x, y, static_cast<std::size_t>(n)); }
  static void cos(const double* x, double* y, int n) { fastmath::cos(x, y, static_cast<std::size_t>(n)); }
  static void log10(const double* x, double* y, int n) { fastmath::log10(x, y, static_cast<std::size_t>(n)); }
};

}  // namespace

void processFast(const Coefficients& p, State& s, const double* x, double* y, double* L, int n) {
  processWith<FastMaths, 1>(&p, &s, x, y, L, 0, n);
}

template <int W>
void processInterleavedFast(const Coefficients* p, State* s, const double* x, double* y, double* L,
                            std::size_t stride, int channels, int n) {
  processChannelsWith<FastMaths, W>(p, s, x, y, L, stride, channels, n);
}
template void processInterleavedFast<1>(const Coefficients*, State*, const double*, double*, double*,
                                        std::size_t, int, int);
template void processInterleavedFast<2>(const Coefficients*, State*, const double*, double*, double*,
                                        std::size_t, int, int);
template void processInterleavedFast<4>(const Coefficients*, State*, const double*, double*, double*,
                                        std::size_t, int, int);
template void processInterleavedFast<8>(const Coefficients*, State*, const double*, double*, double*,
                                        std::size_t, int, int);

void processChannelsFast(const Coefficients* p, State* s, const double* x, double* y, double* L,
                         std::size_t stride, int channels, int n) {
  processInterleavedFast<kInterleaveFast>(p, s, x, y, L, stride, channels, n);
}

}  // namespace corti::chirpcascade
