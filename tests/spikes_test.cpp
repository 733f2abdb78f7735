// The spike trains: their mean against the deadtime stage's firing and against the exact
// expectation of the renewal process with its relative refractory recovery, the dead time
// between every two spikes of a fibre, and the same spikes however the signal is cut.
#include "chain/spikes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "corti/chain.h"
#include "corti/deadtime.h"
#include "io/matfile.h"
#include "job/settings.h"
#include "tests/sound_support.h"
#include "tests/support.h"

namespace corti::test {
namespace {

constexpr double kFs = 16000;
constexpr int kChannels = 3;

// nSamples-by-kChannels firing probabilities: a 100 Hz modulated probability, channel c at
// (c + 1) / 3 of the loudest, with the first dead time silent (the generator's fibres and
// the deadtime stage both begin refractory).
std::vector<double> probability(int nSamples) {
  const int dead = deadtime::coefficients(kFs).deadSamples;
  std::vector<double> p(static_cast<std::size_t>(nSamples) * kChannels, 0.0);
  for (int c = 0; c < kChannels; ++c)
    for (int t = dead; t < nSamples; ++t)
      p[static_cast<std::size_t>(c) * nSamples + t] =
          0.04 * (c + 1) / kChannels * (1 + std::sin(2 * M_PI * 100 * t / kFs));
  return p;
}

std::vector<spikes::Spike> run(const spikes::Params& params, const std::vector<double>& p, int nSamples,
                               int block) {
  spikes::State state;
  spikes::reset(params, state);
  std::vector<spikes::Spike> out;
  std::vector<double> piece;
  for (int first = 0; first < nSamples; first += block) {
    const int m = std::min(block, nSamples - first);
    piece.resize(static_cast<std::size_t>(m) * kChannels);
    for (int c = 0; c < kChannels; ++c)
      std::copy_n(p.data() + static_cast<std::size_t>(c) * nSamples + first, m,
                  piece.data() + static_cast<std::size_t>(c) * m);
    spikes::process(params, state, piece.data(), m, out);
  }
  spikes::sortSpikes(out);
  return out;
}

std::vector<double> countsPerChannel(const std::vector<spikes::Spike>& spikes) {
  std::vector<double> counts(kChannels, 0.0);
  for (const spikes::Spike& s : spikes) counts[static_cast<std::size_t>(s.channel)] += 1;
  return counts;
}

// The expected spikes of one fibre of a channel, exactly: the probability of each age since
// the fibre's last spike carried sample by sample, ages past a quarter second taken as
// recovered.
double expectedSpikes(const spikes::Params& params, const double* p, int nSamples, double fs = kFs) {
  const int dead = params.deadSamples;
  const int last = dead + static_cast<int>(0.25 * fs);  // the recovered state
  std::vector<double> age(static_cast<std::size_t>(last) + 1, 0.0);
  age[static_cast<std::size_t>(last)] = 1;
  std::vector<double> w(static_cast<std::size_t>(last) + 1, 1.0);
  for (int g = dead + 1; params.relative && g < last; ++g)
    w[static_cast<std::size_t>(g)] = 1 - spikes::kRecoveryFast * std::pow(params.r0, g - dead) -
                                     spikes::kRecoverySlow * std::pow(params.r1, g - dead);
  double total = 0;
  for (int t = 0; t < nSamples; ++t) {
    const double hazard = -std::log1p(-p[t]);
    double fired = 0;
    for (int g = dead + 1; g <= last; ++g) {
      const double chance = -std::expm1(-hazard * w[static_cast<std::size_t>(g)]);
      fired += age[static_cast<std::size_t>(g)] * chance;
      age[static_cast<std::size_t>(g)] *= 1 - chance;
    }
    total += fired;
    age[static_cast<std::size_t>(last)] += age[static_cast<std::size_t>(last) - 1];
    for (int g = last - 1; g > 1; --g)
      age[static_cast<std::size_t>(g)] = age[static_cast<std::size_t>(g) - 1];
    age[1] = fired;
  }
  return total;
}

// Within five standard deviations of a Poisson count of that mean: a fibre with a dead time
// fires more regularly than Poisson, so its count varies less.
void expectCounts(const std::vector<double>& counts, const std::vector<double>& expected, const char* what) {
  for (int c = 0; c < kChannels; ++c)
    EXPECT_NEAR(counts[c], expected[c], 5 * std::sqrt(expected[c])) << what << ", channel " << c;
}

TEST(Spikes, WithoutRecoveryTheMeanIsTheDeadtimeStage) {
  const int n = static_cast<int>(0.5 * kFs), fibres = 200;
  const std::vector<double> p = probability(n);
  const spikes::Params params = spikes::params(kFs, kChannels, fibres, 1, false);
  // The deadtime stage on the same probabilities: the firing per sample of one fibre.
  const deadtime::Coefficients dead = deadtime::coefficients(kFs);
  std::vector<double> sums(kChannels), window(deadtime::windowSize(dead, kChannels)), firing(p.size());
  deadtime::State state{sums.data(), window.data(), kChannels, 0};
  deadtime::reset(dead, state);
  deadtime::process(dead, state, p.data(), firing.data(), n);
  std::vector<double> expected(kChannels, 0.0);
  for (int c = 0; c < kChannels; ++c)
    for (int t = 0; t < n; ++t) expected[c] += fibres * firing[static_cast<std::size_t>(c) * n + t];
  expectCounts(countsPerChannel(run(params, p, n, 4000)), expected, "no recovery");
  // The exact expectation is the deadtime stage's.
  for (int c = 0; c < kChannels; ++c)
    EXPECT_NEAR(fibres * expectedSpikes(params, p.data() + static_cast<std::size_t>(c) * n, n), expected[c],
                1e-6 * expected[c]);
}

TEST(Spikes, TheRecoveryGivesTheRenewalExpectation) {
  const int n = static_cast<int>(0.5 * kFs), fibres = 200;
  const std::vector<double> p = probability(n);
  const spikes::Params params = spikes::params(kFs, kChannels, fibres, 2);
  std::vector<double> expected(kChannels);
  for (int c = 0; c < kChannels; ++c)
    expected[c] = fibres * expectedSpikes(params, p.data() + static_cast<std::size_t>(c) * n, n);
  expectCounts(countsPerChannel(run(params, p, n, 4000)), expected, "recovery");
}

TEST(Spikes, EveryIntervalOutlastsTheDeadTimeAndNoCutChangesThem) {
  const int n = static_cast<int>(0.25 * kFs);
  const std::vector<double> p = probability(n);
  const spikes::Params params = spikes::params(kFs, kChannels, 20, 7);
  const std::vector<spikes::Spike> whole = run(params, p, n, n);
  ASSERT_GT(whole.size(), 100u);
  for (int block : {1, 7, 4000}) {
    const std::vector<spikes::Spike> cut = run(params, p, n, block);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), cut.begin(), cut.end(),
                           [](const spikes::Spike& a, const spikes::Spike& b) {
                             return a.sample == b.sample && a.channel == b.channel && a.fibre == b.fibre;
                           }))
        << "block " << block;
  }
  std::vector<std::int64_t> previous(static_cast<std::size_t>(kChannels) * 20, -1);
  for (const spikes::Spike& s : whole) {
    std::int64_t& before = previous[static_cast<std::size_t>(s.channel) * 20 + s.fibre];
    if (before >= 0) {
      EXPECT_GT(static_cast<double>(s.sample - before) / kFs, 0.001) << "channel " << s.channel;
    }
    before = s.sample;
  }
  // Another seed, other spikes.
  const std::vector<spikes::Spike> other = run(spikes::params(kFs, kChannels, 20, 8), p, n, n);
  EXPECT_FALSE(other.size() == whole.size() &&
               std::equal(whole.begin(), whole.end(), other.begin(),
                          [](const spikes::Spike& a, const spikes::Spike& b) {
                            return a.sample == b.sample && a.channel == b.channel && a.fibre == b.fibre;
                          }));
}

