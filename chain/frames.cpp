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
      mutex_(std::make_unique<std::shared_mutex>()) {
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
void FrameReducer::sum(Open& open, std::size_t width, const double* block, std::size_t b0, std::size_t b1,
                       const Done& done) const {
  const std::size_t rows = b1 - b0;
  // Open every frame that starts in this block, in the memory of one closed before.
  while (open.first + open.sums.size() < frames_ && (open.first + open.sums.size()) * hop_ < b1) {
    if (open.spare.empty()) {
      open.sums.emplace_back(width, 0.0);
    } else {
      open.sums.push_back(std::move(open.spare.back()));
      open.spare.pop_back();
      open.sums.back().assign(width, 0.0);
    }
  }
  for (std::size_t f = 0; f < open.sums.size(); ++f) {
    const std::size_t k = open.first + f;
    const std::size_t start = std::max(k * hop_, b0), end = std::min({k * hop_ + length_, nSamples_, b1});
    if (start >= end) continue;
    std::vector<double>& sums = open.sums[f];
    // Each channel's sum in the order of its samples; eight channels' sums at a time, so
    // that eight chains of additions overlap (one alone waits for each addition).
    std::size_t c = 0;
    for (; c + kSideBySide <= width; c += kSideBySide)
      (rms_ ? addEight<true> : addEight<false>)(block + c * rows - b0, rows, start, end, &sums[c]);
    for (; c < width; ++c) (rms_ ? addOne<true> : addOne<false>)(block + c * rows - b0, start, end, &sums[c]);
  }
  // Close the frames that are complete: those ending by here.
  while (!open.sums.empty() && std::min(nSamples_, open.first * hop_ + length_) <= b1) {
    done(open.first, open.sums.front());
    open.spare.push_back(std::move(open.sums.front()));
    open.sums.pop_front();
    ++open.first;
  }
}

void FrameReducer::add(const double* block, std::size_t rows, const Emit& emit) {
  if (rows > nSamples_ - next_) throw std::invalid_argument("more samples than the sound holds");
  const std::size_t from = open_.first;
  rows_.clear();
  sum(open_, cols_, block, next_, next_ + rows, [&](std::size_t k, const std::vector<double>& sums) {
    for (std::size_t c = 0; c < cols_; ++c) rows_.push_back(value(sums[c], k));
  });
  next_ += rows;
  const std::size_t done = open_.first - from;
  if (done == 0) return;
  // Frame by frame to column by column.
  std::vector<double> byColumn(done * cols_);
  for (std::size_t f = 0; f < done; ++f)
    for (std::size_t c = 0; c < cols_; ++c) byColumn[c * done + f] = rows_[f * cols_ + c];
  rows_.swap(byColumn);
  emit(rows_.data(), done);
}

FrameReducer::Part& FrameReducer::partOf(std::size_t col, std::size_t count) {
  const auto find = [&] {
    return std::partition_point(parts_.begin(), parts_.end(),
                                [&](const std::unique_ptr<Part>& p) { return p->col + p->count <= col; });
  };
  {
    // Found by the threads side by side; made by one alone, the first time.
    const std::shared_lock<std::shared_mutex> hold(*mutex_);
    const auto at = find();
    if (at != parts_.end() && (*at)->col == col && (*at)->count == count) return **at;
  }
  const std::lock_guard<std::shared_mutex> hold(*mutex_);
  const auto at = find();
  if (at != parts_.end() && (*at)->col == col && (*at)->count == count) return **at;
  if (at != parts_.end() && (*at)->col < col + count)
    throw std::invalid_argument("frames: columns " + std::to_string(col) + " to " +
                                std::to_string(col + count - 1) + " given with other columns than before");
  auto part = std::make_unique<Part>();
  part->col = col;
  part->count = count;
  return **parts_.insert(at, std::move(part));
}

void FrameReducer::addChannels(const double* block, std::size_t first, std::size_t rows, std::size_t col,
                               std::size_t count) {
  if (first > nSamples_ || rows > nSamples_ - first)
    throw std::invalid_argument("more samples than the sound holds");
  if (col > cols_ || count > cols_ - col)
    throw std::invalid_argument("frames: column " + std::to_string(col + count) + " of " +
                                std::to_string(cols_));
  if (rows == 0 || count == 0) return;
  Part& part = partOf(col, count);
  // Only one thread at a time gives a part's columns: its open frames are its own; the
  // values of those it closes go to advance() under the part's lock alone.
  std::vector<double>& values = part.values;
  values.clear();
  sum(part.open, count, block, first, first + rows, [&](std::size_t k, const std::vector<double>& sums) {
    for (std::size_t c = 0; c < count; ++c) values.push_back(value(sums[c], k));
  });
  if (values.empty()) return;
  const std::lock_guard<std::mutex> hold(part.mutex);
  part.closed.insert(part.closed.end(), values.begin(), values.end());
}

void FrameReducer::advance(std::size_t rows, const Emit& emit) {
  if (rows > nSamples_ - next_) throw std::invalid_argument("more samples than the sound holds");
  next_ += rows;
  const std::size_t firstOpen = open_.first;
  std::size_t done = 0;
  while (firstOpen + done < frames_ && std::min(nSamples_, (firstOpen + done) * hop_ + length_) <= next_)
    ++done;
  if (done == 0) return;
  // Columns none gave are 0.
  rows_.assign(done * cols_, 0.0);
  {
    const std::shared_lock<std::shared_mutex> hold(*mutex_);
    for (const std::unique_ptr<Part>& part : parts_) {
      const std::lock_guard<std::mutex> closing(part->mutex);
      const std::size_t have = std::min(done, part->closed.size() / part->count);
      for (std::size_t f = 0; f < have; ++f)
        for (std::size_t c = 0; c < part->count; ++c)
          rows_[(part->col + c) * done + f] = part->closed[f * part->count + c];
      part->closed.erase(part->closed.begin(),
                         part->closed.begin() + static_cast<std::ptrdiff_t>(have * part->count));
    }
  }
  open_.first += done;
  emit(rows_.data(), done);
}

}  // namespace corti::chain
