/*
 * Turns the engine's blocks into spikes: the constructor picks the source output and its gain,
 * with() adds that output to those the engine is asked for, add() scales each matching block to
 * firing probabilities and draws from them, and spikes() sorts what has gathered.
 */
#include "job/spiketrains.h"

#include <algorithm>

namespace corti::job {

SpikeTrains::SpikeTrains(const Options& o, double fs, int nChannels) : on_(o.spikes > 0) {
  if (!on_) return;
  const std::vector<chain::Stage> ran = chain::stages(o.settings);
  const chain::Stage from = std::find(ran.begin(), ran.end(), chain::Stage::adaptstage) != ran.end()
                                ? chain::Stage::adaptstage
                                : chain::Stage::haircell;
  source_ = chain::outputOf(from);
  gain_ = chain::firingGain(from, fs, o.settings);
  params_ = spikes::params(fs, nChannels, o.spikes, static_cast<std::uint64_t>(o.seed));
  spikes::reset(params_, state_);
  class_ = o.settings.fibre.empty() ? "fixed" : o.settings.fibre;
}

std::vector<chain::Output> SpikeTrains::with(std::vector<chain::Output> outputs) const {
  if (on_ && std::find(outputs.begin(), outputs.end(), source_) == outputs.end()) outputs.push_back(source_);
  return outputs;
}

void SpikeTrains::add(const chain::Block& b) {
  if (!on_ || b.output != source_) return;
  probability_.resize(static_cast<std::size_t>(b.nSamples) * static_cast<std::size_t>(b.nChannels));
  for (std::size_t k = 0; k < probability_.size(); ++k) probability_[k] = gain_ * b.data[k];
  const std::size_t before = spikes_.size();
  spikes::process(params_, state_, probability_.data(), b.nSamples, spikes_);
  // New spikes land behind the earlier ones, possibly out of time order. A block that adds none
  // leaves the flag alone and spares the next spikes() call a sort.
  if (spikes_.size() > before) sorted_ = false;
}

const std::vector<spikes::Spike>& SpikeTrains::spikes() {
  if (!sorted_) spikes::sortSpikes(spikes_);
  sorted_ = true;
  return spikes_;
}

}  // namespace corti::job
