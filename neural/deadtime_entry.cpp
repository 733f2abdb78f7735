// y = deadtime(signal, fs): firing probabilities after a refractory dead time of 1 ms.
//
// Besides the common refusals: badRate, a sampling rate with no usable dead time (not
// finite, or |fs| * 0.001 samples beyond a 32-bit signed count).
#include "frame/entry.h"
#include "frame/usage.h"
#include "neural/deadtime.h"

namespace corti::entry {

void deadtime(frame::Host& host) {
  const frame::Plugin plugin{"deadtime", usage::deadtime};
  frame::requireInputs(plugin, host, 2);
  const frame::Matrix signal = frame::input(plugin, host, 1, "signal");
  const double fs = frame::scalar(plugin, host, 2, "fs");
  // Also false for NaN.
  if (!(corti::deadtime::deadTime(fs) < 2147483648.0))
    frame::refuse(plugin, "badRate",
                  "input 2 (fs) must be finite, with |fs| * 0.001 below 2^31 dead samples, got %g", fs);
  double* out = host.real(0, signal.rows, signal.cols);
  if (frame::moreChannelsThanSamples(host, signal.rows, signal.cols)) return;
  if (frame::noElement(signal.rows, signal.cols)) return;
  host.run([&] { corti::deadtime::trans(signal.re, fs, signal.rows, signal.cols, out); });
}

}  // namespace corti::entry
