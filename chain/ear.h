// The outer and middle ear before the filterbank, chain-only: the free-field-to-eardrum
// transfer (frontal incidence) and the middle ear's effective transfer of ANSI S3.4-2007
// (the loudness model of Glasberg and Moore, 2006, J. Acoust. Soc. Am. 120, 585-588, with
// the middle ear revised from Moore, Glasberg and Baer, 1997, J. Audio Eng. Soc. 45,
// 224-240), summed in dB, as one minimum-phase FIR fitted to the tabulated gains at the
// model rate. The gains at the table's frequencies: 0 dB at 1 kHz (2.6 outer, -2.6
// middle), +7.6 dB at 4 kHz (14.2, -6.6) and -10.4 dB at 8 kHz (1.8, -12.2).
//
// The FIR's taps are computed once from the rate; each output sample is the sum of its
// taps times the sound, in a fixed order, in plain double arithmetic, and the last taps'
// worth of sound is carried from one block to the next, so that pieces of a sound in turn
// give the bits of the whole.
#pragma once

#include <cstddef>
#include <vector>

namespace corti::ear {

// The tabulated gain in dB at f Hz: the two tables summed, linear in dB between their
// frequencies on a log scale, held beyond their ends (20 Hz and 20 kHz).
double tabulated(double f);

struct Coefficients {
  std::vector<double> taps;      // h[0 .. L - 1]
  std::vector<double> reversed;  // h[L - 1] first
};
// The FIR at sampling rate fs in Hz.
Coefficients coefficients(double fs);

// The FIR's gain in dB at f Hz at sampling rate fs.
double gain(const Coefficients& p, double f, double fs);

// The last L - 1 samples of sound, oldest first, at past[0 .. L - 2].
struct State {
  double* past;
};

// The ear at rest (silence before the sound).
void reset(const Coefficients& p, const State& s);

// Continues over n samples: out[i] = sum over k of h[k] x[i - k], x before the block from
// the state, summed in an order fixed by k alone; in and out must not overlap.
void process(const Coefficients& p, const State& s, const double* in, double* out, std::size_t n);

}  // namespace corti::ear
