#include "transduction/logadapt.h"

#include <hwy/targets.h>

#include <cmath>
#include <cstddef>

#include "frame/nfarray.h"
#include "transduction/logadapt-inl.h"

namespace corti::logadapt {
namespace {

// Channels per group in the exact form.
constexpr int kExactGroup = 4;

void exact(const Coefficients& p, const State& s, const double* in, double* level, double* ratio,
           int nSamples) {
  groups<ExactMaths, kExactGroup>(p, s, in, level, ratio, nSamples);
}

#if defined(__x86_64__) || defined(__i386__)
// The same loops in AVX2's encoding where Highway picks its AVX2 target (so that the tests'
// choice of target reaches both forms): the same operations on the same values, with fewer
// instructions around the calls (three-operand forms and blends). Never contracted: AVX2
// brings no fused multiply-add.
__attribute__((target("avx2"), flatten)) void exactAvx2(const Coefficients& p, const State& s,
                                                        const double* in, double* level, double* ratio,
                                                        int nSamples) {
  groups<ExactMaths, kExactGroup>(p, s, in, level, ratio, nSamples);
}
#endif

}  // namespace

Coefficients coefficients(double fs) {
  // State 1 rises in about 1 s and falls in about 10 ms, state 2 rises in about 100 ms and
  // falls in about 133 ms.
  return {1 / fs, 100 / fs, 10 / fs, 7.5 / fs};
}

void reset(const Coefficients& /*p*/, const State& s) {
  for (int j = 0; j < s.nChannels; ++j) {
    s.u[j] = 0;
    s.v[j] = 0;
  }
}

void process(const Coefficients& p, const State& s, const double* in, double* level, double* ratio,
             int nSamples) {
  if (nSamples <= 0 || s.nChannels <= 0) return;  // no element
#if defined(__x86_64__) || defined(__i386__)
  if ((hwy::SupportedTargets() & HWY_AVX2) != 0) return exactAvx2(p, s, in, level, ratio, nSamples);
#endif
  exact(p, s, in, level, ratio, nSamples);
}

void trans(const double* in, double fs, int nSamples, int nChannels, double* level, double* ratio) {
  if (nSamples <= 0 || nChannels <= 0) return;  // no element, and no state to keep
  double* const u = NFArray(nChannels);
  double* const v = NFArray(nChannels);
  const Coefficients p = coefficients(fs);
  const State s{u, v, nChannels};
  reset(p, s);
  process(p, s, in, level, ratio, nSamples);
}

}  // namespace corti::logadapt
