// Logarithmic adaptive hair-cell stage: a gain that adapts to the natural-log level of the
// input, with two adaptation states per channel.
#pragma once

namespace corti::logadapt {

// Smoothing weights at one sampling rate: each state moves toward the limited ratio by its
// rise weight when the ratio is above it, by its fall weight otherwise.
struct Params {
  double rise1, fall1, rise2, fall2;
};
Params params(double fs);

// The two adaptation states of a bank of channels in natural-log units: channel j's are u[j]
// and v[j].
struct State {
  double* u;
  double* v;
  int nChannels;
};

// Both states of every channel to 0.
void reset(const Params& p, const State& s);

// Continues every channel over nSamples samples. in, level and ratio: nSamples-by-nChannels,
// column-major; level is the mapped level (output 1), ratio the limited ratio (output 2);
// every element of both is written. Returns at once when there is no element.
void process(const Params& p, const State& s, const double* in, double* level, double* ratio, int nSamples);

// process in the fast mathematics mode (simd/fastmath.h): log, exp and pow(10, .) as
// vector functions, a few ulps from process's values (see the README's figures). In the
// library only, never in the plug-in.
void processFast(const Params& p, const State& s, const double* in, double* level, double* ratio,
                 int nSamples);

// The whole signal from reset, the states in scratch arrays (NFArray). No element: returns
// at once, taking no scratch.
void trans(const double* in, double fs, int nSamples, int nChannels, double* level, double* ratio);

}  // namespace corti::logadapt
