// The entry Octave calls in a plug-in built as an Octave MEX file.
//
// Octave hands a MEX entry an output table with room for max(nlhs, 1) outputs, while a
// plug-in stores every output it creates whatever nlhs says (logadapt creates both of its
// outputs for y = logadapt(x, fs)). The plug-in's own entry, compiled as corti_pluginEntry
// (frame/mex_api.h), therefore fills a table of its own with the room the stand-in host
// gives; Octave receives the outputs it has room for and the others are freed here.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "frame/mex_api.h"

#undef mexFunction  // this file defines the real one

namespace {
// As in the stand-in host: room for max(nlhs, 16) outputs.
constexpr int kOutputRoom = 16;
}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
  // A refused call leaves through Octave's error call, which unwinds this frame; Octave
  // reclaims every matrix and every mxCalloc block of the call itself.
  std::vector<mxArray*> outputs(static_cast<std::size_t>(std::max(nlhs, kOutputRoom)), nullptr);
  corti_pluginEntry(nlhs, outputs.data(), nrhs, prhs);
  const std::size_t room = static_cast<std::size_t>(std::max(nlhs, 1));
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    if (k < room)
      plhs[k] = outputs[k];
    else if (outputs[k])
      mxDestroyArray(outputs[k]);
  }
}
