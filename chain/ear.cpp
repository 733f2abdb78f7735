#include "chain/ear.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

namespace corti::ear {
namespace {

// ANSI S3.4-2007: the frequencies in Hz of both tables (the middle ear's adds 18 kHz),
// the free-field-to-eardrum transfer in dB (frontal incidence, Table 1) and the middle
// ear's effective transfer in dB (its attenuation, Table 3, negated).
constexpr double kFrequency[] = {20,   25,   31.5,  40,    50,    63,    80,    100,   125,   160,
                                 200,  250,  315,   400,   500,   630,   750,   800,   1000,  1250,
                                 1500, 1600, 2000,  2500,  3000,  3150,  4000,  5000,  6000,  6300,
                                 8000, 9000, 10000, 11200, 12500, 14000, 15000, 16000, 18000, 20000};
constexpr double kOuter[] = {0,   0,   0,   0,    0,    0,   0,   0,   0.1, 0.3,  0.5,  0.9,  1.4,  1.6,
                             1.7, 2.5, 2.7, 2.6,  2.6,  3.2, 5.2, 6.6, 12,  16.8, 15.3, 15.2, 14.2, 10.7,
                             7.1, 6.4, 1.8, -0.9, -1.6, 1.9, 4.9, 2,   -2,  2.5,  2.5,  2.5};
constexpr double kMiddle[] = {39.6, 32,   25.85, 21.4, 18.5, 15.9, 14.1, 12.4, 11,   9.6,
                              8.3,  7.4,  6.2,   4.8,  3.8,  3.3,  2.9,  2.6,  2.6,  4.5,
                              5.4,  6.1,  8.5,   10.4, 7.3,  7,    6.6,  7,    9.2,  10.2,
                              12.2, 10.8, 10.1,  12.7, 15,   18.2, 23.8, 32.3, 45.5, 50};
constexpr int kPoints = sizeof kFrequency / sizeof kFrequency[0];
static_assert(sizeof kOuter == sizeof kFrequency && sizeof kMiddle == sizeof kFrequency);

// The FFT grid the FIR is fitted on, and its length: half the grid, the minimum-phase
// response's tail tapered.
constexpr int kGrid = 2048;
constexpr int kTaps = kGrid / 2;
constexpr int kTaper = kTaps / 4;

constexpr double kPi = 3.14159265358979323846;

// The discrete Fourier transform of v (sign -1) or its inverse without the 1/N (sign +1),
// N a power of 2: radix 2, in place after the bit-reversed order.
std::vector<std::complex<double>> dft(std::vector<std::complex<double>> v, int sign) {
  const std::size_t n = v.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(v[i], v[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    for (std::size_t k = 0; k < len / 2; ++k) {
      const std::complex<double> w =
          std::polar(1.0, sign * 2 * kPi * static_cast<double>(k) / static_cast<double>(len));
      for (std::size_t i = 0; i < n; i += len) {
        const std::complex<double> a = v[i + k], b = v[i + k + len / 2] * w;
        v[i + k] = a + b;
        v[i + k + len / 2] = a - b;
      }
    }
  }
  return v;
}

}  // namespace

double tabulated(double f) {
  auto at = [](int k) { return kOuter[k] - kMiddle[k]; };
  if (!(f > kFrequency[0])) return at(0);
  if (f >= kFrequency[kPoints - 1]) return at(kPoints - 1);
  int k = 0;
  while (kFrequency[k + 1] < f) ++k;
  const double t = std::log(f / kFrequency[k]) / std::log(kFrequency[k + 1] / kFrequency[k]);
  return at(k) + t * (at(k + 1) - at(k));
}

Coefficients coefficients(double fs) {
  // The minimum-phase response of the tabulated magnitude by the real cepstrum: the log
  // magnitude's cepstrum folded onto its causal half, back to the spectrum, exponentiated.
  std::vector<std::complex<double>> v(kGrid);
  for (int k = 0; k <= kGrid / 2; ++k) {
    const double logGain = tabulated(fs * k / kGrid) / 20 * std::log(10.0);
    v[k] = logGain;
    if (k > 0 && k < kGrid / 2) v[kGrid - k] = logGain;
  }
  std::vector<std::complex<double>> c = dft(v, 1);
  for (auto& x : c) x = x.real() / kGrid;
  for (int k = 1; k < kGrid / 2; ++k) {
    c[k] *= 2;
    c[kGrid - k] = 0;
  }
  std::vector<std::complex<double>> spectrum = dft(c, -1);
  for (auto& x : spectrum) x = std::exp(x);
  const std::vector<std::complex<double>> h = dft(spectrum, 1);
  Coefficients p;
  p.taps.resize(kTaps);
  for (int k = 0; k < kTaps; ++k) {
    const int from = k - (kTaps - kTaper);
    const double w = from < 0 ? 1 : 0.5 * (1 + std::cos(kPi * from / kTaper));
    p.taps[k] = h[k].real() / kGrid * w;
  }
  p.reversed.assign(p.taps.rbegin(), p.taps.rend());
  return p;
}

double gain(const Coefficients& p, double f, double fs) {
  std::complex<double> sum = 0;
  for (std::size_t k = 0; k < p.taps.size(); ++k)
    sum += p.taps[k] * std::polar(1.0, -2 * kPi * f * static_cast<double>(k) / fs);
  return 20 * std::log10(std::abs(sum));
}

void reset(const Coefficients& p, const State& s) { std::fill(s.past, s.past + (p.taps.size() - 1), 0.0); }

void process(const Coefficients& p, const State& s, const double* in, double* out, std::size_t n) {
  const std::size_t L = p.taps.size(), keep = L - 1;
  // The sound from L - 1 samples before the block, z[j] = x[j - (L - 1)], and the taps
  // reversed, so that out[i] = sum over j of r[j] z[i + j], r[j] = h[L - 1 - j]: four
  // partial sums over j in turn (j mod 4), added as (s0 + s1) + (s2 + s3), the same
  // operations in the same order wherever the block starts.
  std::vector<double> z(keep + n);
  std::memcpy(z.data(), s.past, keep * sizeof(double));
  std::memcpy(z.data() + keep, in, n * sizeof(double));
  const double* r = p.reversed.data();
  const std::size_t whole = L - L % 4;
  for (std::size_t i = 0; i < n; ++i) {
    const double* x = z.data() + i;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t j = 0; j < whole; j += 4) {
      s0 += r[j] * x[j];
      s1 += r[j + 1] * x[j + 1];
      s2 += r[j + 2] * x[j + 2];
      s3 += r[j + 3] * x[j + 3];
    }
    for (std::size_t j = whole; j < L; ++j) s0 += r[j] * x[j];
    out[i] = (s0 + s1) + (s2 + s3);
  }
  // The last L - 1 samples of the sound so far.
  std::memcpy(s.past, z.data() + n, keep * sizeof(double));
}

}  // namespace corti::ear
