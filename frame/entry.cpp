#include "frame/entry.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace corti::frame {

void refuse(const Plugin& plugin, const char* reason, const char* format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  char id[128];
  std::snprintf(id, sizeof id, "corti:%s:%s", plugin.name, reason);
#ifdef CORTI_OCTAVE_MEX
  // Octave puts the MEX function's name, the plug-in's, before the message itself.
  mexErrMsgIdAndTxt(id, "%s. Usage: %s", detail, plugin.usage);
#else
  mexErrMsgIdAndTxt(id, "%s: %s. Usage: %s", plugin.name, detail, plugin.usage);
#endif
  std::abort();  // a host's error call does not return
}

void requireInputs(const Plugin& plugin, int nrhs, int needed) {
  if (nrhs < needed)
    refuse(plugin, "nargin", "expects at least %d input%s, got %d", needed,
           needed == 1 ? "" : "s", nrhs);
}

namespace {

void requireDouble(const Plugin& plugin, const mxArray* m, int position, const char* what) {
  if (!mxIsDouble(m) || mxIsSparse(m))
    refuse(plugin, "notDouble", "input %d (%s) must be a full double matrix", position, what);
}

int count(const Plugin& plugin, mwSize value, int position, const char* what, const char* which) {
  if (value > static_cast<mwSize>(INT_MAX))
    refuse(plugin, "tooLarge", "input %d (%s) has %llu %s, more than %d", position, what,
           static_cast<unsigned long long>(value), which, INT_MAX);
  return static_cast<int>(value);
}

}  // namespace

Matrix input(const Plugin& plugin, const mxArray* const prhs[], int position, const char* what) {
  const mxArray* m = prhs[position - 1];
  requireDouble(plugin, m, position, what);
  const int rows = count(plugin, mxGetM(m), position, what, "rows");
  const int cols = count(plugin, mxGetN(m), position, what, "columns");
  return {mxGetPr(m), mxIsComplex(m) ? mxGetPi(m) : nullptr, rows, cols};
}

double scalar(const Plugin& plugin, const mxArray* const prhs[], int position, const char* what) {
  const mxArray* m = prhs[position - 1];
  requireDouble(plugin, m, position, what);
  if (mxGetNumberOfElements(m) == 0)
    refuse(plugin, "empty", "input %d (%s) must hold a value, got an empty matrix", position,
           what);
  return mxGetScalar(m);
}

double* createReal(mxArray* plhs[], int slot, int rows, int cols) {
  plhs[slot] = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxREAL);
  return mxGetPr(plhs[slot]);
}

ComplexData createComplex(mxArray* plhs[], int slot, int rows, int cols) {
  plhs[slot] =
      mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxCOMPLEX);
  return {mxGetPr(plhs[slot]), mxGetPi(plhs[slot])};
}

bool moreChannelsThanSamples(int nSamples, int nChannels) {
  if (nSamples >= nChannels) return false;
  mexPrintf("More channels than samples?");
  return true;
}

}  // namespace corti::frame
