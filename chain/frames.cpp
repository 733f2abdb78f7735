#include "chain/frames.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corti::chain {

std::size_t frameCount(std::size_t nSamples, std::size_t length, std::size_t hop) {
  if (nSamples <= length) return 1;
  return (nSamples - length + hop - 1) / hop + 1;
}

FrameReducer::FrameReducer(std::size_t nSamples, std::size_t cols, std::size_t length, std::size_t hop,
                           bool rms)
    : nSamples_(nSamples),
      cols_(cols),
      length_(length),
      hop_(hop),
      frames_(frameCount(nSamples, length, hop)),
      rms_(rms) {
  if (length == 0 || hop == 0) throw std::invalid_argument("frames of no samples, or a hop of none");
}

void FrameReducer::add(const double* block, std::size_t rows, const Emit& emit) {
  if (rows > nSamples_ - next_) throw std::invalid_argument("more samples than the sound holds");
  const std::size_t b0 = next_, b1 = next_ + rows;
  // Open every frame that starts in this block.
  while (firstOpen_ + open_.size() < frames_ && (firstOpen_ + open_.size()) * hop_ < b1)
    open_.emplace_back(cols_, 0.0);
  for (std::size_t f = 0; f < open_.size(); ++f) {
    const std::size_t k = firstOpen_ + f;
    const std::size_t start = std::max(k * hop_, b0), end = std::min({k * hop_ + length_, nSamples_, b1});
    if (start >= end) continue;
    std::vector<double>& sums = open_[f];
    for (std::size_t c = 0; c < cols_; ++c) {
      const double* column = block + c * rows - b0;
      double sum = sums[c];
      if (rms_)
        for (std::size_t i = start; i < end; ++i) sum += column[i] * column[i];
      else
        for (std::size_t i = start; i < end; ++i) sum += column[i];
      sums[c] = sum;
    }
  }
  next_ = b1;
  // Emit the frames that are complete: those ending by here.
  std::size_t done = 0;
  while (done < open_.size() && std::min(nSamples_, (firstOpen_ + done) * hop_ + length_) <= next_) ++done;
  if (done == 0) return;
  rows_.assign(done * cols_, 0.0);
  for (std::size_t f = 0; f < done; ++f) {
    const std::size_t k = firstOpen_ + f;
    const double count = static_cast<double>(std::min(nSamples_, k * hop_ + length_) - k * hop_);
    for (std::size_t c = 0; c < cols_; ++c) {
      const double mean = open_[f][c] / count;
      rows_[c * done + f] = rms_ ? std::sqrt(mean) : mean;
    }
  }
  open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(done));
  firstOpen_ += done;
  emit(rows_.data(), done);
}

}  // namespace corti::chain
