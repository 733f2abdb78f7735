// y = softclip(x): the hyperbolic tangent of every element; a row comes back as a column.
#include "compression/softclip.h"
#include "frame/entry.h"

CORTI_PLUGIN_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  const corti::frame::Plugin plugin{"softclip", "y = softclip(x)"};
  corti::frame::requireInputs(plugin, nrhs, 1);
  const corti::frame::Matrix x = corti::frame::input(plugin, prhs, 1, "x");
  int rows = x.rows, cols = x.cols;
  if (rows == 1) {
    rows = cols;
    cols = 1;
  }
  double* out = corti::frame::createReal(plhs, 0, rows, cols);
  corti::softclip::trans(x.re, rows, cols, out);
}
