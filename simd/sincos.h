// sin and cos in vector lanes with the C library's bits: what the per-target code
// (simd/sincos-inl.h) shares outside its targets.
#pragma once

#include <cmath>
#include <cstddef>

namespace corti::sincos {

// The table the library's algorithm reduces its arguments with: for i = 0 .. kTable - 1,
// sin(i / 128) and cos(i / 128) each as the nearest double and the double nearest the rest
// (hi + lo to some 106 bits), but for 18 low parts the library holds a few units off, which
// are the library's. Made on first use, in exact fixed-point arithmetic.
inline constexpr std::size_t kTable = 128;
struct Table {
  double sinHi[kTable], sinLo[kTable], cosHi[kTable], cosLo[kTable];
};
const Table& table();

// The library's sin and cos of x, taken together as the chain's scalar forms take them: an
// optimising compiler makes them one call of the library's sincos (where it has one), whose
// values the vector forms give. x by value, so that no store of a result can change it.
inline void library(double x, double& sinX, double& cosX) {
  sinX = std::sin(x);
  cosX = std::cos(x);
}

// How sin and cos are computed on the target the kernels run on now: the C library's calls
// on each element, or the library's algorithm in vector lanes with the library's rounding,
// each operation rounded (separate) or its multiply-adds rounded once (fused): the first of
// fused and separate whose values match std::sin's and std::cos's on a probe of every branch.
enum class Form { library = 0, separate = 1, fused = 2 };
Form form();

// sinOut[k] = sin(in[k]) and cosOut[k] = cos(in[k]) for k < n in the given form; false,
// having done nothing, where the target cannot run it (fused without FMA).
bool sincosWith(Form form, const double* in, double* sinOut, double* cosOut, std::size_t n);

}  // namespace corti::sincos
