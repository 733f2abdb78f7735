// The gammachirp's level-dependent asymmetric compensation filter, chain-only (no plug-in
// runs it): after a channel of the gammatone filterbank it turns the gammatone into a
// gammachirp (Irino and Patterson, 1997), whose magnitude response is the gammatone's times
//
//   exp(c theta),  theta = atan((f - fc) / (b ERB(fc))),  ERB(f) = 24.7 + 0.108 f Hz,
//
// for the gammatone's bandwidth b = 1.019 ERB. Four second-order sections after Irino and
// Unoki (1999), each with a pole pair above fc and a zero pair below it by the same angle
// (below and above for c < 0), at the same radius:
//
//   section k:  poles r_k exp(+-i (w + d_k)), zeros r_k exp(+-i (w - d_k)), w = 2 pi fc / fs,
//               r_k = exp(-(kRadius[k] + kRadiusSlope[k] |c|) beta),  d_k = kOffset[k] c beta,
//               beta = 2 pi b ERB(fc) / fs,
//
// with a gain that keeps the cascade at 0 dB at fc for every c. The section constants are
// fitted to exp(c theta) at this b over fc +- 2 ERB for |c| <= kChirpBound (docs/models.md
// gives the fit). c follows the level of the filter's own output, as the gammachirp's
// does: c = kChirpAtZero - kChirpPerDb L for the channel's level L in dB SPL, held within
// +-kChirpBound, so that every pole stays at a radius below 1 whatever the sound.
//
// process runs over a block with every channel's state carried over, in plain double
// arithmetic (no contraction into multiply-adds), so that pieces of a signal in turn give
// the bits of the whole.
#pragma once

#include <cstddef>

namespace corti::gammachirp {

inline constexpr int kSections = 4;
// The bandwidth of the gammatone the filter follows, in ERB.
inline constexpr double kBandwidth = 1.019;
// The level rule: c = kChirpAtZero - kChirpPerDb L (L in dB SPL), within +-kChirpBound.
inline constexpr double kChirpAtZero = 3.38;
inline constexpr double kChirpPerDb = 0.107;
inline constexpr double kChirpBound = 3;
// The time constant of each of the level's two smoothers, seconds: two in turn take the
// ripple of the rectified output at fc down by (2 pi fc kTimeConstant)^2, so that c, which
// the coefficients follow sample by sample, does not swing at fc and mix the channel's
// output down to a DC offset.
inline constexpr double kTimeConstant = 0.01;
// The lowest level the level track gives, dB SPL (silence, and the start); c is at its
// upper bound from 3.6 dB SPL down.
inline constexpr double kQuietest = -20;

// The equivalent rectangular bandwidth at f, Hz.
double erb(double f);
// The chirp parameter for a level in dB SPL: the level rule within its bounds (NaN stays
// NaN).
double chirpAt(double level);
// The gammachirp's asymmetry exp(c theta) at frequency f (Hz) for a channel at fc: the
// factor, 1 at fc, that turns the gammatone of bandwidth kBandwidth into the gammachirp.
double asymmetry(double f, double fc, double c);
// The compensation filter's magnitude response at f (Hz), for a channel at fc at sampling
// rate fs, with its chirp parameter held at c (bounded as process bounds it): the factor
// that the filter applies, 1 at fc.
double response(double f, double fc, double fs, double c);
// The frequency at which the gammatone times exp(c theta) peaks: fc + c b ERB(fc) / 4 for
// the 4th-order gammatone, Hz.
double peak(double fc, double c);

// The channel's constants for centre frequency fc (Hz) at sampling rate fs (Hz).
struct Coefficients {
  double alpha;         // the level smoothers' coefficient, exp(-1 / (kTimeConstant fs))
  double beta;          // 2 pi b ERB(fc) / fs
  double cosW, sinW;    // of the centre angle w
  double cos2W, sin2W;  // of 2 w
  double quiet;         // the smoothed output below which the level is kQuietest
};
Coefficients coefficients(double fc, double fs);

// One channel between two samples: each section's two delay values, the half-wave
// rectified output after the first smoother and after the second (the level), in the
// filter's units (the hair cell's input units).
struct State {
  double s1[kSections], s2[kSections];
  double rectified, level;
};

// Every delay value and the level to 0 (silence).
void reset(State& s);

// Continues the channel over n samples of x: y the filtered signal, L its level track in
// dB SPL (the smoothed output's level, from which the next sample's c follows); n values
// each. The level of a tone at fc in steady state is the tone's level.
void process(const Coefficients& p, State& s, const double* x, double* y, double* L, int n);

// process over `channels` channels, several side by side on one thread: channel j with
// p[j] and s[j] on the n samples at x + j stride, its outputs at y + j stride and
// L + j stride, each channel with the values process gives it alone. In vector lanes of
// channels where the target has them, else processInterleaved<kInterleave>.
void processChannels(const Coefficients* p, State* s, const double* x, double* y, double* L,
                     std::size_t stride, int channels, int n);

// processChannels with bundles of `groups` groups of lanes (1 .. lanes::MaxGroups of the
// target's lane count; any other count for the one the target picks), for the benchmark
// that picks it and the tests of every count.
void processGroups(const Coefficients* p, State* s, const double* x, double* y, double* L, std::size_t stride,
                   int channels, int n, int groups);

// The scalar form with W channels side by side (1, 2, 4 or 8), for the benchmark that
// picks kInterleave, and for targets without vectors of a fixed lane count.
inline constexpr int kInterleave = 4;
template <int W>
void processInterleaved(const Coefficients* p, State* s, const double* x, double* y, double* L,
                        std::size_t stride, int channels, int n);

}  // namespace corti::gammachirp
