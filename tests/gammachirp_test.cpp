// The gammachirp's compensation filter (chain/gammachirp.h): its response against the
// gammachirp's exp(c theta), the samples against that response, the chain with the chirp
// finite on loud sounds, the bits whatever the cut, and the peak's shift with level.
#include "chain/gammachirp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "tests/support.h"

namespace corti::test {
namespace {

const double kPi = 4 * std::atan(1.0);

std::vector<double> tone(double f, double fs, std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(2 * kPi * f * static_cast<double>(i) / fs);
  return x;
}

double rms(const double* v, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum / static_cast<double>(n));
}

TEST(Gammachirp, ResponseMatchesTheGammachirpsAsymmetryOverTwoErbs) {
  // dB rms of the response against exp(c theta) over fc +- 2 ERB, for channels from 100 Hz
  // to near fs / 2 and c over its whole range; 0 dB at fc for every c.
  const struct {
    double fc, fs;
  } channels[] = {{100, 16000}, {500, 16000}, {1000, 44100}, {3000, 16000}, {4000, 48000}, {6000, 16000}};
  for (const auto& ch : channels)
    for (double c : {-3.0, -2.0, -1.0, 0.5, 1.5, 3.0}) {
      const std::string what =
          "fc " + std::to_string(ch.fc) + " at " + std::to_string(ch.fs) + ", c " + std::to_string(c);
      double sum = 0;
      const int n = 81;
      for (int k = 0; k < n; ++k) {
        const double f = ch.fc + (-2 + 4.0 * k / (n - 1)) * gammachirp::erb(ch.fc);
        const double dB =
            20 * std::log10(gammachirp::response(f, ch.fc, ch.fs, c) / gammachirp::asymmetry(f, ch.fc, c));
        sum += dB * dB;
      }
      EXPECT_LT(std::sqrt(sum / n), 0.5) << what;
      EXPECT_NEAR(gammachirp::response(ch.fc, ch.fc, ch.fs, c), 1, 1e-12) << what;
      // Beyond the bound the response stays that of the bound.
      if (std::fabs(c) == gammachirp::kChirpBound) {
        EXPECT_EQ(gammachirp::response(ch.fc + 100, ch.fc, ch.fs, 2 * c),
                  gammachirp::response(ch.fc + 100, ch.fc, ch.fs, c))
            << what;
      }
    }
  // The level rule and its bounds.
  const struct {
    double level, c;
  } rule[] = {{-300, 3}, {0, 3}, {20, 1.24}, {40, -0.9}, {59, -2.933}, {70, -3}, {1e300, -3}};
  for (const auto& r : rule) EXPECT_NEAR(gammachirp::chirpAt(r.level), r.c, 1e-12) << r.level;
  EXPECT_TRUE(std::isnan(gammachirp::chirpAt(NAN)));
}

TEST(Gammachirp, ToneThroughTheFilterHasTheResponsesGainAndItsLevel) {
  // A steady tone at f through a channel at 1 kHz: the output's RMS over the input's is
  // response(f) at the c that the level holds: the upper bound for a quiet tone, the lower
  // for a loud one (the filter is linear once c is held). The level track of a tone at fc
  // is the tone's level.
  const double fc = 1000, fs = 16000;
  const gammachirp::Coefficients p = gammachirp::coefficients(fc, fs);
  const std::size_t n = 8000, tail = 3000;
  for (double level : {-40.0, 100.0}) {
    const double c = level < 0 ? gammachirp::kChirpBound : -gammachirp::kChirpBound;
    for (double offset : {-2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 2.0}) {
      const double f = fc + offset * gammachirp::erb(fc);
      std::vector<double> x = tone(f, fs, n), y(n), L(n);
      const double amplitude = std::pow(10.0, (level - 10) / 20) * std::sqrt(2.0);
      for (double& v : x) v *= amplitude;
      gammachirp::State s;
      gammachirp::reset(s);
      gammachirp::process(p, s, x.data(), y.data(), L.data(), static_cast<int>(n));
      const std::string what = "level " + std::to_string(level) + ", " + std::to_string(offset) + " ERB";
      EXPECT_EQ(gammachirp::chirpAt(L[n - 1]), c) << what;
      const double gain = rms(y.data() + n - tail, tail) / rms(x.data() + n - tail, tail);
      EXPECT_NEAR(20 * std::log10(gain), 20 * std::log10(gammachirp::response(f, fc, fs, c)), 0.05) << what;
    }
  }
  for (double level : {30.0, 50.0}) {
    std::vector<double> x = tone(fc, fs, n), y(n), L(n);
    for (double& v : x) v *= std::pow(10.0, (level - 10) / 20) * std::sqrt(2.0);
    gammachirp::State s;
    gammachirp::reset(s);
    gammachirp::process(p, s, x.data(), y.data(), L.data(), static_cast<int>(n));
    double mean = 0;
    for (std::size_t i = n - tail; i < n; ++i) mean += L[i] / tail;
    EXPECT_NEAR(mean, level, 0.2) << level;
  }
  // Silence rests at the quietest level.
  std::vector<double> zero(10, 0.0), y(10), L(10);
  gammachirp::State s;
  gammachirp::reset(s);
  gammachirp::process(p, s, zero.data(), y.data(), L.data(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(y[i], 0) << i;
    EXPECT_EQ(L[i], gammachirp::kQuietest) << i;
  }
}

// The sounds at 16 kHz, 0.25 s: tones at 1 and 3 kHz, a click and white noise.
std::vector<std::pair<std::string, std::vector<double>>> loudSounds() {
  const double fs = 16000;
  const std::size_t n = 4000;
  std::vector<double> click(n, 0.0), noise(n);
  click[100] = 1;
  std::mt19937 random(7);
  std::normal_distribution<double> normal;
  for (double& v : noise) v = normal(random);
  return {{"1 kHz", tone(1000, fs, n)}, {"3 kHz", tone(3000, fs, n)}, {"click", click}, {"noise", noise}};
}

TEST(Gammachirp, TheChainWithTheChirpStaysFiniteOnLoudSounds) {
  // Each sound at 110 dB SPL and at the highest level the settings take: every output
  // finite and every channel carrying the sound on to the hair cell and beyond.
  chain::Settings s;
  s.nChannels = 24;
  s.chirp = true;
  s.fHigh = 7000;
  const double fs = 16000;
  for (const auto& [name, x] : loudSounds())
    for (double level : {110.0, 200.0}) {
      const std::string what = name + " at " + std::to_string(level) + " dB SPL";
      chain::Meter meter;
      meter.add(x.data(), x.size());
      const chain::Result r =
          chain::run(x, fs, s, chain::levelGain(meter.rms(), level), chain::outputs(s), 1000);
      ASSERT_FALSE(r.nonFinite) << what << ": " << chain::name(r.first.stage) << " channel "
                                << r.first.channel;
      for (const auto& [output, v] : r.outputs)
        for (double value : v) ASSERT_TRUE(std::isfinite(value)) << what << ", " << chain::name(output);
      for (chain::Output output : {chain::Output::gammachirp, chain::Output::softclip}) {
        const std::vector<double>& v = r.outputs.at(output);
        for (int ch = 0; ch < s.nChannels; ++ch)
          EXPECT_GT(rms(v.data() + static_cast<std::size_t>(ch) * r.nSamples, r.nSamples), 0)
              << what << ", " << chain::name(output) << " channel " << ch;
      }
    }
}

TEST(Gammachirp, AnyCutAndAnyThreadsGiveTheBitsOfTheWhole) {
  chain::Settings s;
  s.nChannels = 11;
  s.fHigh = 7000;
  s.chirp = true;
  s.last = chain::Stage::gammachirp;
  const double fs = 16000;
  const std::vector<chain::Output> save = {chain::Output::gammachirp_level, chain::Output::gammachirp};
  for (const auto& [name, x] : loudSounds()) {
    chain::Meter meter;
    meter.add(x.data(), x.size());
    const double gain = chain::levelGain(meter.rms(), 70);
    const chain::Result whole = chain::run(x, fs, s, gain, save, 4000);
    for (int threads : {1, 3})
      for (int block : {1, 37, 999}) {
        s.threads = threads;
        const chain::Result cut = chain::run(x, fs, s, gain, save, block);
        for (chain::Output o : save) {
          const std::vector<double>&a = whole.outputs.at(o), &b = cut.outputs.at(o);
          ASSERT_EQ(a.size(), b.size());
          for (std::size_t k = 0; k < a.size(); ++k)
            ASSERT_EQ(bits(a[k]), bits(b[k])) << name << ", " << chain::name(o) << ", blocks of " << block
                                              << " on " << threads << " threads, at " << k;
        }
      }
  }
}

TEST(Gammachirp, ChannelsSideBySideGiveEachChannelItsOwnBits) {
  // processChannels over a column-major block, cut into pieces, against process on each
  // channel alone over the whole signal, value for value (the same bits, NaN for NaN).
  // Channel ch is a tone and noise at a level of its own, from silence and 1e-7 (c at its
  // upper bound) to 1e3 (at its lower bound), at a centre frequency and rate of its own; one
  // channel has a NaN, which must stay in it. Channel counts that are not multiples of the
  // channels side by side.
  struct Case {
    int channels;
    std::vector<int> cuts;  // piece lengths, the last piece the rest
  };
  const int n = 3000;
  const double levels[] = {0, 1e-7, 1e-4, 0.01, 0.3, 3, 1e3};
  for (const Case& c : {Case{1, {}}, Case{3, {1, 7}}, Case{7, {}}, Case{8, {1000}}, Case{13, {2, 1, 500}},
                        Case{17, {999, 1}}}) {
    const std::size_t stride = n;
    std::mt19937 rng(static_cast<unsigned>(c.channels));
    std::normal_distribution<double> g(0, 1);
    std::vector<double> x(stride * c.channels);
    std::vector<gammachirp::Coefficients> p;
    for (int ch = 0; ch < c.channels; ++ch) {
      const double fs = ch % 3 == 0 ? 16000 : 44100, fc = 100 + (0.4 * fs - 100) * ch / (c.channels + 1.0);
      p.push_back(gammachirp::coefficients(fc, fs));
      for (int i = 0; i < n; ++i)
        x[ch * stride + i] = levels[ch % 7] * (std::sin(0.3 * i + ch) + 0.5 * g(rng));
    }
    if (c.channels > 5) x[5 * stride + 1234] = std::nan("");
    std::vector<gammachirp::State> together(c.channels), alone(c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
      gammachirp::reset(together[ch]);
      gammachirp::reset(alone[ch]);
    }
    std::vector<double> y(x.size()), L(x.size()), y1(x.size()), L1(x.size());
    int at = 0;
    std::vector<int> pieces = c.cuts;
    pieces.push_back(n - std::accumulate(c.cuts.begin(), c.cuts.end(), 0));
    for (const int m : pieces) {
      gammachirp::processChannels(p.data(), together.data(), &x[at], &y[at], &L[at], stride, c.channels, m);
      at += m;
    }
    for (int ch = 0; ch < c.channels; ++ch) {
      const std::size_t o = ch * stride;
      gammachirp::process(p[ch], alone[ch], &x[o], &y1[o], &L1[o], n);
    }
    const std::string what = std::to_string(c.channels) + " channels";
    for (int ch = 0; ch < c.channels; ++ch) {
      for (int i = 0; i < n; ++i) {
        const std::size_t k = ch * stride + i;
        ASSERT_TRUE(same(y[k], y1[k])) << what << ", channel " << ch << " at " << i;
        ASSERT_TRUE(same(L[k], L1[k])) << what << ", channel " << ch << " at " << i;
      }
      const gammachirp::State &a = together[ch], &b = alone[ch];
      for (int k = 0; k < gammachirp::kSections; ++k) {
        EXPECT_TRUE(same(a.s1[k], b.s1[k]) && same(a.s2[k], b.s2[k])) << what << ", channel " << ch;
      }
      EXPECT_TRUE(same(a.rectified, b.rectified) && same(a.level, b.level)) << what << ", channel " << ch;
    }
  }
}

TEST(Gammachirp, TheChannelsPeakMovesWithLevelAsTheGammachirpSays) {
  // Tones swept across a channel at 2 kHz at a quiet and a loud level: the frequency of the
  // largest output is the gammachirp's peak fc + c b ERB / 4 for the c its level gives, above
  // fc when quiet (c > 0) and below it when loud (c at its lower bound).
  const double fc = 2000, fs = 32000, erb = gammachirp::erb(fc);
  chain::Settings s;
  s.nChannels = 1;
  s.fLow = s.fHigh = fc;
  s.chirp = true;
  s.last = chain::Stage::gammachirp;
  const std::size_t n = 6400, tail = 3200;
  const std::vector<chain::Output> save = {chain::Output::gammachirp_level, chain::Output::gammachirp};
  double peaks[2] = {};
  int which = 0;
  for (double level : {15.0, 90.0}) {
    const double step = 0.02;
    std::vector<double> gains, cs;
    for (double offset = -1.2; offset <= 0.8 + 1e-9; offset += step) {
      const std::vector<double> x = tone(fc + offset * erb, fs, n);
      const chain::Result r = chain::run(x, fs, s, chain::levelGain(std::sqrt(0.5), level), save);
      gains.push_back(rms(r.outputs.at(chain::Output::gammachirp).data() + n - tail, tail));
      double mean = 0;
      for (std::size_t i = n - tail; i < n; ++i)
        mean += r.outputs.at(chain::Output::gammachirp_level)[i] / tail;
      cs.push_back(gammachirp::chirpAt(mean));
    }
    std::size_t top = 1;
    for (std::size_t k = 1; k + 1 < gains.size(); ++k)
      if (gains[k] > gains[top]) top = k;
    ASSERT_TRUE(top > 0 && top + 1 < gains.size()) << level;
    // The vertex of the parabola through the largest and its neighbours, in dB.
    const double a = std::log(gains[top - 1]), b = std::log(gains[top]), c = std::log(gains[top + 1]);
    const double vertex = -1.2 + step * (static_cast<double>(top) + 0.5 * (a - c) / (a - 2 * b + c));
    const double expected = (gammachirp::peak(fc, cs[top]) - fc) / erb;
    EXPECT_NEAR(vertex, expected, 0.04) << "level " << level << ", c " << cs[top];
    peaks[which++] = vertex;
  }
  EXPECT_GT(peaks[0], 0.2);
  EXPECT_LT(peaks[1], -0.7);
}

}  // namespace
}  // namespace corti::test
