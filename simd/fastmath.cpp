#include "simd/fastmath.h"

#include <emmintrin.h>
#include <sleef.h>

namespace corti::fastmath {
namespace {

// f over x two lanes at a time; an odd last element in a pair of its own.
template <const __m128d (*f)(__m128d)>
void lanes(const double* x, double* y, std::size_t n) {
  std::size_t k = 0;
  for (; k + 2 <= n; k += 2) _mm_storeu_pd(y + k, f(_mm_loadu_pd(x + k)));
  if (k < n) y[k] = _mm_cvtsd_f64(f(_mm_set1_pd(x[k])));
}

}  // namespace

void tanh(const double* x, double* y, std::size_t n) { lanes<Sleef_tanhd2_u10>(x, y, n); }
void log(const double* x, double* y, std::size_t n) { lanes<Sleef_logd2_u10>(x, y, n); }
void exp(const double* x, double* y, std::size_t n) { lanes<Sleef_expd2_u10>(x, y, n); }
void exp10(const double* x, double* y, std::size_t n) { lanes<Sleef_exp10d2_u10>(x, y, n); }
void cos(const double* x, double* y, std::size_t n) { lanes<Sleef_cosd2_u10>(x, y, n); }
void log10(const double* x, double* y, std::size_t n) { lanes<Sleef_log10d2_u10>(x, y, n); }

}  // namespace corti::fastmath
