/*
** corti/chirpcascade.h: the level-dependent asymmetric compensation filter of one channel:
** four second-order sections around a centre frequency whose pole and zero angles move
** apart with a chirp parameter c, and c follows the smoothed level of the filter's own
** rectified output (c = 1.24 - 2.14 log10(level)).
**
** Arrays are the caller's: a State points into storage the caller keeps for as long as it
** uses the State; the signal and outputs are read and written during the call only.
** Nothing is checked: fc and fs are trusted (the plug-in takes them as given, and a
** non-positive or non-finite one gives NaN or infinite outputs).
*/
#pragma once

#include <cstddef>

namespace corti::chirpcascade {

inline constexpr int kSections = 4;

/* The chirp parameter for the first sample, 1.24: what the level rule gives for the
** starting level 1.0 (20 dB). */
inline constexpr double kFirstChirp = 1.24;

/* The channel's coefficients for centre frequency fc (Hz) at sampling rate fs (Hz). */
struct Coefficients {
  double alpha;  // level smoother, time constant 0.02 s
  double E;      // equivalent rectangular bandwidth at fc, Hz
  double beta;   // bandwidth term of the radius (carries 2 pi)
  double omega;  // centre angle, radians per sample
  double gamma;  // bandwidth term of the angle offset (beta = 2 pi gamma)
};
Coefficients coefficients(double fc, double fs);

/* The section tables, kSections values each: radius, pole and zero angles, feedback and
** feed-forward coefficients, and the two normalisation sums (section k's gain is
** A[k] / B[k]). Refilled from c at every sample. */
struct Tables {
  double *r, *phi, *psi, *a1, *a2, *b1, *b2, *A, *B;
};

/* The doubles of one channel's State storage: the nine tables and three delay values per
** section. */
inline constexpr int kStateDoubles = 9 * kSections + 3 * kSections;

/*
** The channel between two samples.
**   t      the section tables (in the caller's storage).
**   delay  per section its newest intermediate value w, then s1 and s2 before it.
**   level  the smoothed rectified output; c, the chirp parameter for the next sample.
*/
struct State {
  Tables t;
  double* delay[kSections];
  double level;
  double c;
};

/* A State laid over kStateDoubles doubles at storage: the tables in the order of Tables,
** then the delay values section by section; level and c as reset() sets them, the delay
** values as storage holds them. */
State view(double* storage);

/* level 1.0, c = kFirstChirp, every delay value 0. */
void reset(State& s);

/* Continues the channel over n samples of x. y: the filtered signal; L: the level track,
** 20 log10(level) + 20 dB; n values each. Pieces of a signal in turn give the bits of the
** whole. */
void process(const Coefficients& p, State& s, const double* x, double* y, double* L, int n);

/* process in the fast mathematics mode: exp, cos and log10 as vector functions, a few ulps
** from process's values (the README gives the figures). The plug-in always runs process. */
void processFast(const Coefficients& p, State& s, const double* x, double* y, double* L, int n);

/* process over `channels` channels, several side by side on one thread: channel j with
** p[j] and s[j] on the n samples at x + j stride, its outputs at y + j stride and
** L + j stride. Each channel gets the bits process gives it alone (a NaN may come out
** with another sign or payload, as the order the compiler gives two operands decides). */
void processChannels(const Coefficients* p, State* s, const double* x, double* y, double* L,
                     std::size_t stride, int channels, int n);

/* processChannels in the fast mathematics mode: each channel gets the bits processFast
** gives it alone. */
void processChannelsFast(const Coefficients* p, State* s, const double* x, double* y, double* L,
                         std::size_t stride, int channels, int n);

/* The whole signal from reset, as the plug-in runs it: y and L as process writes them, x:
** n samples. The state in 13 scratch arrays (corti/scratch.h). */
void trans(double* y, const double* x, int n, double fc, double fs, double* L);

}  // namespace corti::chirpcascade
