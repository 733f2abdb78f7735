// The mexFunction of one plug-in: its host-free entry (frame/entry.h) called on the host's
// matrices. Compiled into each plug-in with CORTI_PLUGIN_ENTRY set to the plug-in's name,
// for the stand-in host and, with CORTI_OCTAVE_MEX, for Octave.
#include <string>

#include "frame/entry.h"
#include "frame/mex_api.h"

#ifndef CORTI_PLUGIN_ENTRY
#error "CORTI_PLUGIN_ENTRY names the plug-in whose entry this mexFunction calls"
#endif

namespace corti::entry {
void CORTI_PLUGIN_ENTRY(frame::Host& host);
}

namespace corti::frame {
namespace {

// The call as the entry sees it, on the host's matrices. Outputs go into plhs as they are
// made, so that the host owns them whether or not the call ends normally.
class MexHost final : public Host {
 public:
  MexHost(mxArray* plhs[], int nrhs, const mxArray* const prhs[]) : plhs_(plhs), nrhs_(nrhs), prhs_(prhs) {}

  int inputs() const override { return nrhs_; }
  bool isDouble(int k) const override { return mxIsDouble(prhs_[k]) && !mxIsSparse(prhs_[k]); }
  std::uint64_t rows(int k) const override { return static_cast<std::uint64_t>(mxGetM(prhs_[k])); }
  std::uint64_t cols(int k) const override { return static_cast<std::uint64_t>(mxGetN(prhs_[k])); }
  Data data(int k) override {
    const mxArray* m = prhs_[k];
    return {mxGetPr(m), mxIsComplex(m) ? mxGetPi(m) : nullptr};
  }
  double first(int k) override { return mxGetScalar(prhs_[k]); }

  double* real(int slot, int rows, int cols) override {
    plhs_[slot] = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxREAL);
    return mxGetPr(plhs_[slot]);
  }
  ComplexData complex(int slot, int rows, int cols) override {
    plhs_[slot] = mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxCOMPLEX);
    return {mxGetPr(plhs_[slot]), mxGetPi(plhs_[slot])};
  }

  void print(const char* text) override { mexPrintf("%s", text); }
  // Scratch memory comes from the host's mxCalloc (frame/nfarray_host.cpp) and is reclaimed
  // when the entry returns.
  void run(KernelCall kernel) override { kernel(); }

 private:
  mxArray** plhs_;
  int nrhs_;
  const mxArray* const* prhs_;
};

}  // namespace
}  // namespace corti::frame

CORTI_PLUGIN_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  std::string id, message;
  {
    corti::frame::MexHost host(plhs, nrhs, prhs);
    try {
      corti::entry::CORTI_PLUGIN_ENTRY(host);
      return;
    } catch (const corti::frame::Refusal& refusal) {
      id = refusal.identifier();
#ifdef CORTI_OCTAVE_MEX
      // Octave puts the MEX function's name, the plug-in's, before the message itself.
      message = refusal.text();
#else
      message = refusal.message();
#endif
    }
  }
  // The host's error call does not return; it leaves from here, outside the handler.
  mexErrMsgIdAndTxt(id.c_str(), "%s", message.c_str());
}
