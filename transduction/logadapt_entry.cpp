// [level, ratio] = logadapt(signal, fs): the mapped level and the limited ratio of the
// logarithmic adaptive hair cell, one column per channel.
#include "frame/entry.h"
#include "frame/usage.h"
#include "transduction/logadapt.h"

namespace corti::entry {

void logadapt(frame::Host& host) {
  const frame::Plugin plugin{"logadapt", usage::logadapt};
  frame::requireInputs(plugin, host, 2);
  const frame::Matrix signal = frame::input(plugin, host, 1, "signal");
  const double fs = frame::scalar(plugin, host, 2, "fs");
  double* level = host.real(0, signal.rows, signal.cols);
  double* ratio = host.real(1, signal.rows, signal.cols);
  if (frame::moreChannelsThanSamples(host, signal.rows, signal.cols)) return;
  if (frame::noElement(signal.rows, signal.cols)) return;
  host.run([&] { corti::logadapt::trans(signal.re, fs, signal.rows, signal.cols, level, ratio); });
}

}  // namespace corti::entry
