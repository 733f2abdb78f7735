// y = deadtime(signal, fs): firing probabilities after a refractory dead time of 1 ms.
//
// Besides the common refusals: badRate, a sampling rate with no usable dead time (not
// finite, or |fs| * 0.001 samples beyond a 32-bit signed count).
#include "frame/entry.h"
#include "neural/deadtime.h"

CORTI_PLUGIN_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const corti::frame::Plugin plugin{"deadtime", "y = deadtime(signal, fs)"};
  corti::frame::requireInputs(plugin, nrhs, 2);
  const corti::frame::Matrix signal = corti::frame::input(plugin, prhs, 1, "signal");
  const double fs = corti::frame::scalar(plugin, prhs, 2, "fs");
  // Also false for NaN.
  if (!(corti::deadtime::deadTime(fs) < 2147483648.0))
    corti::frame::refuse(plugin, "badRate",
                         "input 2 (fs) must be finite, with |fs| * 0.001 below 2^31 dead "
                         "samples, got %g",
                         fs);
  double* out = corti::frame::createReal(plhs, 0, signal.rows, signal.cols);
  if (corti::frame::moreChannelsThanSamples(signal.rows, signal.cols)) return;
  corti::deadtime::trans(signal.re, fs, signal.rows, signal.cols, out);
}
