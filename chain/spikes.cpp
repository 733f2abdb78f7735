#include "chain/spikes.h"

#include <Random123/philox.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "corti/deadtime.h"

namespace corti::spikes {

Params params(double fs, int nChannels, int nFibres, std::uint64_t seed, bool relative) {
  Params p;
  p.nChannels = nChannels;
  p.nFibres = nFibres;
  p.seed = seed;
  const deadtime::Coefficients dead = deadtime::coefficients(fs);
  p.deadSamples = dead.silent ? std::numeric_limits<int>::max() : dead.deadSamples;
  p.relative = relative;
  p.r0 = std::exp(-1 / (kRecoveryFastTau * fs));
  p.r1 = std::exp(-1 / (kRecoverySlowTau * fs));
  return p;
}

double variate(std::uint64_t seed, int channel, int fibre, std::uint64_t count) {
  using Philox = r123::Philox4x64;
  const Philox::key_type key = {
      {seed, (static_cast<std::uint64_t>(static_cast<std::uint32_t>(channel)) << 32) |
                 static_cast<std::uint32_t>(fibre)}};
  const Philox::ctr_type counter = {{count, 0, 0, 0}};
  const Philox::ctr_type bits = Philox()(counter, key);
  // 53 bits, centred in their step: never 0 nor 1.
  const double u = (static_cast<double>(bits.v[0] >> 11) + 0.5) * 0x1p-53;
  return -std::log(u);
}

void reset(const Params& p, State& s) {
  s.fibres.assign(static_cast<std::size_t>(p.nChannels) * static_cast<std::size_t>(p.nFibres), Fibre());
  for (int c = 0; c < p.nChannels; ++c)
    for (int f = 0; f < p.nFibres; ++f) {
      Fibre& fibre = s.fibres[static_cast<std::size_t>(c) * static_cast<std::size_t>(p.nFibres) +
                              static_cast<std::size_t>(f)];
      fibre.threshold = variate(p.seed, c, f, 0);
      fibre.refractory = p.deadSamples;
    }
  s.seen = 0;
}

void process(const Params& p, State& s, const double* probability, int nSamples, std::vector<Spike>& out) {
  const std::size_t n = static_cast<std::size_t>(std::max(nSamples, 0));
  s.hazard.resize(n);
  for (int c = 0; c < p.nChannels; ++c) {
    const double* in = probability + static_cast<std::size_t>(c) * n;
    // The hazard of a fully recovered fibre: survival of a sample is 1 - p. What is not a
    // probability is taken as the nearest that is (NaN as 0).
    for (std::size_t t = 0; t < n; ++t) {
      const double q = in[t];
      s.hazard[t] = q > 0 ? (q < 1 ? -std::log1p(-q) : std::numeric_limits<double>::infinity()) : 0.0;
    }
    const double* hazard = s.hazard.data();
    for (int f = 0; f < p.nFibres; ++f) {
      Fibre& fibre = s.fibres[static_cast<std::size_t>(c) * static_cast<std::size_t>(p.nFibres) +
                              static_cast<std::size_t>(f)];
      std::size_t t = 0;
      while (t < n) {
        if (fibre.refractory > 0) {
          const std::size_t skip = std::min<std::size_t>(static_cast<std::size_t>(fibre.refractory), n - t);
          fibre.refractory -= static_cast<int>(skip);
          t += skip;
          continue;
        }
        double h = hazard[t];
        if (p.relative) {
          fibre.fast *= p.r0;
          fibre.slow *= p.r1;
          h *= 1 - fibre.fast - fibre.slow;
        }
        fibre.integrated += h;
        if (fibre.integrated >= fibre.threshold) {
          out.push_back({s.seen + static_cast<std::int64_t>(t), c, f});
          ++fibre.count;
          fibre.threshold = variate(p.seed, c, f, fibre.count);
          fibre.integrated = 0;
          fibre.refractory = p.deadSamples;
          fibre.fast = kRecoveryFast;
          fibre.slow = kRecoverySlow;
        }
        ++t;
      }
    }
  }
  s.seen += static_cast<std::int64_t>(n);
}

void sortSpikes(std::vector<Spike>& spikes) {
  std::sort(spikes.begin(), spikes.end(), [](const Spike& a, const Spike& b) {
    if (a.sample != b.sample) return a.sample < b.sample;
    if (a.channel != b.channel) return a.channel < b.channel;
    return a.fibre < b.fibre;
  });
}

}  // namespace corti::spikes
