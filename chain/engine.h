// The chain's streaming engine: declared with the rest of the chain's public API in
// <corti/chain.h>.
#pragma once

#include <corti/chain.h>

#include <cstddef>

namespace corti::chain {

// The engine's look for NaN and infinite values (engine.cpp): whether any of n values is
// one; and the copy that scales a stage's output for the next stage, to[k] = factor *
// from[k] (the one IEEE product of each), saying whether any from[k] is one.
bool anyNonFinite(const double* v, std::size_t n);
bool scaleLooking(double* to, const double* from, std::size_t n, double factor);
// The lanes of a vector of doubles on the target the kernels run on: the channels of one
// of their groups.
int vectorLanes();

}  // namespace corti::chain
