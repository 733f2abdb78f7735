// haircell(signal, fs): the cleft contents of the Meddis model, one column per channel.
#include "frame/entry.h"
#include "transduction/haircell.h"

CORTI_PLUGIN_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const corti::frame::Plugin plugin{"haircell", "y = haircell(signal, fs)"};
  corti::frame::requireInputs(plugin, nrhs, 2);
  const corti::frame::Matrix signal = corti::frame::input(plugin, prhs, 1, "signal");
  const double fs = corti::frame::scalar(plugin, prhs, 2, "fs");
  double* out = corti::frame::createReal(plhs, 0, signal.rows, signal.cols);
  if (corti::frame::moreChannelsThanSamples(signal.rows, signal.cols)) return;
  corti::haircell::trans(signal.re, fs, signal.rows, signal.cols, out);
}
