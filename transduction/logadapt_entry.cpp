// [level, ratio] = logadapt(signal, fs): the mapped level and the limited ratio of the
// logarithmic adaptive hair cell, one column per channel.
#include "frame/entry.h"
#include "transduction/logadapt.h"

CORTI_PLUGIN_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const corti::frame::Plugin plugin{"logadapt", "[level, ratio] = logadapt(signal, fs)"};
  corti::frame::requireInputs(plugin, nrhs, 2);
  const corti::frame::Matrix signal = corti::frame::input(plugin, prhs, 1, "signal");
  const double fs = corti::frame::scalar(plugin, prhs, 2, "fs");
  double* level = corti::frame::createReal(plhs, 0, signal.rows, signal.cols);
  double* ratio = corti::frame::createReal(plhs, 1, signal.rows, signal.cols);
  if (corti::frame::moreChannelsThanSamples(signal.rows, signal.cols)) return;
  corti::logadapt::trans(signal.re, fs, signal.rows, signal.cols, level, ratio);
}
