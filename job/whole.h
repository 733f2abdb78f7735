// A whole sound held in memory through the chain, as Python's corti.chain and Octave's
// corti_chain run one: its samples checked as corti chain checks a file's (job/settings.h),
// its RMS measured for the calibration, resampled to the model rate as it streams when that
// is not its own (rates()), and every saved output written whole into the front end's own
// arrays, or reduced to frames as it streams.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "job/settings.h"
#include "job/spiketrains.h"

namespace corti::job {

class WholeSound {
 public:
  // Checks the samples and the settings against them (Refusal when they cannot run) and
  // makes the engine; a sound whose NaN or infinite samples are taken as 0 is copied.
  // Without threads, blocks of channels run on one thread per core. `samples` must
  // outlive the run.
  WholeSound(const double* samples, std::size_t n, double fs, const Options& options);
  ~WholeSound();

  const Options& options() const { return options_; }  // as run: the default high for fs
  const Level& level() const { return level_; }
  const Rows& rows() const { return rows_; }
  // The resampling by default, the samples taken as 0, and after run() a stage's NaN or
  // infinite values kept.
  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::vector<chain::Output>& saved() const { return saved_; }
  const chain::Design& design() const;
  std::vector<chain::Stage> stages() const;
  std::size_t columns(chain::Output output) const;
  const Rates& rates() const { return rates_; }
  double fs() const { return rates_.model; }        // the model rate, of the outputs
  std::size_t nSamples() const { return nModel_; }  // at the model rate
  // With spikes, after run(): the spike trains.
  SpikeTrains& spikeTrains() { return *trains_; }

  // Runs it: each saved output into `into` (rows().count-by-columns(output), column-major).
  // Throws Refusal "corti:diverged" when a stage makes a NaN or infinite value, unless
  // keep_non_finite is given (checkStages). With `between`, the sound goes in in pieces
  // (the same bits as whole), and `between` is told before each and at the end the sound's
  // samples done so far and in all (to show progress, or throw to stop).
  void run(const std::map<chain::Output, double*>& into,
           const std::function<void(std::size_t done, std::size_t total)>& between = nullptr);

 private:
  const double* samples_;
  std::vector<double> zeroed_;
  std::size_t n_, nModel_ = 0;
  Rates rates_;
  Options options_;
  Level level_;
  Rows rows_;
  std::vector<std::string> warnings_;
  std::vector<chain::Output> saved_;
  std::unique_ptr<SpikeTrains> trains_;
  std::unique_ptr<chain::Engine> engine_;
};

}  // namespace corti::job
