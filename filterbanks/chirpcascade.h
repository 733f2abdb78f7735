// The level-dependent asymmetric compensation filter of one channel: four second-order
// sections around a centre frequency whose pole and zero angles move apart with a chirp
// parameter c, and c follows the smoothed level of the filter's own output.
#pragma once

namespace corti::chirpcascade {

inline constexpr int kSections = 4;

// The chirp parameter for the first sample, 1.24: what the level rule, combined as
// c = 1.24 - 2.14 log10(l), gives for the starting level l = 1.0 (20 dB).
inline constexpr double kFirstChirp = 1.24;

// Per-call constants.
struct Constants {
  double alpha;  // level smoother, time constant 0.02 s
  double E;      // equivalent rectangular bandwidth at fc, Hz
  double beta;   // bandwidth term of the radius (carries 2 pi)
  double omega;  // centre angle, radians per sample
  double gamma;  // bandwidth term of the angle offset (beta = 2 pi gamma)
};
Constants constants(double fc, double fs);

// The coefficient tables, one element per section: radius, pole and zero angles, feedback
// and feed-forward coefficients, and the two normalisation sums.
struct Tables {
  double *r, *phi, *psi, *a1, *a2, *b1, *b2, *A, *B;
};
// Fills the tables for chirp parameter c. Section k gets the gain A[k] / B[k].
void coefficients(double c, const Constants& pc, const Tables& t);

// y (output 1) and L (output 2, the level track in dB): n values each; x: n samples.
void trans(double* y, const double* x, int n, double fc, double fs, double* L);

}  // namespace corti::chirpcascade
