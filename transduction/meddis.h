// The Meddis inner-hair-cell transmitter model, integrated with one forward Euler step per
// sample. The fixed-constant and the parameter-vector hair cells both run this code.
#pragma once

namespace corti::meddis {

// The model's seven parameters; the free pool's capacity is always 1.
struct Parameters {
  double A;  // offset added to every input sample
  double B;  // offset in the denominator of the release rate
  double g;  // release rate, per second
  double y;  // replenishment rate, per second
  double l;  // loss rate from the cleft, per second
  double r;  // reuptake rate from the cleft, per second
  double x;  // reprocessing rate, per second
};

// Per-run constants: the two offsets and the five rates scaled by the time step dt = 1/fs.
struct Rates {
  double A;    // offset added to every input sample
  double B;    // offset in the denominator of the release rate
  double gdt;  // release rate g, times dt
  double ydt;  // replenishment rate y, times dt
  double ldt;  // loss rate l from the cleft, times dt
  double rdt;  // reuptake rate r from the cleft, times dt
  double xdt;  // reprocessing rate x, times dt
};

// The transmitter of one channel.
struct Cell {
  double c;  // transmitter in the cleft
  double q;  // free transmitter, capacity 1
  double w;  // transmitter in the reprocessing store
};

// The fixed point of the model with no stimulus: the release rate at rest
// k0 = g A / (A + B), then the cleft, the free pool and the store that balance it.
Cell restingState(const Parameters& p);

// Per-run constants: the rates, and the cell every channel starts from.
struct Params {
  Rates rates;
  Cell rest;
};

// The transmitter of a bank of channels: channel j's cell is c[j], q[j], w[j].
struct State {
  double* c;
  double* q;
  double* w;
  int nChannels;
};

// Every channel to p.rest.
void reset(const Params& p, const State& s);

// Continues every channel over nSamples samples and writes the cleft contents after each
// sample into out. in and out: nSamples-by-nChannels, column-major (sample i of channel j
// at i + nSamples * j). Channels side by side in vector lanes, in bundles that carry their
// states in registers, a vector's worth of samples at a time; the bits of processScalar on
// every target.
// Returns at once when there is no element.
void process(const Params& p, const State& s, const double* in, double* out, int nSamples);

// The reference form of process: samples in the outer loop, channels in the inner loop,
// one double at a time.
void processScalar(const Params& p, const State& s, const double* in, double* out, int nSamples);

// The whole signal from rest, the state in scratch arrays (NFArray): what the hair-cell
// plug-ins run. No element: returns at once, taking no scratch.
void trans(const Params& p, const double* in, int nSamples, int nChannels, double* out);

}  // namespace corti::meddis