// The command's spikes of a 1 kHz tone through model nerve: the same for every block and
// thread count, every interval of a fibre longer than the dead time, and each channel's
// count within five Poisson standard deviations of 50 times the exact expectation from the
// saved hair cell's firing probability.
TEST(Spikes, TheCommandsSpikesOfATone) {
  TempDir dir;
  constexpr int rate = 44100, channels = 4, fibres = 50;
  std::vector<double> tone(static_cast<std::size_t>(0.2 * rate));
  for (std::size_t t = 0; t < tone.size(); ++t)
    tone[t] = std::sin(2 * M_PI * 1000 * static_cast<double>(t) / rate);
  writeSound(dir / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, tone);
  const std::vector<std::string> common = {
      "chain",      dir / "tone.wav",         "--model", "nerve", "--spikes", "50",  "--seed", "1",
      "--channels", std::to_string(channels), "--low",   "500",   "--high",   "2000"};
  std::vector<std::vector<double>> runs;
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--save", "haircell"},
                                                {"--block", "1", "--save", "none"},
                                                {"--threads", "8", "--save", "none"}}) {
    std::vector<std::string> args = common;
    const std::string out = dir / ("out" + std::to_string(runs.size()));
    args.insert(args.end(), {"-o", out});
    args.insert(args.end(), extra.begin(), extra.end());
    const CommandRun run = corti(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<double> all;
    for (const char* name : {"spike_times", "spike_channel", "spike_fibre"}) {
      const std::vector<double> v = values(matfile::read(out + "/chain.mat", name));
      all.insert(all.end(), v.begin(), v.end());
    }
    runs.push_back(all);
  }
  EXPECT_EQ(runs[1], runs[0]) << "--block 1";
  EXPECT_EQ(runs[2], runs[0]) << "--threads 8";

  const std::string mat = dir / "out0/chain.mat";
  const std::vector<double> times = values(matfile::read(mat, "spike_times"));
  const std::vector<double> channel = values(matfile::read(mat, "spike_channel"));
  const std::vector<double> fibre = values(matfile::read(mat, "spike_fibre"));
  ASSERT_GT(times.size(), 1000u);
  std::vector<double> last(channels * fibres, -1), counts(channels, 0.0);
  for (std::size_t k = 0; k < times.size(); ++k) {
    const std::size_t at =
        static_cast<std::size_t>(channel[k] - 1) * fibres + static_cast<std::size_t>(fibre[k] - 1);
    if (last[at] >= 0) {
      EXPECT_GT(times[k] - last[at], 0.001);
    }
    last[at] = times[k];
    counts[static_cast<std::size_t>(channel[k] - 1)] += 1;
  }
  const std::vector<double> haircell = values(matfile::read(mat, "haircell"));
  const double gain = chain::firingGain(chain::Stage::haircell, rate, job::presetSettings("nerve"));
  const std::size_t n = haircell.size() / channels;
  const spikes::Params params = spikes::params(rate, channels, fibres, 1);
  std::vector<double> p(n);
  for (int c = 0; c < channels; ++c) {
    for (std::size_t t = 0; t < n; ++t) p[t] = gain * haircell[static_cast<std::size_t>(c) * n + t];
    // The first dead time is refractory in the generator: silent for the expectation's.
    std::fill_n(p.begin(), params.deadSamples, 0.0);
    const double expected = fibres * expectedSpikes(params, p.data(), static_cast<int>(n), rate);
    EXPECT_NEAR(counts[c], expected, 5 * std::sqrt(expected)) << "channel " << c;
  }
}

TEST(Spikes, RefusedWithoutTheHairCell) {
  TempDir dir;
  const CommandRun run = corti({"chain", "-o", dir / "out", "--spikes", "5"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("hair cell"), std::string::npos) << run.err;
  const CommandRun seed = corti({"chain", "-o", dir / "out", "--model", "nerve", "--seed", "5"});
  EXPECT_NE(seed.err.find("seed needs spikes"), std::string::npos) << seed.err;
}

}  // namespace
}  // namespace corti::test
