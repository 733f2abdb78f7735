// The spike trains: their mean against the deadtime stage's firing and against the exact
// expectation of the renewal process with its relative refractory recovery, the dead time
// between every two spikes of a fibre, and the same spikes however the signal is cut.
#include "chain/spikes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "corti/deadtime.h"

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
double expectedSpikes(const spikes::Params& params, const double* p, int nSamples) {
  const int dead = params.deadSamples;
  const int last = dead + static_cast<int>(0.25 * kFs);  // the recovered state
  std::vector<double> age(static_cast<std::size_t>(last) + 1, 0.0);
  age[static_cast<std::size_t>(last)] = 1;
  double total = 0;
  for (int t = 0; t < nSamples; ++t) {
    const double hazard = -std::log1p(-p[t]);
    double fired = 0;
    for (int g = dead + 1; g <= last; ++g) {
      const double w = g == last ? 1
                                 : 1 - spikes::kRecoveryFast * std::pow(params.r0, g - dead) -
                                       spikes::kRecoverySlow * std::pow(params.r1, g - dead);
      const double chance = 1 - std::exp(-hazard * (params.relative ? w : 1));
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

}  // namespace
}  // namespace corti::test
