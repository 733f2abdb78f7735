/*
** corti/logadapt.h: the logarithmic adaptive hair-cell stage: a gain that adapts to the
** natural-log level of the input, with two adaptation states per channel.
**
** Arrays are the caller's; a State points into them for as long as the caller uses it.
** Nothing is checked: fs is taken as given (the plug-in refuses none), and a zero or
** non-finite one gives non-finite weights.
*/
#pragma once

namespace corti::logadapt {

/* The smoothing weights at one sampling rate: each state moves toward the limited ratio by
** its rise weight when the ratio is above it, by its fall weight otherwise. */
struct Coefficients {
  double rise1, fall1, rise2, fall2;
};
/* The weights at sampling rate fs (Hz): state 1 rises in about 1 s and falls in about
** 10 ms, state 2 rises in about 100 ms and falls in about 133 ms. */
Coefficients coefficients(double fs);

/* The two adaptation states of a bank of channels in natural-log units, nChannels values
** each: channel j's are u[j] and v[j]. */
struct State {
  double* u;
  double* v;
  int nChannels;
};

/* Both states of every channel to 0. */
void reset(const Coefficients& p, const State& s);

/* Continues every channel over nSamples samples. in, level and ratio:
** nSamples-by-nChannels, column-major; level is the mapped level (output 1), ratio the
** limited ratio (output 2); every element of both is written. Pieces of a signal in turn
** give the bits of the whole. Returns at once when there is no element. */
void process(const Coefficients& p, const State& s, const double* in, double* level, double* ratio,
             int nSamples);

/* process in the fast mathematics mode: log, exp and pow(10, .) as vector functions, a few
** ulps from process's values (the README gives the figures). The plug-in always runs
** process. */
void processFast(const Coefficients& p, const State& s, const double* in, double* level, double* ratio,
                 int nSamples);

/* The whole signal from reset, as the plug-in runs it, the states in scratch arrays
** (corti/scratch.h). No element: returns at once, taking no scratch. */
void trans(const double* in, double fs, int nSamples, int nChannels, double* level, double* ratio);

}  // namespace corti::logadapt
