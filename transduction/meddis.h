// The Meddis inner-hair-cell transmitter model, integrated with one forward Euler step per
// sample. The fixed-constant and the parameter-vector hair cells both run this code.
#pragma once

namespace corti::meddis {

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

// Starts every channel at `rest` and writes the cleft contents after each sample into out
// (same layout as in). Samples in the outer loop, channels in the inner loop.
void integrate(const double* in, int nSamples, int nChannels, double* out, const Rates& rates,
               const State& rest);

}  // namespace corti::meddis
