// The chain as a stream: a sound pushed through in blocks of any length, every stage's
// state carried from one block to the next, so that the outputs are the same bits however
// the sound is cut, and memory is the engine's block size times the channel count,
// whatever the sound's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "chain.h"

namespace corti::chain {

// One block of one output: nSamples rows (samples) by nChannels columns, column-major;
// valid until the sink returns.
struct Block {
  Output output;
  const double* data;
  int nSamples;
  int nChannels;
  std::int64_t first;  // the index of its first sample in the sound
};
using Sink = std::function<void(const Block& block)>;

// The default block: 4000 samples, not a power of two, so that the channels' columns of a
// block (the kernels step across them sample by sample) do not all fall into the same
// cache sets; at 4096 the whole chain runs three times slower.
inline constexpr int kDefaultBlock = 4000;

class Engine {
 public:
  // A chain at sampling rate fs that multiplies every sample it is given by `gain` (see
  // levelGain) and hands out the outputs in `save`, in the chain's order, for every block
  // of at most `blockSize` samples. Throws std::invalid_argument when the settings cannot
  // run (see problem()), an output in `save` is not made by them, or blockSize < 1.
  Engine(double fs, const Settings& settings, double gain, std::vector<Output> save,
         int blockSize = kDefaultBlock);
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  double fs() const;
  const Settings& settings() const;
  const Design& design() const;
  const std::vector<Stage>& stages() const;
  const std::vector<Output>& saved() const;
  int blockSize() const;
  // Samples processed since the start or the last reset.
  std::int64_t position() const;
  // The seconds of computing each stage has taken since the engine was made, in stages()'
  // order, summed over the threads.
  std::vector<double> stageSeconds() const;

  // The next n samples of the sound; calls `sink` once per saved output for each block, in
  // the order of the blocks and, within one, of the chain, always on the calling thread
  // and before process returns. On several threads the next block runs while a block is
  // handed out: memory is then two blocks' worth while one takes at most 64 MiB. An exception of the sink
  // stops the threads and is thrown here; the stages may then have run past the blocks handed out, so reset()
  // before the engine takes more sound.
  void process(const double* sound, std::size_t n, const Sink& sink);
  // Every stage back to rest, for a new sound.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole sound at once: every saved output as a full nSamples-by-nChannels matrix
// (column-major; one column for "x").
struct Result {
  Design design;
  std::size_t nSamples = 0;
  std::map<Output, std::vector<double>> outputs;
};
Result run(const std::vector<double>& sound, double fs, const Settings& settings, double gain,
           const std::vector<Output>& save, int blockSize = kDefaultBlock);

// Every output the settings make, in the chain's order, "x" first.
std::vector<Output> outputs(const Settings& settings);

}  // namespace corti::chain
