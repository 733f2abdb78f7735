// The envelope stages of the adaptation-loop model, chain-only (no plug-in runs them):
// half-wave rectification, a first-order low-pass and a lower limit, each over a block of
// nSamples-by-nChannels samples (column-major; in may be out). Each value is computed
// once, in plain double arithmetic (no contraction into multiply-adds), and the low-pass
// carries its per-channel state from one block to the next, so that pieces of a signal
// in turn give the bits of the whole.
#pragma once

namespace corti::halfwave {

// max(x, 0) for every sample; -0 and NaN are kept as they come.
void process(const double* in, double* out, int nSamples, int nChannels);

}  // namespace corti::halfwave

namespace corti::lowpass {

// y[n] = oneMinusA x[n] + a y[n - 1], a = exp(-2 pi corner / fs): the one-pole low-pass
// whose impulse response samples exp(-2 pi corner t), unit gain at 0 Hz.
struct Coefficients {
  double a;
  double oneMinusA;
};
// The corner frequency in Hz at sampling rate fs in Hz.
Coefficients coefficients(double corner, double fs);

// The last output of each channel, nChannels values: channel j's at y[j].
struct State {
  double* y;
  int nChannels;
};

// Every channel to rest (0).
void reset(const Coefficients& p, const State& s);

// Continues every channel over nSamples samples.
void process(const Coefficients& p, const State& s, const double* in, double* out, int nSamples);

}  // namespace corti::lowpass

namespace corti::lowerlimit {

// The lower limit: every sample below it is raised to it.
struct Coefficients {
  double limit;
};

// max(x, limit) for every sample; NaN is kept.
void process(const Coefficients& p, const double* in, double* out, int nSamples, int nChannels);

}  // namespace corti::lowerlimit
