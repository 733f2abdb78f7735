/*
** corti/haircell.h: the Meddis hair cell with its fixed constants (corti/meddis.h runs it
** block by block): the cleft contents of every channel of a signal matrix.
*/
#pragma once

#include <corti/meddis.h>

namespace corti::haircell {

/* The resting cleft contents and free pool of the fixed constants, as stored constants. */
inline constexpr double c0 = 0x1.5391c31837c7cp-10;  // 0.0012953543974203721
inline constexpr double q0 = 0x1.6f5858500f102p-2;   // 0.35873544682159786

/* The cleft's loss rate l and reuptake rate r, per second: the step of a sample is accurate
** while (l + r) / fs <= 1. */
inline constexpr double lossRate = 2500;
inline constexpr double reuptakeRate = 6580;

/* The fixed constants' coefficients at sampling rate fs (Hz), their resting cell c0, q0. */
meddis::Coefficients coefficients(double fs);

/* in and out: nSamples-by-nChannels, column-major, the caller's; every channel starts at
** rest. The state in scratch arrays (corti/scratch.h). No element: returns at once.
** Nothing is checked, here or in the plug-in: fs is taken as given, and a zero or
** non-finite one gives non-finite rates and outputs. */
void trans(const double* in, double fs, int nSamples, int nChannels, double* out);

}  // namespace corti::haircell
