// y = adaptstage(signal, s): one adaptation loop over every channel of a signal matrix.
#include "frame/entry.h"
#include "neural/adaptstage.h"

CORTI_PLUGIN_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const corti::frame::Plugin plugin{"adaptstage", "y = adaptstage(signal, s)"};
  corti::frame::requireInputs(plugin, nrhs, 2);
  const corti::frame::Matrix signal = corti::frame::input(plugin, prhs, 1, "signal");
  // This stage reports too many channels twice: the shared message at once, before the loop
  // coefficient is read and the output exists, and its own message after that.
  const bool moreChannels = corti::frame::moreChannelsThanSamples(signal.rows, signal.cols);
  const double s = corti::frame::scalar(plugin, prhs, 2, "s");
  double* out = corti::frame::createReal(plhs, 0, signal.rows, signal.cols);
  if (moreChannels) {
    mexPrintf("Puschel: More channels than samples?");
    return;
  }
  corti::adaptstage::trans(signal.re, signal.rows, signal.cols, s, out);
}
