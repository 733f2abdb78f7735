// Refractory dead time of 1 ms applied to per-sample firing probabilities: each output is the
// input scaled by one minus the sum of the channel's outputs over the preceding dead time.
#pragma once

#include <cmath>

namespace corti::deadtime {

// The dead time at sampling rate fs in samples, before truncation toward zero; the sign of
// fs is ignored. NaN for a NaN fs.
inline double deadTime(double fs) { return std::fabs(fs) * 0.001; }

// in and out: nSamples-by-nChannels, column-major. out must be all zero on entry: it is also
// the history the running sums take old outputs back from, and its first deadSamples samples
// of every channel are left as they are. A dead time not shorter than the signal (an
// infinite or NaN one included) leaves out all zero.
void trans(const double* in, double fs, int nSamples, int nChannels, double* out);

}  // namespace corti::deadtime
