// The neurogram's column sums in the vector form of every target (columns.cpp), for
// ColumnReducer: eight channels side by side, each column's sum of each channel one chain
// of IEEE products and additions, its samples in order, as the scalar form makes them.
#pragma once

#include <cstddef>

namespace corti::io::columns {

// The channels summed side by side.
inline constexpr std::size_t kSide = 8;

// One column's samples in a block: rows from .. to - 1, each with its weight w[r - from].
// A block's spans follow one another: both their from and their to never fall.
struct Span {
  std::size_t from, to;
  const double* w;
};

// The sums of a block of `count` channels, rows-by-count and column-major, in groups of
// kSide: for each group g, each span j, each of its rows r in order and each channel k of
// the group, sums[g * groupStride + j * kSide + k] += w * e, e the sample (squared when
// `squares`); the lanes of a group's channels beyond count add silence.
void add(const double* block, std::size_t rows, std::size_t count, bool squares, double* sums,
         std::size_t groupStride, const Span* spans, std::size_t nSpans);

// The triangle's weights of samples s0 .. s0 + n - 1 in a column centred at `centre`, half
// `half` samples wide: w[i] = 1 - |s0 + i - centre| / half, each as IEEE arithmetic makes it.
void weights(std::size_t s0, std::size_t n, double centre, double half, double* w);

// Each span j's weights of the block's rows 0 .. rows - 1 added to sums[j], in order.
void weigh(const Span* spans, std::size_t nSpans, std::size_t rows, double* sums);

}  // namespace corti::io::columns
