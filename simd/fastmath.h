// The fast mathematics mode: the library functions of the stages that are bound by them
// (softclip's tanh, logadapt's log, exp and pow(10, .), chirpcascade's exp, cos and log10)
// as vector functions of SLEEF, the widest of its SSE2, SSE4, AVX2 and AVX-512 forms the
// machine runs picked at run time, every element of a call through that one form. Each is within 1 ulp of the
// correctly rounded value (SLEEF's u10 forms), not the bits of the C library: an opt-in of the library and
// the chain, never the default, never in a plug-in.
#pragma once

#include <cstddef>

namespace corti::fastmath {

// y[k] = f(x[k]) for k = 0 .. n - 1; y may be x.
void tanh(const double* x, double* y, std::size_t n);
void log(const double* x, double* y, std::size_t n);
void exp(const double* x, double* y, std::size_t n);
void exp10(const double* x, double* y, std::size_t n);  // for pow(10, x)
void cos(const double* x, double* y, std::size_t n);
void log10(const double* x, double* y, std::size_t n);

}  // namespace corti::fastmath
