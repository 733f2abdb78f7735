// Logarithmic adaptive hair-cell stage: a gain that adapts to the natural-log level of the
// input, with two adaptation states per channel.
#pragma once

namespace corti::logadapt {

// in, level and ratio: nSamples-by-nChannels, column-major. level is the mapped level
// (output 1), ratio the limited ratio (output 2); every element of both is written.
void trans(const double* in, double fs, int nSamples, int nChannels, double* level,
           double* ratio);

}  // namespace corti::logadapt
