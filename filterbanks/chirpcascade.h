// The level-dependent asymmetric compensation filter of one channel: four second-order
// sections around a centre frequency whose pole and zero angles move apart with a chirp
// parameter c, and c follows the smoothed level of the filter's own output.
#pragma once

namespace corti::chirpcascade {

inline constexpr int kSections = 4;

// The chirp parameter for the first sample, 1.24: what the level rule, combined as
// c = 1.24 - 2.14 log10(l), gives for the starting level l = 1.0 (20 dB).
inline constexpr double kFirstChirp = 1.24;

// Per-run constants.
struct Params {
  double alpha;  // level smoother, time constant 0.02 s
  double E;      // equivalent rectangular bandwidth at fc, Hz
  double beta;   // bandwidth term of the radius (carries 2 pi)
  double omega;  // centre angle, radians per sample
  double gamma;  // bandwidth term of the angle offset (beta = 2 pi gamma)
};
Params params(double fc, double fs);

// The coefficient tables, one element per section: radius, pole and zero angles, feedback
// and feed-forward coefficients, and the two normalisation sums.
struct Tables {
  double *r, *phi, *psi, *a1, *a2, *b1, *b2, *A, *B;
};
// Fills the tables for chirp parameter c. Section k gets the gain A[k] / B[k].
void coefficients(double c, const Params& pc, const Tables& t);

// The doubles of one channel's State storage: the nine tables and three delay values per
// section.
inline constexpr int kStateDoubles = 9 * kSections + 3 * kSections;

// The channel between two samples.
//   t: the coefficient tables, refilled at every sample from c (scratch, kSections values each).
//   delay: per section its newest intermediate value w, then s1 and s2 before it.
//   level: the smoothed rectified output; c: the chirp parameter for the next sample.
struct State {
  Tables t;
  double* delay[kSections];
  double level;
  double c;
};

// A State laid out over kStateDoubles doubles at storage: the tables in the order of Tables,
// then the delay values section by section.
State view(double* storage);

// level 1.0, c = kFirstChirp, every delay value 0.
void reset(State& s);

// Continues the channel over n samples of x. y (output 1) and L (output 2, the level track
// in dB): n values each.
void process(const Params& p, State& s, const double* x, double* y, double* L, int n);

// process in the fast mathematics mode (simd/fastmath.h): exp, cos and log10 as vector
// functions, a few ulps from process's values (see the README's figures). In the library
// only, never in the plug-in.
void processFast(const Params& p, State& s, const double* x, double* y, double* L, int n);

// y (output 1) and L (output 2, the level track in dB): n values each; x: n samples. The
// whole signal from reset, the tables and delay values in 13 scratch arrays (NFArray).
void trans(double* y, const double* x, int n, double fc, double fs, double* L);

}  // namespace corti::chirpcascade
