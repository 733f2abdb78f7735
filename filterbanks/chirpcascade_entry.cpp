// [y, L] = chirpcascade(signal, fc, fs): the signal vector through the level-dependent
// asymmetric compensation filter at centre frequency fc; y is the filtered signal and L the
// level track in dB, both n-by-1 for a signal of n samples.
#include "filterbanks/chirpcascade.h"
#include "filterbanks/signal_vector.h"
#include "frame/entry.h"
#include "frame/usage.h"

namespace corti::entry {

void chirpcascade(frame::Host& host) {
  const frame::Plugin plugin{"chirpcascade", usage::chirpcascade};
  frame::requireInputs(plugin, host, 3);
  const frame::Matrix signal = frame::input(plugin, host, 1, "signal");
  const int n = filterbanks::vectorLength(signal);
  const double fc = frame::scalar(plugin, host, 2, "fc");
  const double fs = frame::scalar(plugin, host, 3, "fs");
  double* L = host.real(1, n, 1);
  double* y = host.real(0, n, 1);
  host.run([&] { corti::chirpcascade::trans(y, signal.re, n, fc, fs, L); });
}

}  // namespace corti::entry
