// haircellparam(signal, fs) or haircellparam(signal, fs, params): the cleft contents of the
// Meddis model with the parameters A, B, g, y, l, r, x taken from the first seven elements
// of params when exactly three inputs are passed, and the fixed constants otherwise.
#include <cstddef>

#include "frame/entry.h"
#include "transduction/haircellparam.h"

CORTI_PLUGIN_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const corti::frame::Plugin plugin{
      "haircellparam", "y = haircellparam(signal, fs) or y = haircellparam(signal, fs, params)"};
  corti::frame::requireInputs(plugin, nrhs, 2);
  const corti::frame::Matrix signal = corti::frame::input(plugin, prhs, 1, "signal");
  const double fs = corti::frame::scalar(plugin, prhs, 2, "fs");
  corti::meddis::Parameters p = corti::haircellparam::defaults;
  if (nrhs == 3) {
    const corti::frame::Matrix params = corti::frame::input(plugin, prhs, 3, "params");
    const std::size_t n = static_cast<std::size_t>(params.rows) * static_cast<std::size_t>(params.cols);
    if (n < 7)
      corti::frame::refuse(plugin, "shortParams",
                           "input 3 (params) must hold the seven parameters A, B, g, y, l, r, x, "
                           "got %zu element%s",
                           n, n == 1 ? "" : "s");
    const double* v = params.re;
    p = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  }
  double* out = corti::frame::createReal(plhs, 0, signal.rows, signal.cols);
  if (corti::frame::moreChannelsThanSamples(signal.rows, signal.cols)) return;
  corti::haircellparam::trans(signal.re, fs, signal.rows, signal.cols, out, p.A, p.B, p.g, p.y,
                              p.l, p.r, p.x);
}
