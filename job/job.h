// One sound through the model chain into one MAT-file: what corti chain and corti batch
// share, and what the Python package's batch runs for each sound.
//
// The sound is read twice, block by block: once for its length, level and samples that
// are not finite, once through the streaming engine, every saved output written as it is
// made (or reduced to frames as it is made), so memory does not grow with its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/engine.h"
#include "chain/frames.h"
#include "chain/spikes.h"
#include "job/settings.h"

namespace corti::matfile {
class StreamWriter;
}

namespace corti::job {

// What corti says when memory runs out as a sound runs through the chain into its outputs
// (most of it is the buffers of the outputs being written), with the options that shrink
// them; a constant, as there may be no memory left to make a string.
inline constexpr const char* kOutOfMemory =
    "out of memory while running the chain and writing its outputs: fewer outputs (--save), "
    "frames in place of every sample (--frames) or single precision (--float32) need less";

// The sound as the second pass is about to run it.
struct Prepared {
  double fs;             // the model rate, of the outputs
  std::size_t nSamples;  // at the model rate
  const chain::Design& design;
  chain::Stage last;
  double fsSound;  // the sound's own rate, which the progress of Hooks::between counts at
};

// What a run did, for a summary line and a manifest.
struct Summary {
  std::string name;
  int fileChannels = 1;
  double fs = 0;             // the model rate, of the outputs
  double fsSound = 0;        // the sound's own rate: fs unless it was resampled
  std::size_t nSamples = 0;  // at the model rate
  double duration = 0;       // seconds: nSamples / fs
  chain::Settings settings;  // as run (the default highest centre frequency for the rates)
  bool silent = false;
  bool fullScale = false;   // calibrated by full scale, not by the sound's own RMS
  double level = 0;         // the RMS level of the sound as the chain took it, dB SPL
  double gain = 1;          // the factor on every sample
  std::string calibration;  // "rms 60 dB SPL" or "full-scale 100 dB SPL"
  std::vector<std::string> warnings;
  std::vector<chain::Output> saved, notFinite;
  std::size_t frames = 0;  // rows of each saved stage with frames, 0 without
  double seconds = 0;      // the time the run took
  // With spikes: every fibre's spikes in time order, the fibres per channel and their type
  // (the hair cell's fibre setting, "fixed" for its fixed constants).
  std::vector<spikes::Spike> spikes;
  int fibres = 0;
  std::string fibreClass;
};

// The spikes into `mat`: spike_times (s), spike_channel and spike_fibre (from 1), each a
// column in time order, spike_fibres (per channel) and spike_class (their fibre type).
void writeSpikes(matfile::StreamWriter& mat, const Summary& summary, double fs);

// The calibration and level in words: "scaled to 60 dB SPL RMS", "at 40.2 dB SPL RMS
// (full scale 100 dB SPL)", "silent (every sample is 0), so not scaled".
std::string levelText(const Summary& summary);
// corti's version, as the build gives it.
const char* version();

// The bytes, about, of the MAT-file of a sound of nSamples samples at fs through
// nChannels channels: each saved output's rows (samples, or frames with --frames) by its
// columns (nChannels, 1 for x) by 8 bytes (4 with --float32), counted so with --compress
// too (how far it deflates is not known before), and what a reader needs besides.
std::uint64_t outputBytes(const Options& o, std::size_t nSamples, double fs, std::size_t nChannels);

// Outputs larger than this are said to be large before they are written.
inline constexpr std::uint64_t kLargeOutputs = 1000000000;

// `bytes` of outputs against the free space of `folder`: throws std::runtime_error, with
// both figures and the options that make the outputs smaller, when they do not fit, and
// gives a warning in those words when they fit but are larger than kLargeOutputs, ""
// otherwise. A folder whose free space cannot be known is not checked.
std::string checkSpace(std::uint64_t bytes, const std::string& folder, const Options& o);

// What `extra` gives: a sink that sees every block of the outputs in `extraOutputs`, and
// one that sees them a few channels at a time on the chain's threads as they are made
// (chain::Engine::process's `channels`); either may be empty.
struct Extra {
  chain::Sink blocks;
  chain::Sink channels;
};

// Hooks of a run. `extra` is called after the first pass and gives the sinks of the
// outputs in `extraOutputs` (the command's picture); `between` is called
// before each block with the sound's samples done so far (to show progress, or throw to
// stop).
// `folder` is the folder the MAT-file goes to, for the free-space check (default: that of
// the writer's file); `warn` says a warning at once, before the outputs are written
// (default: the warning goes with the summary's).
struct Hooks {
  std::vector<chain::Output> extraOutputs;
  std::function<Extra(const Prepared&)> extra;
  std::function<void(std::size_t done, std::size_t total)> between;
  std::string folder;
  std::function<void(const std::string&)> warn;
};

// Runs `sound` (a file libsndfile reads, or "" for the built-in stimulus) through the
// chain, resampled to the model rate when it is not the sound's own (rates()); with
// `mat`, writes into it what a reader needs (the model rate fs and the sound's fs_sound,
// the centre frequencies,
// the time of the first row, each stage's units, the calibration, the settings, corti's
// version) and every saved output, once the first pass has found that they fit in the
// free space of their folder (checkSpace). The writer is not committed. Throws
// std::runtime_error, naming the sound, when it cannot be read or used.
Summary run(const std::string& sound, const Options& options, matfile::StreamWriter* mat,
            const Hooks& hooks = {});

}  // namespace corti::job
