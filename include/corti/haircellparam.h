/*
** corti/haircellparam.h: the Meddis hair cell with caller-given physiological constants:
** the cleft contents of every channel of a signal matrix, each channel starting at the
** resting state the constants give (corti/meddis.h runs it block by block).
*/
#pragma once

#include <corti/meddis.h>

namespace corti::haircellparam {

/* The constants of the fixed-constant hair cell, taken when the caller gives none. */
inline constexpr meddis::Physiology defaults{5, 300, 2000, 5.05, 2500, 6580, 66.31};

/* The coefficients of p at sampling rate fs (Hz): its rates times 1 / fs, and the resting
** cell p gives (meddis::restingState). */
meddis::Coefficients coefficients(double fs, const meddis::Physiology& p);

/* in and out: nSamples-by-nChannels, column-major, the caller's. A, B, g, y, l, r, x as in
** meddis::Physiology. The state in scratch arrays (corti/scratch.h). No element: returns
** at once. Nothing is checked, here or in the plug-in: fs and the constants are taken as
** given, and those whose rates or resting state are not finite (a zero fs, g, A + B or x
** among them) give non-finite outputs. */
void trans(const double* in, double fs, int nSamples, int nChannels, double* out, double A, double B,
           double g, double y, double l, double r, double x);

}  // namespace corti::haircellparam
