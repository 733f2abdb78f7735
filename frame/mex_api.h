// The host operations as a plug-in sees them.
//
// A plug-in includes this header and nothing else of the host. Built for the stand-in host
// (the default), it declares the operations that host/ implements; built with
// CORTI_OCTAVE_MEX defined, it takes Octave's own <mex.h> instead. Plug-in code keeps to
// what both declare: counts come back as 64-bit values from both (size_t from mxGetM and
// mxGetN; mwSize is size_t here and a signed 64-bit type in Octave) and are narrowed to
// int only through the checks in frame/entry.h.
#pragma once

#ifdef CORTI_OCTAVE_MEX
// Octave's separate real and imaginary parts (mxGetPi): this build never asks for the
// interleaved complex layout.
#include <mex.h>
#else

#include <cstddef>

#define CORTI_HOST_API __attribute__((visibility("default")))

extern "C" {

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

// Matrix access. Data is column-major; the imaginary part, when present, has the same layout.
CORTI_HOST_API double* mxGetPr(const mxArray* m);
CORTI_HOST_API double* mxGetPi(const mxArray* m);
CORTI_HOST_API mwSize mxGetM(const mxArray* m);
CORTI_HOST_API mwSize mxGetN(const mxArray* m);
CORTI_HOST_API mwSize mxGetNumberOfElements(const mxArray* m);
CORTI_HOST_API double mxGetScalar(const mxArray* m);
CORTI_HOST_API bool mxIsDouble(const mxArray* m);
CORTI_HOST_API bool mxIsComplex(const mxArray* m);
CORTI_HOST_API bool mxIsSparse(const mxArray* m);

// A new zero-filled matrix; inside a call the host owns it and hands it to the caller
// when it is stored into plhs.
CORTI_HOST_API mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
// Frees a matrix made outside a call (inside one, the host reclaims everything itself).
CORTI_HOST_API void mxDestroyArray(mxArray* m);

// Zero-filled memory that the host reclaims when the entry returns.
CORTI_HOST_API void* mxCalloc(size_t n, size_t size);

// Console text; the format is printf's.
CORTI_HOST_API int mexPrintf(const char* format, ...);

// Refuse the call: never return; the host discards every output and reports the message.
[[noreturn]] CORTI_HOST_API void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
[[noreturn]] CORTI_HOST_API void mexErrMsgTxt(const char* message);

}  // extern "C"

#endif  // CORTI_OCTAVE_MEX

// The two exports every plug-in gives its host: its entry, defined by the plug-in as
//   CORTI_PLUGIN_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
//                                        const mxArray* prhs[])
// and the version text, defined once in frame/version.cpp.
extern "C" __attribute__((visibility("default"))) const char* mexVersion();

#ifdef CORTI_OCTAVE_MEX
// Octave's output table has room for max(nlhs, 1) outputs, fewer than a plug-in may store.
// So under Octave the plug-in's entry is compiled as corti_pluginEntry, hidden, and
// frame/octave_entry.cpp exports the mexFunction that Octave calls.
#define mexFunction corti_pluginEntry
#define CORTI_PLUGIN_EXPORT extern "C"
CORTI_PLUGIN_EXPORT void corti_pluginEntry(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
#else
#define CORTI_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
