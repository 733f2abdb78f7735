// The level-dependent chirp filter: the worked impulse response, the per-call constants and
// section coefficients, the decay of the level track in silence, pass-through when the chirp
// parameter is near 0, NaN in the level, signal shapes and refusals.
#include "filterbanks/chirpcascade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>

#include "frame/scratch.h"
#include "io/matfile.h"
#include "tests/support.h"

namespace corti::test {
namespace {

using chirpcascade::kSections;

std::string six(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

struct Outputs {
  std::vector<double> y, L;
};

Outputs run(const std::vector<double>& x, double fc, double fs) {
  ScratchScope scope;
  Outputs o{std::vector<double>(x.size()), std::vector<double>(x.size())};
  chirpcascade::trans(o.y.data(), x.data(), static_cast<int>(x.size()), fc, fs, o.L.data());
  return o;
}

// Coefficient tables of their own.
struct Sections {
  double r[kSections], phi[kSections], psi[kSections], a1[kSections], a2[kSections], b1[kSections],
      b2[kSections], A[kSections], B[kSections];
  chirpcascade::Tables tables() { return {r, phi, psi, a1, a2, b1, b2, A, B}; }
};

Sections sections(double c, const chirpcascade::Coefficients& pc) {
  Sections s;
  chirpcascade::fillTables(c, pc, s.tables());
  return s;
}

// fc = 1000 Hz, fs = 16000, a unit impulse and four zeros, c = 1.24 at the first sample.
TEST(Chirpcascade, WorkedImpulseResponse) {
  const auto pc = chirpcascade::coefficients(1000, 16000);
  EXPECT_EQ(six(pc.alpha), "0.99688");
  EXPECT_EQ(six(pc.E), "132.7");
  EXPECT_EQ(six(pc.beta), "0.0875468");
  EXPECT_EQ(six(pc.omega), "0.392699");
  EXPECT_EQ(six(pc.gamma), "0.0139335");

  const Sections s = sections(chirpcascade::kFirstChirp, pc);
  // p1 and p2 as the radius and the offset of section 0 show them.
  EXPECT_EQ(six(-std::log(s.r[0]) / pc.beta), "1.1144");
  EXPECT_EQ(six((s.phi[0] - pc.omega) / (pc.gamma * 1.24)), "0.28504");
  const char* r[] = {"0.907046", "0.822732", "0.746256", "0.676889"};
  const char* delta[] = {"0.00492479", "0.00984958", "0.0196992", "0.0393983"};
  const char* g[] = {"0.998048", "0.996128", "0.992364", "0.985042"};
  for (int k = 0; k < kSections; ++k) {
    EXPECT_EQ(six(s.r[k]), r[k]) << k;
    EXPECT_EQ(six(s.phi[k] - pc.omega), delta[k]) << k;
    EXPECT_EQ(six(pc.omega - s.psi[k]), delta[k]) << k;
    // Normalised at z = -1.
    EXPECT_GT(s.phi[k], s.psi[k]) << k;
    EXPECT_EQ(bits(s.A[k]), bits(1 - s.a1[k] + s.a2[k])) << k;
    EXPECT_EQ(bits(s.B[k]), bits(1 - s.b1[k] + s.b2[k])) << k;
    EXPECT_EQ(six(s.A[k] / s.B[k]), g[k]) << k;
  }

  ScratchScope scope;
  const double x[5] = {1, 0, 0, 0, 0};
  double y[5], L[5];
  chirpcascade::trans(y, x, 5, 1000, 16000, L);
  EXPECT_EQ(scope.blocks(), 13u);
  const char* y6[] = {"0.971833", "-0.0802349", "-0.10613", "-0.0976119", "-0.0722199"};
  const char* L6[] = {"19.9992", "19.9721", "19.9449", "19.9178", "19.8907"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(six(y[i]), y6[i]) << i;
    EXPECT_EQ(six(L[i]), L6[i]) << i;
  }
}

TEST(Chirpcascade, WorkedImpulseResponseThroughCortiCall) {
  TempDir dir;
  const auto x = matrix(1, 5, {1, 0, 0, 0, 0});
  matfile::write(dir / "x.mat", {{"x", cli::matrixView(x.get())}});
  const CommandRun command =
      corti({"call", "chirpcascade", dir / "x.mat:x", "1000", "16000", "-o", dir / "out.mat"});
  ASSERT_EQ(command.status, 0) << command.err;
  EXPECT_EQ(command.out, "");
  const Outputs direct = run({1, 0, 0, 0, 0}, 1000, 16000);
  const auto y = matfile::read(dir / "out.mat", "out1");
  const auto L = matfile::read(dir / "out.mat", "out2");
  for (const io::Matrix* m : {&y, &L}) {
    EXPECT_EQ(m->rows(), 5u);
    EXPECT_EQ(m->cols(), 1u);
  }
  EXPECT_EQ(values(y), direct.y);
  EXPECT_EQ(values(L), direct.L);
}

TEST(Chirpcascade, FirstOutputIsTheInputTimesTheFourGains) {
  // The delay values start at 0, so the first sample only meets the gains.
  struct Case {
    double x0, fc, fs;
  };
  for (const Case c :
       {Case{1, 1000, 16000}, Case{0.7, 1000, 16000}, Case{-3.25, 250, 44100}, Case{1e-3, 4000, 20000}}) {
    const Sections s = sections(chirpcascade::kFirstChirp, chirpcascade::coefficients(c.fc, c.fs));
    double expected = c.x0;
    for (int k = 0; k < kSections; ++k) expected = expected * (s.A[k] / s.B[k]);
    EXPECT_EQ(bits(run({c.x0, 0.5}, c.fc, c.fs).y[0]), bits(expected)) << c.x0 << " " << c.fc;
  }
}

TEST(Chirpcascade, SilenceLetsTheLevelDecayByTheSmoother) {
  // l falls by alpha per sample: L starts at 20 + 20 log10(alpha) and drops by
  // 1000 / (fs ln 10) dB per sample.
  for (double fs : {8000.0, 16000.0, 48000.0}) {
    const Outputs o = run(std::vector<double>(3000, 0.0), 1000, fs);
    const double alpha = std::exp(-1 / (0.02 * fs));
    EXPECT_NEAR(o.L[0], 20 + 20 * std::log10(alpha), 1e-12) << fs;
    const double step = 1000 / (fs * std::log(10.0));
    for (std::size_t i = 0; i < o.y.size(); ++i) {
      ASSERT_EQ(o.y[i], 0.0) << fs << " at " << i;
      if (i > 0) {
        ASSERT_NEAR(o.L[i - 1] - o.L[i], step, 1e-9) << fs << " at " << i;
      }
    }
  }
}

TEST(Chirpcascade, PolesAndZerosMoveApartWithTheChirpParameter) {
  // c > 0: poles above the centre angle, unit gain at half the sampling rate; c < 0 the
  // reverse, unit gain at zero frequency; c = 0: poles on the zeros, gain 1, a section that
  // passes its input through. Gains from the transfer function evaluated directly.
  const auto pc = chirpcascade::coefficients(1500, 20000);
  for (double c : {1.24, 0.01, 0.0, -1e-3, -2.0, -8.0}) {
    const Sections s = sections(c, pc);
    for (int k = 0; k < kSections; ++k) {
      const double z = c > 0 ? -1 : 1;
      const double g = s.A[k] / s.B[k];
      const double h = g * (1 + s.b1[k] / z + s.b2[k] / (z * z)) / (1 + s.a1[k] / z + s.a2[k] / (z * z));
      EXPECT_NEAR(h, 1, 1e-12) << c << " section " << k;
      if (c > 0) {
        EXPECT_GT(s.phi[k], pc.omega) << c;
      } else if (c < 0) {
        EXPECT_LT(s.phi[k], pc.omega) << c;
      } else {
        EXPECT_EQ(bits(s.a1[k]), bits(s.b1[k])) << k;
        EXPECT_EQ(bits(s.a2[k]), bits(s.b2[k])) << k;
        EXPECT_EQ(bits(g), bits(1.0)) << k;
      }
    }
  }
}

TEST(Chirpcascade, OutputTracksTheInputWhenTheLevelHoldsTheChirpNearZero) {
  // c = 3.38 - 0.107 L is 0 at L = 3.38 / 0.107 dB, a smoothed level of about 3.797. A
  // steady offset at that level with two tones on it settles there and keeps |c| small,
  // and then every section nearly cancels its poles with its zeros.
  const double fs = 16000, fc = 1000;
  const double level = std::pow(10.0, (3.38 / 0.107 - 20) / 20);
  std::vector<double> x(32000);
  const double pi = 4 * std::atan(1.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    x[i] = level + 0.5 * std::sin(2 * pi * fc * t) + 0.3 * std::sin(2 * pi * 300 * t);
  }
  const Outputs o = run(x, fc, fs);
  for (std::size_t i = x.size() / 2; i < x.size(); ++i) {
    ASSERT_LT(std::fabs(3.38 - 0.107 * o.L[i]), 0.005) << i;
    ASSERT_NEAR(o.y[i], x[i], 0.005) << i;
  }
}

TEST(Chirpcascade, NaNReachesTheLevelAndStays) {
  std::vector<double> x(50, 1.0);
  x[10] = std::nan("");
  const Outputs o = run(x, 1000, 16000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(std::isfinite(o.y[i]) && std::isfinite(o.L[i])) << i;
  for (int i = 10; i < 50; ++i) EXPECT_TRUE(std::isnan(o.y[i]) && std::isnan(o.L[i])) << i;
  // A sampling rate of 0 makes everything NaN from the start.
  const Outputs zero = run({1, 0, 2}, 1000, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(zero.y[i]) && std::isnan(zero.L[i])) << i;
}

TEST(Chirpcascade, ChannelsSideBySideGiveEachChannelItsOwnBits) {
  // processChannels over a column-major block, cut into pieces, against process on each
  // channel alone over the whole signal, value for value (the same bits, NaN for NaN); processChannelsFast
  // against processFast the same way. Channel ch is a tone and noise at a level of its own, from 1e-6 (c near
  // its top) 1e3 (c far below 0, the sections' feedback hard) and 1e4 (poles outside the unit circle: the
  // output grows to infinities and NaN), at a centre frequency and rate of its own; one channel has a NaN,
  // which must stay in it. Channel counts that are not multiples of the channels side by side.
  struct Case {
    int channels;
    std::vector<int> cuts;  // piece lengths, the last piece the rest
  };
  const int n = 3000;
  const double levels[] = {1e-6, 1e-3, 0.3, 1, 30, 1e3, 1e4};
  for (const Case& c : {Case{1, {}}, Case{3, {1, 7}}, Case{7, {}}, Case{8, {1000}}, Case{13, {2, 1, 500}},
                        Case{17, {999, 1}}, Case{29, {}}}) {
    const std::size_t stride = n;
    std::mt19937 rng(static_cast<unsigned>(c.channels));
    std::normal_distribution<double> g(0, 1);
    std::vector<double> x(stride * c.channels);
    std::vector<chirpcascade::Coefficients> p;
    for (int ch = 0; ch < c.channels; ++ch) {
      const double fs = ch % 3 == 0 ? 16000 : 44100, fc = 100 + (0.45 * fs - 100) * ch / (c.channels + 1.0);
      p.push_back(chirpcascade::coefficients(fc, fs));
      const double level = levels[ch % 7];
      for (int i = 0; i < n; ++i) x[ch * stride + i] = level * (std::sin(0.3 * i + ch) + 0.5 * g(rng));
    }
    if (c.channels > 5) x[5 * stride + 1234] = std::nan("");
    for (const bool fast : {false, true}) {
      std::vector<double> storage(2 * c.channels * chirpcascade::kStateDoubles);
      std::vector<chirpcascade::State> together, alone;
      for (int ch = 0; ch < 2 * c.channels; ++ch) {
        (ch < c.channels ? together : alone)
            .push_back(chirpcascade::view(&storage[ch * chirpcascade::kStateDoubles]));
        chirpcascade::reset(ch < c.channels ? together.back() : alone.back());
      }
      std::vector<double> y(x.size()), L(x.size()), y1(x.size()), L1(x.size());
      int at = 0;
      std::vector<int> pieces = c.cuts;
      pieces.push_back(n - std::accumulate(c.cuts.begin(), c.cuts.end(), 0));
      for (const int m : pieces) {
        (fast ? chirpcascade::processChannelsFast : chirpcascade::processChannels)(
            p.data(), together.data(), &x[at], &y[at], &L[at], stride, c.channels, m);
        at += m;
      }
      for (int ch = 0; ch < c.channels; ++ch) {
        const std::size_t o = ch * stride;
        (fast ? chirpcascade::processFast : chirpcascade::process)(p[ch], alone[ch], &x[o], &y1[o], &L1[o],
                                                                   n);
      }
      const std::string what = std::to_string(c.channels) + " channels" + (fast ? ", fast" : "");
      for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < n; ++i) {
          const std::size_t k = ch * stride + i;
          ASSERT_TRUE(same(y[k], y1[k])) << what << ", channel " << ch << " at " << i;
          ASSERT_TRUE(same(L[k], L1[k])) << what << ", channel " << ch << " at " << i;
        }
      // The states as process leaves them: delay values, level, c and the last tables.
      const std::vector<double> states(storage.begin(),
                                       storage.begin() + c.channels * chirpcascade::kStateDoubles);
      const std::vector<double> states1(storage.begin() + c.channels * chirpcascade::kStateDoubles,
                                        storage.end());
      for (std::size_t k = 0; k < states.size(); ++k)
        ASSERT_TRUE(same(states[k], states1[k])) << what << " " << k;
      for (int ch = 0; ch < c.channels; ++ch) {
        EXPECT_TRUE(same(together[ch].level, alone[ch].level)) << what << ", channel " << ch;
        EXPECT_TRUE(same(together[ch].c, alone[ch].c)) << what << ", channel " << ch;
      }
    }
  }
}

TEST(Chirpcascade, SignalShapes) {
  // n is the column count, or the row count of a single column; the first n stored values
  // are filtered; a signal without rows holds no samples. Both outputs are n-by-1.
  std::vector<double> stored(12);
  for (int k = 0; k < 12; ++k) stored[k] = std::sin(0.7 * k) * (k + 1);
  struct Case {
    std::size_t rows, cols, n;
  };
  const auto p = plugin("chirpcascade");
  const auto fc = scalar(800), fs = scalar(16000);
  for (const Case c :
       {Case{12, 1, 12}, Case{1, 12, 12}, Case{3, 4, 4}, Case{2, 6, 6}, Case{2, 3, 3}, Case{1, 1, 1},
        Case{0, 0, 0}, Case{0, 1, 0}, Case{1, 0, 0}, Case{0, 5, 0}, Case{4, 0, 0}}) {
    const std::vector<double> v(stored.begin(), stored.begin() + c.rows * c.cols);
    const auto x = matrix(c.rows, c.cols, v);
    const auto result = p.call(2, {x.get(), fc.get(), fs.get()});
    EXPECT_EQ(result.console, "");
    ASSERT_EQ(result.outputs.size(), 2u);
    const Outputs expected = run(std::vector<double>(stored.begin(), stored.begin() + c.n), 800, 16000);
    for (const auto& out : result.outputs) {
      EXPECT_EQ(mxGetM(out.get()), c.n) << c.rows << "x" << c.cols;
      EXPECT_EQ(mxGetN(out.get()), 1u) << c.rows << "x" << c.cols;
    }
    EXPECT_EQ(values(result.outputs[0].get()), expected.y) << c.rows << "x" << c.cols;
    EXPECT_EQ(values(result.outputs[1].get()), expected.L) << c.rows << "x" << c.cols;
  }
}

TEST(Chirpcascade, ListedByCorti) {
  const CommandRun run = corti({"list"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("chirpcascade     MATLAB R11 native\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace corti::test
