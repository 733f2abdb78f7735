// exp in vector lanes with the C library's bits: what its per-target form (simd/exp-inl.h)
// shares outside the targets, and the calls that run a given form on the best target, for
// the tests and the benchmarks. simd/exp.cpp defines them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corti::vexp {

// The table of 2^(j/N), j = 0 .. N - 1, N = 2^kTableBits, as the library's exp reads it:
// each entry the double nearest 2^(j/N), less j << (52 - kTableBits) in its bits (the
// exponent that k adds back), and its relative tail, (2^(j/N) - that double) / that double
// rounded. Computed on first use (buildTable), then read where the lanes' exp is inlined.
inline constexpr int kTableBits = 7;
inline constexpr std::size_t kTableSize = std::size_t{1} << kTableBits;
struct Table {
  double tail[kTableSize];
  std::uint64_t scale[kTableSize];
};
Table buildTable();
inline const Table& table() {
  static const Table t = buildTable();
  return t;
}

// How exp is computed in lanes on a target: the C library's exp on each element, or the
// library's algorithm in vector lanes with the library's rounding, each operation rounded
// (separate) or its multiply-adds rounded once (fused): the first of fused and separate whose
// values match std::exp's on a probe of every branch, found on first use per target.
enum class Form { library = 0, separate = 1, fused = 2 };

// The form the best target the machine runs picks.
Form form();

// out[k] = exp(in[k]) for k < n in the given form on the best target; false, having done
// nothing, where the target cannot run it (fused without FMA).
bool expWith(Form form, const double* in, double* out, std::size_t n);

}  // namespace corti::vexp
