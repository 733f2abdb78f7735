#include "frame/mex_api.h"
#include "frame/nfarray.h"

// Inside a plug-in the host allocator serves the scratch arrays and reclaims them when the
// entry returns.
double* NFArray(int n) { return static_cast<double*>(mxCalloc(8, static_cast<size_t>(n))); }
