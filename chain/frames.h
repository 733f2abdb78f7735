// Per-channel means over frames of a stage's output, computed as the blocks stream out of
// the engine: the neurogram of a given time resolution, in memory of the open frames only.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace corti::chain {

// The frames of a sound of nSamples: frame k covers samples [k hop, k hop + length),
// cut at the sound's end; there are enough to cover every sample, at least one.
std::size_t frameCount(std::size_t nSamples, std::size_t length, std::size_t hop);

// Per-channel means (or RMS, for the signed waveforms) over frames, computed as the
// samples arrive. Each frame's sums take its samples in order, so any cut into blocks
// gives the same bits; it holds the sums of the frames still open.
class FrameReducer {
 public:
  using Emit = std::function<void(const double* rows, std::size_t nRows)>;  // nRows-by-cols
  FrameReducer(std::size_t nSamples, std::size_t cols, std::size_t length, std::size_t hop, bool rms);
  // The next `rows` samples: rows-by-cols, column-major. Frames completed by them go to
  // `emit`, in order.
  void add(const double* block, std::size_t rows, const Emit& emit);
  std::size_t frames() const { return frames_; }

 private:
  std::size_t nSamples_, cols_, length_, hop_, frames_;
  bool rms_;
  std::size_t next_ = 0;                   // the next sample to arrive
  std::size_t firstOpen_ = 0;              // the first frame not yet emitted
  std::vector<std::vector<double>> open_;  // sums of frames firstOpen_, firstOpen_ + 1, ...
  std::vector<double> rows_;
};

}  // namespace corti::chain
