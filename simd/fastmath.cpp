#include "simd/fastmath.h"

#include <immintrin.h>
#include <sleef.h>

// SLEEF's AVX2 forms, which sleef.h declares only where the whole build has AVX; they are
// called only on machines that have AVX2 and FMA (kQuads).
extern "C" {
__m256d Sleef_tanhd4_u10avx2(__m256d);
__m256d Sleef_logd4_u10avx2(__m256d);
__m256d Sleef_expd4_u10avx2(__m256d);
__m256d Sleef_exp10d4_u10avx2(__m256d);
__m256d Sleef_cosd4_u10avx2(__m256d);
__m256d Sleef_log10d4_u10avx2(__m256d);
}

namespace corti::fastmath {
namespace {

// f over x two lanes at a time; an odd last element in a pair of its own.
template <auto f>
void pairs(const double* x, double* y, std::size_t n) {
  std::size_t k = 0;
  for (; k + 2 <= n; k += 2) _mm_storeu_pd(y + k, f(_mm_loadu_pd(x + k)));
  if (k < n) y[k] = _mm_cvtsd_f64(f(_mm_set1_pd(x[k])));
}

// f over x four lanes at a time, the rest in pairs by g: on machines with AVX2 and FMA,
// which SLEEF's AVX2 forms need.
template <auto f, auto g>
__attribute__((target("avx2"))) void quads(const double* x, double* y, std::size_t n) {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) _mm256_storeu_pd(y + k, f(_mm256_loadu_pd(x + k)));
  pairs<g>(x + k, y + k, n - k);
}

// Set while the library loads: the processor's features are read first.
const bool kQuads = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

template <auto f, auto g>
void lanes(const double* x, double* y, std::size_t n) {
  if (kQuads && n >= 4)
    quads<f, g>(x, y, n);
  else
    pairs<g>(x, y, n);
}

}  // namespace

void tanh(const double* x, double* y, std::size_t n) {
  lanes<Sleef_tanhd4_u10avx2, Sleef_tanhd2_u10>(x, y, n);
}
void log(const double* x, double* y, std::size_t n) { lanes<Sleef_logd4_u10avx2, Sleef_logd2_u10>(x, y, n); }
void exp(const double* x, double* y, std::size_t n) { lanes<Sleef_expd4_u10avx2, Sleef_expd2_u10>(x, y, n); }
void exp10(const double* x, double* y, std::size_t n) {
  lanes<Sleef_exp10d4_u10avx2, Sleef_exp10d2_u10>(x, y, n);
}
void cos(const double* x, double* y, std::size_t n) { lanes<Sleef_cosd4_u10avx2, Sleef_cosd2_u10>(x, y, n); }
void log10(const double* x, double* y, std::size_t n) {
  lanes<Sleef_log10d4_u10avx2, Sleef_log10d2_u10>(x, y, n);
}

}  // namespace corti::fastmath
