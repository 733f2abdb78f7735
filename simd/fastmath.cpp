#include "simd/fastmath.h"

#include <immintrin.h>
#include <sleef.h>

// SLEEF's AVX2 and AVX-512 forms, which sleef.h declares only where the whole build has AVX
// or AVX-512; they are called only on machines that have them (kForm).
extern "C" {
__m256d Sleef_tanhd4_u10avx2(__m256d);
__m256d Sleef_logd4_u10avx2(__m256d);
__m256d Sleef_expd4_u10avx2(__m256d);
__m256d Sleef_exp10d4_u10avx2(__m256d);
__m256d Sleef_cosd4_u10avx2(__m256d);
__m256d Sleef_log10d4_u10avx2(__m256d);
__m512d Sleef_tanhd8_u10avx512f(__m512d);
__m512d Sleef_logd8_u10avx512f(__m512d);
__m512d Sleef_expd8_u10avx512f(__m512d);
__m512d Sleef_exp10d8_u10avx512f(__m512d);
__m512d Sleef_cosd8_u10avx512f(__m512d);
__m512d Sleef_log10d8_u10avx512f(__m512d);
}

namespace corti::fastmath {
namespace {

// Each function runs every element through one form, the widest the machine has, a last
// part shorter than its width padded with zeros: an element's value does not depend on n
// or on its place, so that a stage gives the same bits however its values are grouped.

// f over x two lanes at a time.
template <auto f>
void pairs(const double* x, double* y, std::size_t n) {
  std::size_t k = 0;
  for (; k + 2 <= n; k += 2) _mm_storeu_pd(y + k, f(_mm_loadu_pd(x + k)));
  if (k < n) y[k] = _mm_cvtsd_f64(f(_mm_set_sd(x[k])));
}

// f over x four lanes at a time: on machines with AVX2 and FMA, which SLEEF's AVX2 forms
// need.
template <auto f>
__attribute__((target("avx2,fma"))) void quads(const double* x, double* y, std::size_t n) {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) _mm256_storeu_pd(y + k, f(_mm256_loadu_pd(x + k)));
  if (k < n) {
    double in[4] = {0, 0, 0, 0}, out[4];
    for (std::size_t j = k; j < n; ++j) in[j - k] = x[j];
    _mm256_storeu_pd(out, f(_mm256_loadu_pd(in)));
    for (std::size_t j = k; j < n; ++j) y[j] = out[j - k];
  }
}

// f over x eight lanes at a time: on machines with AVX-512F.
template <auto f>
__attribute__((target("avx512f"))) void eights(const double* x, double* y, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) _mm512_storeu_pd(y + k, f(_mm512_loadu_pd(x + k)));
  if (k < n) {
    const __mmask8 m = static_cast<__mmask8>((1u << (n - k)) - 1);
    _mm512_mask_storeu_pd(y + k, m, f(_mm512_maskz_loadu_pd(m, x + k)));
  }
}

enum class Form { pairs, quads, eights };

// Set while the library loads: the processor's features are read first.
const Form kForm = [] {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Form::eights;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Form::quads;
  return Form::pairs;
}();

template <auto f8, auto f4, auto f2>
void lanes(const double* x, double* y, std::size_t n) {
  switch (kForm) {
    case Form::eights:
      return eights<f8>(x, y, n);
    case Form::quads:
      return quads<f4>(x, y, n);
    case Form::pairs:
      return pairs<f2>(x, y, n);
  }
}

}  // namespace

void tanh(const double* x, double* y, std::size_t n) {
  lanes<Sleef_tanhd8_u10avx512f, Sleef_tanhd4_u10avx2, Sleef_tanhd2_u10>(x, y, n);
}
void log(const double* x, double* y, std::size_t n) {
  lanes<Sleef_logd8_u10avx512f, Sleef_logd4_u10avx2, Sleef_logd2_u10>(x, y, n);
}
void exp(const double* x, double* y, std::size_t n) {
  lanes<Sleef_expd8_u10avx512f, Sleef_expd4_u10avx2, Sleef_expd2_u10>(x, y, n);
}
void exp10(const double* x, double* y, std::size_t n) {
  lanes<Sleef_exp10d8_u10avx512f, Sleef_exp10d4_u10avx2, Sleef_exp10d2_u10>(x, y, n);
}
void cos(const double* x, double* y, std::size_t n) {
  lanes<Sleef_cosd8_u10avx512f, Sleef_cosd4_u10avx2, Sleef_cosd2_u10>(x, y, n);
}
void log10(const double* x, double* y, std::size_t n) {
  lanes<Sleef_log10d8_u10avx512f, Sleef_log10d4_u10avx2, Sleef_log10d2_u10>(x, y, n);
}

}  // namespace corti::fastmath
