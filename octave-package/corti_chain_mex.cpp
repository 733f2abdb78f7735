// __corti_chain__: the chain library's engine for corti_chain.m, the Octave package's
// function for the whole chain. corti_chain.m checks the options and calls
//
//   s = __corti_chain__ (sound, fs, level, channels, low, high, chirp, loops, deadtime,
//                        softclip, stop, save)
//
// sound a real vector; high [] for the default; loops in seconds; stop "" for the last
// stage; save a cell of output names, or [] for every output. The sound is scaled to its
// RMS level as corti chain does, run through the engine block by block, and every saved
// output is written straight into its field, nSamples-by-nChannels: the struct has the
// fields of corti chain's chain.mat (fs, fc, b, a and the outputs) and `level` and
// `stages`.
#include <mex.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/engine.h"

namespace {

namespace chain = corti::chain;

// What the call gives wrong, as corti_chain.m's error; thrown out of the work so that
// every C++ object is gone before Octave's error call unwinds this frame.
struct Refused {
  std::string reason, text;
};

double number(const mxArray* m, const char* what) {
  if (!mxIsDouble(m) || mxIsComplex(m) || mxGetNumberOfElements(m) != 1)
    throw Refused{"badOption", std::string(what) + " must be a real number"};
  return mxGetScalar(m);
}

std::string text(const mxArray* m, const char* what) {
  if (!mxIsChar(m)) throw Refused{"badOption", std::string(what) + " must be text"};
  char* s = mxArrayToString(m);
  std::string t = s ? s : "";
  mxFree(s);
  return t;
}

mxArray* real(std::size_t rows, std::size_t cols, const std::vector<double>& v) {
  mxArray* m = mxCreateDoubleMatrix(rows, cols, mxREAL);
  std::copy(v.begin(), v.end(), mxGetPr(m));
  return m;
}

mxArray* complex(std::size_t rows, std::size_t cols, const std::vector<double>& re,
                 const std::vector<double>& im) {
  mxArray* m = mxCreateDoubleMatrix(rows, cols, mxCOMPLEX);
  std::copy(re.begin(), re.end(), mxGetPr(m));
  std::copy(im.begin(), im.end(), mxGetPi(m));
  return m;
}

void setField(mxArray* s, const char* name, mxArray* value) {
  mxAddField(s, name);
  mxSetField(s, 0, name, value);
}

mxArray* run(const mxArray* prhs[]) {
  const mxArray* soundIn = prhs[0];
  if (!mxIsDouble(soundIn) || mxIsComplex(soundIn) || mxIsSparse(soundIn) ||
      (mxGetM(soundIn) != 1 && mxGetN(soundIn) != 1))
    throw Refused{
        "badSound",
        "the sound must be a real double vector (mix several channels first, for example mean (x, 2))"};
  const std::size_t n = mxGetNumberOfElements(soundIn);
  if (n == 0) throw Refused{"badSound", "the sound is empty"};
  const double* sound = mxGetPr(soundIn);
  const double fs = number(prhs[1], "fs");
  const double level = number(prhs[2], "'level'");
  if (!std::isfinite(level)) throw Refused{"badOption", "'level' must be a finite number of dB SPL"};

  chain::Settings s;
  const double channels = number(prhs[3], "'channels'");
  if (!(channels >= 1 && channels <= 1e6 && channels == std::floor(channels)))
    throw Refused{"badOption", "'channels' must be a whole number from 1 to 1000000"};
  s.nChannels = static_cast<int>(channels);
  s.fLow = number(prhs[4], "'low'");
  s.fHigh = mxIsEmpty(prhs[5]) ? chain::defaultHigh(fs) : number(prhs[5], "'high'");
  s.chirp = mxIsLogicalScalarTrue(prhs[6]) || (mxIsDouble(prhs[6]) && mxGetScalar(prhs[6]) != 0);
  if (!mxIsDouble(prhs[7]) || mxIsComplex(prhs[7]))
    throw Refused{"badOption", "'loops' must be real time constants in seconds"};
  s.loops.assign(mxGetPr(prhs[7]), mxGetPr(prhs[7]) + mxGetNumberOfElements(prhs[7]));
  s.deadtime = mxIsLogicalScalarTrue(prhs[8]) || (mxIsDouble(prhs[8]) && mxGetScalar(prhs[8]) != 0);
  s.softclip = mxIsLogicalScalarTrue(prhs[9]) || (mxIsDouble(prhs[9]) && mxGetScalar(prhs[9]) != 0);
  const std::string stop = text(prhs[10], "'stop'");
  if (!stop.empty()) {
    if (!chain::stageNamed(stop, s.last))
      throw Refused{"badOption",
                    "'stop' must name a stage: phasorfilter, chirpcascade, haircell, adaptstage, deadtime or "
                    "softclip, got '" +
                        stop + "'"};
    const auto run = chain::stages(s);
    if (std::find(run.begin(), run.end(), s.last) == run.end())
      throw Refused{"badOption", "'stop' names " + stop + ", a stage that does not run"};
  }
  const std::string problem = chain::problem(fs, s);
  if (!problem.empty()) throw Refused{"badSettings", problem};

  std::vector<chain::Output> save;
  if (mxIsEmpty(prhs[11]) && !mxIsCell(prhs[11])) {
    save = chain::outputs(s);
  } else {
    if (!mxIsCell(prhs[11])) throw Refused{"badOption", "'save' must be a cell of output names"};
    const std::vector<chain::Output> made = chain::outputs(s);
    for (std::size_t k = 0; k < mxGetNumberOfElements(prhs[11]); ++k) {
      const mxArray* item = mxGetCell(prhs[11], k);
      const std::string name = item ? text(item, "every name in 'save'") : "";
      chain::Output output;
      if (!chain::outputNamed(name, output) || std::find(made.begin(), made.end(), output) == made.end())
        throw Refused{"badOption", "'save' names '" + name + "', which this chain does not make"};
      if (std::find(save.begin(), save.end(), output) == save.end()) save.push_back(output);
    }
    // In the chain's order, as the engine hands them out.
    std::sort(save.begin(), save.end(), [&](chain::Output x, chain::Output y) {
      return std::find(made.begin(), made.end(), x) < std::find(made.begin(), made.end(), y);
    });
  }

  std::size_t nonFinite = 0, first = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(sound[i]) && nonFinite++ == 0) first = i;
  if (nonFinite) {
    char where[160];
    std::snprintf(where, sizeof where,
                  "the sound holds %zu NaN or infinite sample%s, the first at sample %zu", nonFinite,
                  nonFinite == 1 ? "" : "s", first + 1);
    throw Refused{"nonFinite", where};
  }
  chain::Meter meter;
  meter.add(sound, n);
  const double gain = chain::levelGain(meter.rms(), level);
  if (!std::isfinite(gain)) throw Refused{"badSound", "the sound is too quiet to be scaled to that level"};

