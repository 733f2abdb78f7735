#include "chain/frames.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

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
      rms_(rms),
      mutex_(std::make_unique<std::mutex>()) {
  if (length == 0 || hop == 0) throw std::invalid_argument("frames of no samples, or a hop of none");
}

double FrameReducer::value(double sum, std::size_t k) const {
  const double count = static_cast<double>(std::min(nSamples_, k * hop_ + length_) - k * hop_);
  const double mean = sum / count;
  return rms_ ? std::sqrt(mean) : mean;
}

namespace {

constexpr std::size_t kSideBySide = 8;

template <bool kSquares>
double term(double v) {
  if constexpr (kSquares) return v * v;
  return v;
}

// sums[j] plus the samples start .. end - 1 of column j (of `rows`, from `columns`), or
// their squares, for j < 8; each sum added to in the order of the samples, the eight in
// registers of their own.
template <bool kSquares>
void addEight(const double* columns, std::size_t rows, std::size_t start, std::size_t end, double* sums) {
  const double *c0 = columns, *c1 = c0 + rows, *c2 = c1 + rows, *c3 = c2 + rows, *c4 = c3 + rows,
               *c5 = c4 + rows, *c6 = c5 + rows, *c7 = c6 + rows;
  double s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3], s4 = sums[4], s5 = sums[5], s6 = sums[6],
         s7 = sums[7];
  for (std::size_t i = start; i < end; ++i) {
    s0 += term<kSquares>(c0[i]);
    s1 += term<kSquares>(c1[i]);
    s2 += term<kSquares>(c2[i]);
    s3 += term<kSquares>(c3[i]);
    s4 += term<kSquares>(c4[i]);
    s5 += term<kSquares>(c5[i]);
    s6 += term<kSquares>(c6[i]);
    s7 += term<kSquares>(c7[i]);
  }
  sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3, sums[4] = s4, sums[5] = s5, sums[6] = s6,
  sums[7] = s7;
}

template <bool kSquares>
void addOne(const double* column, std::size_t start, std::size_t end, double* sum) {
  double s = *sum;
  for (std::size_t i = start; i < end; ++i) s += term<kSquares>(column[i]);
  *sum = s;
}

}  // namespace

template <typename Done>
void FrameReducer::sum(std::size_t& firstOpen, std::deque<std::vector<double>>& open, std::size_t width,
                       const double* block, std::size_t b0, std::size_t b1, const Done& done) const {
  const std::size_t rows = b1 - b0;
  // Open every frame that starts in this block.
  while (firstOpen + open.size() < frames_ && (firstOpen + open.size()) * hop_ < b1)
    open.emplace_back(width, 0.0);
  for (std::size_t f = 0; f < open.size(); ++f) {
    const std::size_t k = firstOpen + f;
    const std::size_t start = std::max(k * hop_, b0), end = std::min({k * hop_ + length_, nSamples_, b1});
    if (start >= end) continue;
    std::vector<double>& sums = open[f];
    // Each channel's sum in the order of its samples; eight channels' sums at a time, so
    // that eight chains of additions overlap (one alone waits for each addition).
    std::size_t c = 0;
    for (; c + kSideBySide <= width; c += kSideBySide)
      (rms_ ? addEight<true> : addEight<false>)(block + c * rows - b0, rows, start, end, &sums[c]);
    for (; c < width; ++c) (rms_ ? addOne<true> : addOne<false>)(block + c * rows - b0, start, end, &sums[c]);
  }
  // Close the frames that are complete: those ending by here.
  std::size_t closed = 0;
  while (closed < open.size() && std::min(nSamples_, (firstOpen + closed) * hop_ + length_) <= b1) {
    done(firstOpen + closed, open[closed]);
    ++closed;
  }
  open.erase(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(closed));
  firstOpen += closed;
}

void FrameReducer::add(const double* block, std::size_t rows, const Emit& emit) {
  if (rows > nSamples_ - next_) throw std::invalid_argument("more samples than the sound holds");
  std::vector<std::vector<double>> ready;
  const std::size_t from = firstOpen_;
  sum(firstOpen_, open_, cols_, block, next_, next_ + rows,
      [&](std::size_t, const std::vector<double>& sums) { ready.push_back(sums); });
  next_ += rows;
  if (ready.empty()) return;
  const std::size_t done = ready.size();
  rows_.assign(done * cols_, 0.0);
  for (std::size_t f = 0; f < done; ++f)
    for (std::size_t c = 0; c < cols_; ++c) rows_[c * done + f] = value(ready[f][c], from + f);
  emit(rows_.data(), done);
}

FrameReducer::Part& FrameReducer::partOf(std::size_t col, std::size_t count) {
  const auto at = std::partition_point(
      parts_.begin(), parts_.end(), [&](const std::unique_ptr<Part>& p) { return p->col + p->count <= col; });
  if (at != parts_.end() && (*at)->col == col && (*at)->count == count) return **at;
  if (at != parts_.end() && (*at)->col < col + count)
    throw std::invalid_argument("frames: columns " + std::to_string(col) + " to " +
                                std::to_string(col + count - 1) + " given with other columns than before");
  return **parts_.insert(at, std::make_unique<Part>(Part{col, count, 0, {}}));
}

void FrameReducer::addChannels(const double* block, std::size_t first, std::size_t rows, std::size_t col,
                               std::size_t count) {
  if (first > nSamples_ || rows > nSamples_ - first)
    throw std::invalid_argument("more samples than the sound holds");
  if (col > cols_ || count > cols_ - col)
    throw std::invalid_argument("frames: column " + std::to_string(col + count) + " of " +
                                std::to_string(cols_));
  if (rows == 0 || count == 0) return;
  Part* part;
  {
    const std::lock_guard<std::mutex> hold(*mutex_);
    part = &partOf(col, count);
  }
  sum(part->firstOpen, part->open, count, block, first, first + rows,
      [&](std::size_t k, const std::vector<double>& sums) {
        const std::lock_guard<std::mutex> hold(*mutex_);
        std::vector<double>& row = complete_[k];
        if (row.empty()) row.assign(cols_, 0.0);
        for (std::size_t c = 0; c < count; ++c) row[col + c] = value(sums[c], k);
      });
}

void FrameReducer::advance(std::size_t rows, const Emit& emit) {
  if (rows > nSamples_ - next_) throw std::invalid_argument("more samples than the sound holds");
  next_ += rows;
  std::size_t done = 0;
  while (firstOpen_ + done < frames_ && std::min(nSamples_, (firstOpen_ + done) * hop_ + length_) <= next_)
    ++done;
  if (done == 0) return;
  rows_.assign(done * cols_, 0.0);
  {
    const std::lock_guard<std::mutex> hold(*mutex_);
    for (std::size_t f = 0; f < done; ++f) {
      const auto row = complete_.find(firstOpen_ + f);
      if (row == complete_.end()) continue;
      for (std::size_t c = 0; c < cols_; ++c) rows_[c * done + f] = row->second[c];
      complete_.erase(row);
    }
  }
  firstOpen_ += done;
  emit(rows_.data(), done);
}

}  // namespace corti::chain
