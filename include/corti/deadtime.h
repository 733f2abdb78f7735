/*
** corti/deadtime.h: a refractory dead time of 1 ms applied to per-sample firing
** probabilities: each output is the input scaled by one minus the sum of the channel's
** outputs over the preceding dead time.
**
** Arrays are the caller's; a State points into them for as long as the caller uses it.
** The plug-in refuses a sampling rate whose dead time is 2^31 samples or more (or NaN);
** called directly, such a rate gives a silent stage (every output 0).
*/
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace corti::deadtime {

/* The dead time at sampling rate fs (Hz) in samples, before truncation toward zero; the
** sign of fs is ignored. NaN for a NaN fs. */
inline double deadTime(double fs) { return std::fabs(fs) * 0.001; }

/* The dead time as a whole count of samples. silent: a dead time not below 2^31 samples,
** or NaN, which no signal outlasts: every output is 0 (deadSamples is then 0 and unused). */
struct Coefficients {
  int deadSamples;
  bool silent;
};
Coefficients coefficients(double fs);

/*
** The refractory state of a bank of channels.
**   recentSum  per channel, the sum of its outputs over the dead time before the next
**              sample: nChannels values.
**   window     windowSize() values (channel c's deadSamples at window + c deadSamples):
**              the channel's outputs over the last deadSamples samples, the output of
**              sample t since reset at slot t % deadSamples. nullptr is allowed when
**              windowSize() is 0, and otherwise only for a single process() right after
**              reset() (what trans does): the outputs leaving the window are then read back
**              from out.
**   seen       samples processed since reset.
*/
struct State {
  double* recentSum;
  double* window;
  int nChannels;
  std::int64_t seen;
};

/* The doubles the window of nChannels channels needs: 0 when silent or deadSamples is 0. */
std::size_t windowSize(const Coefficients& p, int nChannels);

/* Every sum 0, the window (when there is one) 0, seen 0. */
void reset(const Coefficients& p, State& s);

/* Continues every channel over nSamples samples. in and out: nSamples-by-nChannels,
** column-major. Every element of out is written: 0 for the first deadSamples samples since
** reset, and everywhere when silent; what out held on entry is never read, except through
** a nullptr window. With deadSamples 0 the output leaving the window is 0: the sum keeps
** every earlier output. Pieces of a signal in turn give the bits of the whole. */
void process(const Coefficients& p, State& s, const double* in, double* out, int nSamples);

/* The whole signal from reset, as the plug-in runs it: the sums in a scratch array
** (corti/scratch.h) and the window read back from out. in and out: nSamples-by-nChannels,
** column-major; every element of out is written. A dead time not shorter than the signal
** (an infinite or NaN one included) makes out all zero. No element: returns at once,
** taking no scratch. */
void trans(const double* in, double fs, int nSamples, int nChannels, double* out);

}  // namespace corti::deadtime
