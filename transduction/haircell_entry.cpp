// haircell(signal, fs): the cleft contents of the Meddis model, one column per channel.
#include "frame/entry.h"
#include "frame/usage.h"
#include "transduction/haircell.h"

namespace corti::entry {

void haircell(frame::Host& host) {
  const frame::Plugin plugin{"haircell", usage::haircell};
  frame::requireInputs(plugin, host, 2);
  const frame::Matrix signal = frame::input(plugin, host, 1, "signal");
  const double fs = frame::scalar(plugin, host, 2, "fs");
  double* out = host.real(0, signal.rows, signal.cols);
  if (frame::moreChannelsThanSamples(host, signal.rows, signal.cols)) return;
  if (frame::noElement(signal.rows, signal.cols)) return;
  host.run([&] { corti::haircell::trans(signal.re, fs, signal.rows, signal.cols, out); });
}

}  // namespace corti::entry
