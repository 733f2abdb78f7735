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

// Per-call constants: the two offsets and the five rates scaled by the time step dt = 1/fs.
struct Rates {
  double A;    // offset added to every input sample
  double B;    // offset in the denominator of the release rate
  double gdt;  // release rate g, times dt
  double ydt;  // replenishment rate y, times dt
  double ldt;  // loss rate l from the cleft, times dt
  double rdt;  // reuptake rate r from the cleft, times dt
  double xdt;  // reprocessing rate x, times dt
};

// The resting state of a channel.
struct State {
  double c;  // transmitter in the cleft
  double q;  // free transmitter, capacity 1
  double w;  // transmitter in the reprocessing store
};

// The fixed point of the model with no stimulus: the release rate at rest
// k0 = g A / (A + B), then the cleft, the free pool and the store that balance it.
State restingState(const Parameters& p);

// Starts every channel at `rest` and writes the cleft contents after each sample into out
// (same layout as in). Samples in the outer loop, channels in the inner loop.
void integrate(const double* in, int nSamples, int nChannels, double* out, const Rates& rates,
               const State& rest);

}  // namespace corti::meddis
