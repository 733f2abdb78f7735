// [y, L] = chirpcascade(signal, fc, fs): the signal vector through the level-dependent
// asymmetric compensation filter at centre frequency fc; y is the filtered signal and L the
// level track in dB, both n-by-1 for a signal of n samples.
#include "filterbanks/chirpcascade.h"
#include "filterbanks/signal_vector.h"
#include "frame/entry.h"

CORTI_PLUGIN_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const corti::frame::Plugin plugin{"chirpcascade", "[y, L] = chirpcascade(signal, fc, fs)"};
  corti::frame::requireInputs(plugin, nrhs, 3);
  const corti::frame::Matrix signal = corti::frame::input(plugin, prhs, 1, "signal");
  const int n = corti::filterbanks::vectorLength(signal);
  const double fc = corti::frame::scalar(plugin, prhs, 2, "fc");
  const double fs = corti::frame::scalar(plugin, prhs, 3, "fs");
  double* L = corti::frame::createReal(plhs, 1, n, 1);
  double* y = corti::frame::createReal(plhs, 0, n, 1);
  corti::chirpcascade::trans(y, signal.re, n, fc, fs, L);
}
