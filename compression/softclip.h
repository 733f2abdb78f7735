// Static compression inside corti: the public API (<corti/softclip.h>) and the forms of tanh
// trans picks from.
#pragma once

#include <corti/softclip.h>

#include <cstddef>

namespace corti::softclip {

// How trans computes tanh on the target the kernels run on now: the C library's tanh on each
// element, or the library's algorithm in vector lanes with the library's rounding, each
// operation rounded (separate) or its multiply-adds rounded once (fused), the first of fused
// and separate whose values match std::tanh's on a probe of every branch.
enum class TanhForm { library = 0, separate = 1, fused = 2 };
TanhForm tanhForm();

// out[k] = tanh(in[k]) for k < n in the given form; false, having done nothing, where the
// target cannot run it (fused without FMA).
bool tanhWith(TanhForm form, const double* in, double* out, std::size_t n);

}  // namespace corti::softclip
