/*
** corti/softclip.h: static compression, the element-wise hyperbolic tangent.
**
** Arrays are the caller's: read (in) and written (out) during the call only, never kept.
** Nothing is checked: sizes are trusted, and a NaN or infinite element gives tanh's value.
*/
#pragma once

namespace corti::softclip {

/* out[k] = tanh(in[k]) for the rows * cols elements of in, column-major; in may be out.
** No element (rows or cols 0 or less): returns at once. */
void trans(const double* in, int rows, int cols, double* out);

/* trans in the fast mathematics mode: tanh as a vector function, within 1 ulp of trans's
** values (the README gives the figures). The plug-in always runs trans. */
void transFast(const double* in, int rows, int cols, double* out);

}  // namespace corti::softclip
