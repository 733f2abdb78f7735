// Static compression: the element-wise hyperbolic tangent.
#pragma once

namespace corti::softclip {

// in and out: rows-by-cols, column-major; out[k] = tanh(in[k]) for every element;
// no element: returns at once, however many rows or columns.
void trans(const double* in, int rows, int cols, double* out);

// trans in the fast mathematics mode (simd/fastmath.h): tanh as a vector function, within
// 1 ulp of trans's values. In the library only, never in the plug-in.
void transFast(const double* in, int rows, int cols, double* out);

}  // namespace corti::softclip
