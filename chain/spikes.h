// Spike trains of auditory-nerve fibres from the firing probability the hair cell gives,
// chain-only (no plug-in runs it): for each channel N fibres, each a renewal process on
// the channel's probability per sample p (the deadtime stage's input, h c / fs).
//
// A fibre that fired at sample s cannot fire in the dead time that follows, the samples
// s + 1 to s + D with D = deadtime::coefficients(fs).deadSamples (1 ms); after it, its
// chance to fire recovers as the relative refractory period of Carney (1993), J. Acoust.
// Soc. Am. 93, 401-417 (after Westerman and Smith, 1985), takes it:
//   p'(a) = p [1 - c0 exp(-a / s0) - c1 exp(-a / s1)],  a the time since the dead time ended,
//   c0 = 0.5, s0 = 1 ms, c1 = 0.5, s1 = 12.5 ms.
// With recovery off (relative = false) a fibre fires at a free sample with probability p,
// so that the mean over fibres is what the deadtime stage gives.
//
// Each fibre draws by time rescaling: one exponential variate E per spike, and the
// integrated hazard -log(1 - p') summed sample by sample until it reaches E; survival to a
// sample is then the product of (1 - p'), as drawing each sample in turn would give. The
// variates come from a counter-based generator (Philox 4x64 of Random123) keyed by the
// seed, the channel and the fibre, its counter the fibre's spike count: the spikes do not
// depend on how the signal is cut into blocks, and memory is the fibres' state and the
// spikes, never a sample array that grows with the signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corti::spikes {

// Carney's (1993) recovery after the absolute period.
inline constexpr double kRecoveryFast = 0.5, kRecoveryFastTau = 0.001;
inline constexpr double kRecoverySlow = 0.5, kRecoverySlowTau = 0.0125;

struct Params {
  int nChannels = 0;
  int nFibres = 0;  // per channel
  std::uint64_t seed = 0;
  int deadSamples = 0;    // the absolute refractory period, in samples
  bool relative = true;   // the relative refractory recovery after it
  double r0 = 0, r1 = 0;  // per sample: exp(-1 / (s0 fs)), exp(-1 / (s1 fs))
};
// The params at fs for nFibres fibres per channel of nChannels.
Params params(double fs, int nChannels, int nFibres, std::uint64_t seed, bool relative = true);

// One spike: its sample since reset, channel and fibre (from 0).
struct Spike {
  std::int64_t sample;
  int channel;
  int fibre;
};

// Every fibre's state: nChannels * nFibres of them.
struct Fibre {
  double integrated = 0;      // the hazard summed since the last spike (or reset)
  double threshold = 0;       // the exponential variate it must reach
  double fast = 0, slow = 0;  // the recovery's deficits: 0 once recovered
  int refractory = 0;         // samples of dead time left
  std::uint64_t count = 0;    // spikes so far: the generator's counter
};
struct State {
  std::vector<Fibre> fibres;
  std::vector<double> hazard;  // a block's -log(1 - p) of one channel, scratch
  std::int64_t seen = 0;       // samples since reset
};

// Every fibre at the end of a spike's recovery, in the dead time that follows it (as the
// deadtime stage starts, its first D outputs 0), with its first variate; seen 0.
void reset(const Params& p, State& s);

// Continues every fibre over nSamples samples of firing probability (nSamples-by-nChannels,
// column-major), appending the spikes, channel by channel and fibre by fibre in each
// block; sortSpikes() puts them in time order.
void process(const Params& p, State& s, const double* probability, int nSamples, std::vector<Spike>& out);

// By sample, then channel, then fibre: one order however the signal was cut.
void sortSpikes(std::vector<Spike>& spikes);

// The variate of fibre `fibre` of `channel` after `count` spikes: -log(U), U uniform in (0, 1).
double variate(std::uint64_t seed, int channel, int fibre, std::uint64_t count);

}  // namespace corti::spikes
