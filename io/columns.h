// The neurogram's column sums in the vector form of every target (columns.cpp), for
// ColumnReducer: eight channels side by side, each column's sum of each channel one chain
// of IEEE products and additions, its samples in order, as the scalar form makes them.
#pragma once

#include <cstddef>

namespace corti::io::columns {

// The channels summed side by side.
inline constexpr std::size_t kSide = 8;

// One column's samples in a block: rows from .. to - 1, each with its weight w[r - from].
struct Span {
  std::size_t from, to;
  const double* w;
};

// sums[j * kSide + k] += w * e[r * kSide + k] for each span j, each of its rows r in
// order and each of the kSide channels k.
void add(const double* e, double* sums, const Span* spans, std::size_t nSpans);

// The triangle's weights of samples s0 .. s0 + n - 1 in a column centred at `centre`, half
// `half` samples wide: w[i] = 1 - |s0 + i - centre| / half, each as IEEE arithmetic makes it.
void weights(std::size_t s0, std::size_t n, double centre, double half, double* w);

}  // namespace corti::io::columns
