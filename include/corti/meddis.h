/*
** corti/meddis.h: the Meddis inner-hair-cell transmitter model, integrated with one forward
** Euler step per sample. corti::haircell (fixed constants) and corti::haircellparam
** (caller-given constants) both run it; this header runs it block by block.
**
** Units: the input is the hair cell's stimulus (in corti::chain's calibration an RMS of 1
** is 10 dB SPL), the output the transmitter in the cleft, in units of the free pool's
** capacity. Arrays are the caller's; a State points into them for as long as the caller
** uses it. Nothing is checked: a stimulus sample that is not above -A (NaN included)
** releases nothing in its step; non-finite constants give non-finite outputs.
*/
#pragma once

namespace corti::meddis {

/* The model's physiological constants; the free pool's capacity is always 1. */
struct Physiology {
  double A;  // offset added to every input sample
  double B;  // offset in the denominator of the release rate
  double g;  // release rate, per second
  double y;  // replenishment rate, per second
  double l;  // loss rate from the cleft, per second
  double r;  // reuptake rate from the cleft, per second
  double x;  // reprocessing rate, per second
};

/* The two offsets and the five rates scaled by the time step dt = 1 / fs. */
struct Rates {
  double A;    // offset added to every input sample
  double B;    // offset in the denominator of the release rate
  double gdt;  // release rate g, times dt
  double ydt;  // replenishment rate y, times dt
  double ldt;  // loss rate l from the cleft, times dt
  double rdt;  // reuptake rate r from the cleft, times dt
  double xdt;  // reprocessing rate x, times dt
};

/* The transmitter of one channel. */
struct Cell {
  double c;  // transmitter in the cleft
  double q;  // free transmitter, capacity 1
  double w;  // transmitter in the reprocessing store
};

/* The fixed point of the model with no stimulus: the release rate at rest
** k0 = g A / (A + B), then the cleft, the free pool and the store that balance it. */
Cell restingState(const Physiology& p);

/* What one run at one sampling rate computes with: the rates and the cell every channel
** starts from. corti::haircell::coefficients and corti::haircellparam::coefficients make
** them. */
struct Coefficients {
  Rates rates;
  Cell rest;
};

/* The transmitter of a bank of channels, in three arrays of nChannels values the caller
** owns: channel j's cell is c[j], q[j], w[j]. */
struct State {
  double* c;
  double* q;
  double* w;
  int nChannels;
};

/* Every channel to p.rest. */
void reset(const Coefficients& p, const State& s);

/* Continues every channel over nSamples samples and writes the cleft contents after each
** sample. in and out: nSamples-by-nChannels, column-major (sample i of channel j at
** i + nSamples j). Pieces of a signal in turn give the bits of the whole, on every
** processor. Returns at once when there is no element. */
void process(const Coefficients& p, const State& s, const double* in, double* out, int nSamples);

/* The whole signal from rest, the state in scratch arrays (corti/scratch.h): what the
** hair-cell plug-ins run. No element: returns at once, taking no scratch. */
void trans(const Coefficients& p, const double* in, int nSamples, int nChannels, double* out);

}  // namespace corti::meddis
