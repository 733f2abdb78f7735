// Static compression: the element-wise hyperbolic tangent.
#pragma once

namespace corti::softclip {

// in and out: rows-by-cols, column-major; out[k] = tanh(in[k]) for every element;
// no element: returns at once, however many rows or columns.
void trans(const double* in, int rows, int cols, double* out);

}  // namespace corti::softclip
