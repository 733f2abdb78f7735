// chirpcascade inside corti: the public API (<corti/chirpcascade.h>) and the step the
// tests check on its own.
#pragma once

#include <corti/chirpcascade.h>

#include <cstddef>

namespace corti::chirpcascade {

// Fills the tables for chirp parameter c, as process does before each sample. Section k
// gets the gain A[k] / B[k].
void fillTables(double c, const Coefficients& pc, const Tables& t);

// processChannels and processChannelsFast with W channels side by side (1, 2, 4 or 8), for
// the benchmarks that pick kInterleave and kInterleaveFast.
inline constexpr int kInterleave = 8;
inline constexpr int kInterleaveFast = 8;
template <int W>
void processInterleaved(const Coefficients* p, State* s, const double* x, double* y, double* L,
                        std::size_t stride, int channels, int n);
template <int W>
void processInterleavedFast(const Coefficients* p, State* s, const double* x, double* y, double* L,
                            std::size_t stride, int channels, int n);

}  // namespace corti::chirpcascade
