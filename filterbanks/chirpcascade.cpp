#include "filterbanks/chirpcascade.h"

#include <cmath>
#include <cstddef>

#include "filterbanks/chirpcascade-inl.h"
#include "frame/nfarray.h"

namespace corti::chirpcascade {

Coefficients coefficients(double fc, double fs) {
  const double pi = 4 * std::atan(1.0);
  const double E = 24.7 + 0.108 * fc;
  return {std::exp(-1 / (0.02 * fs)), E, 2 * pi * 1.68 * E / fs, 2 * pi * fc / fs, 1.68 * E / fs};
}

void fillTables(double c, const Coefficients& pc, const Tables& t) { fillTablesWith<ExactMaths>(c, pc, t); }

State view(double* storage) {
  State s{};
  double** const tables[] = {&s.t.r, &s.t.phi, &s.t.psi, &s.t.a1, &s.t.a2, &s.t.b1, &s.t.b2, &s.t.A, &s.t.B};
  for (double** table : tables) {
    *table = storage;
    storage += kSections;
  }
  for (double*& d : s.delay) {
    d = storage;
    storage += 3;
  }
  s.level = 1.0;
  s.c = kFirstChirp;
  return s;
}

void reset(State& s) {
  for (double* d : s.delay) d[0] = d[1] = d[2] = 0;
  s.level = 1.0;
  s.c = kFirstChirp;
}

void process(const Coefficients& pc, State& s, const double* x, double* y, double* L, int n) {
  processWith<ExactMaths, 1>(&pc, &s, x, y, L, 0, n);
}

template <int W>
void processInterleaved(const Coefficients* p, State* s, const double* x, double* y, double* L,
                        std::size_t stride, int channels, int n) {
  processChannelsWith<ExactMaths, W>(p, s, x, y, L, stride, channels, n);
}
template void processInterleaved<1>(const Coefficients*, State*, const double*, double*, double*, std::size_t,
                                    int, int);
template void processInterleaved<2>(const Coefficients*, State*, const double*, double*, double*, std::size_t,
                                    int, int);
template void processInterleaved<4>(const Coefficients*, State*, const double*, double*, double*, std::size_t,
                                    int, int);
template void processInterleaved<8>(const Coefficients*, State*, const double*, double*, double*, std::size_t,
                                    int, int);

void processChannels(const Coefficients* p, State* s, const double* x, double* y, double* L,
                     std::size_t stride, int channels, int n) {
  processInterleaved<kInterleave>(p, s, x, y, L, stride, channels, n);
}

void trans(double* y, const double* x, int n, double fc, double fs, double* L) {
  State s{{NFArray(kSections), NFArray(kSections), NFArray(kSections), NFArray(kSections), NFArray(kSections),
           NFArray(kSections), NFArray(kSections), NFArray(kSections), NFArray(kSections)},
          {},
          1.0,
          kFirstChirp};
  for (double*& d : s.delay) d = NFArray(3);
  reset(s);
  process(coefficients(fc, fs), s, x, y, L, n);
}

}  // namespace corti::chirpcascade
