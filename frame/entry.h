// What every plug-in entry shares: the checks that keep a bad call from reading what it was
// not given, output creation, and the channel-count guard.
//
// A refused call ends in the host's error call with an identifier "corti:PLUGIN:REASON"
// and a message that names the plug-in and how it is called. The reasons:
//   nargin     fewer inputs than the plug-in reads
//   notDouble  an input that is not a full (non-sparse) double matrix
//   tooLarge   a row or column count beyond a 32-bit signed count
//   empty      a scalar input with no element
// and the plug-ins' own, documented with them.
#pragma once

#include "frame/mex_api.h"

namespace corti::frame {

// How a plug-in names itself in its refusals.
struct Plugin {
  const char* name;   // "haircell"
  const char* usage;  // "haircell(signal, fs)"
};

// Refuses the call. `reason` completes the identifier; the message is printf-formatted and
// followed by the plug-in's usage.
[[noreturn]] void refuse(const Plugin& plugin, const char* reason, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Refuses a call with fewer than `needed` inputs.
void requireInputs(const Plugin& plugin, int nrhs, int needed);

// A double input as plain data: real part, imaginary part (nullptr when the input is real)
// and its counts as the kernels take them.
struct Matrix {
  const double* re;
  const double* im;
  int rows;
  int cols;
};

// Input `position` (1-based) of prhs, refused unless it is a full double matrix whose
// counts fit an int. Real or complex: a caller reading only the real part ignores `im`.
Matrix input(const Plugin& plugin, const mxArray* const prhs[], int position, const char* what);

// The first real element of input `position`, refused when it is not a double or is empty.
double scalar(const Plugin& plugin, const mxArray* const prhs[], int position, const char* what);

// Creates a zero-filled real output, stores it into plhs[slot] at once and returns its data.
double* createReal(mxArray* plhs[], int slot, int rows, int cols);

struct ComplexData {
  double* re;
  double* im;
};
// The same for a complex output.
ComplexData createComplex(mxArray* plhs[], int slot, int rows, int cols);

// The channel-count guard: with fewer samples than channels it prints
// "More channels than samples?" and returns true, and the entry returns without calling
// its kernel.
bool moreChannelsThanSamples(int nSamples, int nChannels);

}  // namespace corti::frame
