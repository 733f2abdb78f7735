// The spike trains of a run (the setting spikes), fed block by block from the engine's
// output before the dead time: what corti chain, Python's corti.chain and Octave's
// corti_chain share (chain/spikes.h draws them).
#pragma once

#include <string>
#include <vector>

#include "chain/engine.h"
#include "chain/spikes.h"
#include "job/settings.h"

namespace corti::job {

class SpikeTrains {
 public:
  // For the options as run at the model rate fs through nChannels channels; does nothing
  // when they ask for no spikes.
  SpikeTrains(const Options& options, double fs, int nChannels);
  bool on() const { return on_; }
  // The output the firing probability comes from: the hair cell's, or its loops' after it.
  chain::Output source() const { return source_; }
  // `outputs` with the source among them, for the engine to hand it out whether it is
  // saved or not.
  std::vector<chain::Output> with(std::vector<chain::Output> outputs) const;
  // One block of the engine's; those of other outputs are passed by.
  void add(const chain::Block& block);
  // Every spike so far, in time order.
  const std::vector<spikes::Spike>& spikes();
  int fibres() const { return params_.nFibres; }
  // The fibres' type: the hair cell's fibre setting, "fixed" for its fixed constants.
  const std::string& fibreClass() const { return class_; }

 private:
  bool on_ = false;
  chain::Output source_ = chain::Output::haircell;
  double gain_ = 0;  // firing probability per unit of the source
  spikes::Params params_;
  spikes::State state_;
  std::vector<double> probability_;
  std::vector<spikes::Spike> spikes_;
  bool sorted_ = true;
  std::string class_;
};

}  // namespace corti::job
