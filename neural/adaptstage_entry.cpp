// y = adaptstage(signal, s): one adaptation loop over every channel of a signal matrix.
#include "frame/entry.h"
#include "frame/usage.h"
#include "neural/adaptstage.h"

namespace corti::entry {

void adaptstage(frame::Host& host) {
  const frame::Plugin plugin{"adaptstage", usage::adaptstage};
  frame::requireInputs(plugin, host, 2);
  const frame::Matrix signal = frame::input(plugin, host, 1, "signal");
  // This stage reports too many channels twice: the shared message at once, before the loop
  // coefficient is read and the output exists, and its own message after that.
  const bool moreChannels = frame::moreChannelsThanSamples(host, signal.rows, signal.cols);
  const double s = frame::scalar(plugin, host, 2, "s");
  double* out = host.real(0, signal.rows, signal.cols);
  if (moreChannels) {
    host.print("Puschel: More channels than samples?");
    return;
  }
  if (frame::noElement(signal.rows, signal.cols)) return;
  host.run([&] { corti::adaptstage::trans(signal.re, signal.rows, signal.cols, s, out); });
}

}  // namespace corti::entry