  chain::Engine engine(fs, s, gain, save);
  const chain::Design& bank = engine.design();
  const std::size_t nChannels = static_cast<std::size_t>(bank.nChannels);

  mxArray* result = mxCreateStructMatrix(1, 1, 0, nullptr);
  setField(result, "fs", mxCreateDoubleScalar(fs));
  setField(result, "fc", real(nChannels, 1, bank.fc));
  setField(result, "b", complex(nChannels, 1, bank.bRe, bank.bIm));
  setField(result, "a", complex(nChannels, 5, bank.aRe, bank.aIm));
  setField(result, "level", mxCreateDoubleScalar(level));
  const std::vector<chain::Stage> stages = engine.stages();
  mxArray* names = mxCreateCellMatrix(1, stages.size());
  for (std::size_t k = 0; k < stages.size(); ++k) mxSetCell(names, k, mxCreateString(chain::name(stages[k])));
  setField(result, "stages", names);
  std::map<chain::Output, double*> into;
  for (chain::Output output : save) {
    mxArray* m = mxCreateDoubleMatrix(n, output == chain::Output::x ? 1 : nChannels, mxREAL);
    into[output] = mxGetPr(m);
    setField(result, chain::name(output), m);
  }
  engine.process(sound, n, [&](const chain::Block& b) {
    double* out = into.at(b.output) + b.first;
    for (int ch = 0; ch < b.nChannels; ++ch)
      std::copy(b.data + static_cast<std::size_t>(ch) * static_cast<std::size_t>(b.nSamples),
                b.data + static_cast<std::size_t>(ch + 1) * static_cast<std::size_t>(b.nSamples),
                out + static_cast<std::size_t>(ch) * n);
  });
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
  (void)nlhs;
  std::string id, message;
  if (nrhs != 12) {
    id = "corti:corti_chain:nargin";
    message = "__corti_chain__ is called by corti_chain with twelve inputs";
  } else {
    try {
      plhs[0] = run(prhs);
      return;
    } catch (const Refused& r) {
      id = "corti:corti_chain:" + r.reason;
      message = r.text;
    } catch (const std::bad_alloc&) {
      id = "corti:corti_chain:noMemory";
      message =
          "not enough memory for the chain's outputs: give fewer 'channels', a shorter sound or fewer "
          "outputs to 'save'";
    } catch (const std::exception& e) {
      id = "corti:corti_chain:failed";
      message = e.what();
    }
  }
  mexErrMsgIdAndTxt(id.c_str(), "%s", message.c_str());
}
