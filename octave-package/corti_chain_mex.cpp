// __corti_chain__: the chain library's engine for corti_chain.m, the Octave package's
// function for the whole chain. corti_chain.m calls
//
//   s = __corti_chain__ (sound, fs, NAME, VALUE, ...)
//
// The settings go through the parser and the checks of every front end (job/settings.h):
// the names, units (times in ms, levels in dB SPL, frequencies in Hz) and refusals of the
// command and of Python, each raised with its identifier (corti:loops, corti:nonfinite,
// ...). The sound is run whole as corti chain runs a file (job/whole.h), every saved output
// written straight into its field, and the struct carries what corti chain's chain.mat
// does: fs, fc, b, a, t0, step, duration, level, gain, calibration, model, settings,
// NAME_units and the outputs (with frames also frame_rate, frame_length and hop), and
// level_text, stages and warnings.
#include <mex.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "job/settings.h"
#include "job/whole.h"

namespace {

namespace chain = corti::chain;
namespace job = corti::job;

// What the call gives wrong; thrown out of the work so that every C++ object is gone
// before Octave's error call unwinds this frame.
struct Refused {
  std::string identifier, text;
};

std::string text(const mxArray* m) {
  char* s = mxArrayToString(m);
  std::string t = s ? s : "";
  mxFree(s);
  return t;
}

// A setting's value as Octave gives it: true or false, a number, a vector of numbers, text,
// a cell of texts. Empty ([] or ""): the default, or no items for a list.
bool valueOf(const std::string& name, const mxArray* m, job::Value& value) {
  job::Kind kind = job::Kind::text;
  bool known = false;
  for (const job::Setting& s : job::settingTable())
    if (name == s.name) {
      kind = s.kind;
      known = true;
    }
  const bool list = kind == job::Kind::numbers || kind == job::Kind::texts;
  if (mxIsEmpty(m) && !list && known) return false;  // an unknown name is refused, whatever its value
  if (mxIsLogical(m) && mxGetNumberOfElements(m) == 1) {
    value = job::Value::of(mxIsLogicalScalarTrue(m));
  } else if (mxIsChar(m)) {
    value = job::Value::of(text(m));
  } else if (mxIsCell(m)) {
    std::vector<std::string> items;
    for (std::size_t k = 0; k < mxGetNumberOfElements(m); ++k) {
      const mxArray* item = mxGetCell(m, k);
      items.push_back(item && mxIsChar(item) ? text(item) : std::string(item ? mxGetClassName(item) : "[]"));
    }
    value = job::Value::of(items);
  } else if (mxIsDouble(m) && !mxIsComplex(m) && !mxIsSparse(m)) {
    const double* v = mxGetPr(m);
    const std::size_t n = mxGetNumberOfElements(m);
    if (n == 1 && !list)
      value = job::Value::of(v[0]);
    else
      value = job::Value::of(std::vector<double>(v, v + n));
  } else if (mxIsNumeric(m) && !mxIsComplex(m) && mxGetNumberOfElements(m) == 1) {
    value = job::Value::of(mxGetScalar(m));
  } else {
    value = job::Value::of(std::string(mxIsComplex(m) ? "complex " : "") + mxGetClassName(m));
  }
  return true;
}

// The sound as samples: a real vector of double or single, or of a fixed-point format's
// integers (int16 as audioread (..., "native") gives them), read into [-1, 1).
std::vector<double> samplesOf(const mxArray* m) {
  if (mxIsComplex(m) || mxIsSparse(m) || !(mxIsNumeric(m)) || (mxGetM(m) != 1 && mxGetN(m) != 1))
    throw Refused{"corti:sound",
                  "the sound must be a real vector (mix several channels first, for example mean (x, 2))"};
  const std::size_t n = mxGetNumberOfElements(m);
  std::vector<double> x(n);
  if (mxIsDouble(m)) {
    std::copy_n(mxGetPr(m), n, x.begin());
  } else if (mxIsSingle(m)) {
    const float* v = static_cast<const float*>(mxGetData(m));
    std::copy_n(v, n, x.begin());
  } else {
    const mxClassID id = mxGetClassID(m);
    const bool isSigned =
        id == mxINT8_CLASS || id == mxINT16_CLASS || id == mxINT32_CLASS || id == mxINT64_CLASS;
    const int bits = static_cast<int>(mxGetElementSize(m)) * 8;
    job::FixedPoint fixed;
    try {
      fixed = job::fixedPoint(isSigned, bits, mxGetClassName(m));
    } catch (const job::Refusal& r) {
      throw Refused{r.identifier(), r.what()};
    }
    const void* data = mxGetData(m);
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0;
      switch (id) {
        case mxINT8_CLASS:
          v = static_cast<const std::int8_t*>(data)[i];
          break;
        case mxINT16_CLASS:
          v = static_cast<const std::int16_t*>(data)[i];
          break;
        case mxINT32_CLASS:
          v = static_cast<const std::int32_t*>(data)[i];
          break;
        default:
          v = static_cast<const std::uint8_t*>(data)[i];
          break;
      }
      x[i] = (v - fixed.offset) * fixed.scale;
    }
  }
  return x;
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

void setField(mxArray* s, const std::string& name, mxArray* value) {
  mxAddField(s, name.c_str());
  mxSetField(s, 0, name.c_str(), value);
}

mxArray* run(int nrhs, const mxArray* prhs[]) {
  if (!mxIsDouble(prhs[1]) || mxIsComplex(prhs[1]) || mxGetNumberOfElements(prhs[1]) != 1)
    throw Refused{"corti:fs", "the sampling rate must be a real number of Hz"};
  const double soundRate = mxGetScalar(prhs[1]);
  job::Given given;
  for (int k = 2; k + 1 < nrhs; k += 2) {
    if (!mxIsChar(prhs[k]))
      throw Refused{"corti:setting",
                    std::string("a setting's name must be text, got ") + mxGetClassName(prhs[k])};
    std::string name = text(prhs[k]);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    job::Value value;
    if (valueOf(name, prhs[k + 1], value)) given.emplace_back(name, value);
  }
  const std::vector<double> sound = samplesOf(prhs[0]);
  std::unique_ptr<job::WholeSound> whole;
  try {
    whole = std::make_unique<job::WholeSound>(sound.data(), sound.size(), soundRate, job::parse(given));
  } catch (const job::Refusal& r) {
    throw Refused{r.identifier(), r.what()};
  }
  const job::Options& o = whole->options();
  const job::Rows& rows = whole->rows();
  // The outputs are at the model rate, fs; the sound's own is fs_sound.
  const double fs = whole->fs(), fsSound = whole->rates().sound;
  const chain::Design& bank = whole->design();
  const std::size_t nChannels = static_cast<std::size_t>(bank.nChannels);
  const bool frames = o.frameMs > 0;

  mxArray* result = mxCreateStructMatrix(1, 1, 0, nullptr);
  setField(result, "fs", mxCreateDoubleScalar(fs));
  setField(result, "fs_sound", mxCreateDoubleScalar(fsSound));
  setField(result, "fc", real(nChannels, 1, bank.fc));
  setField(result, "b", complex(nChannels, 1, bank.bRe, bank.bIm));
  setField(result, "a", complex(nChannels, 5, bank.aRe, bank.aIm));
  if (frames) {
    setField(result, "frame_rate", mxCreateDoubleScalar(fs / static_cast<double>(rows.hop)));
    setField(result, "frame_length", mxCreateDoubleScalar(static_cast<double>(rows.length) / fs));
    setField(result, "hop", mxCreateDoubleScalar(static_cast<double>(rows.hop) / fs));
  }
  setField(result, "t0", mxCreateDoubleScalar(rows.t0));
  setField(result, "step", mxCreateDoubleScalar(rows.step));
  setField(result, "duration", mxCreateDoubleScalar(static_cast<double>(whole->nSamples()) / fs));
  const job::Level& level = whole->level();
  setField(result, "level", mxCreateDoubleScalar(level.level));
  setField(result, "gain", mxCreateDoubleScalar(level.gain));
  setField(result, "calibration", mxCreateString(level.calibration.c_str()));
  setField(result, "level_text", mxCreateString(job::levelText(level).c_str()));
  setField(result, "model", mxCreateString(o.model.c_str()));
  setField(result, "settings", mxCreateString(job::settingsText(o, fs, fsSound).c_str()));
  const std::vector<chain::Stage> stages = whole->stages();
  mxArray* names = mxCreateCellMatrix(1, stages.size());
  for (std::size_t k = 0; k < stages.size(); ++k) mxSetCell(names, k, mxCreateString(chain::name(stages[k])));
  setField(result, "stages", names);
  // The samples taken as 0 now, and what the run keeps below, in the same place.
  setField(result, "warnings", mxCreateCellMatrix(0, 1));
  std::map<chain::Output, double*> into;
  std::map<chain::Output, mxArray*> made;
  for (chain::Output output : whole->saved()) {
    setField(result, std::string(chain::name(output)) + "_units",
             mxCreateString(job::units(output, o.settings, frames).c_str()));
    mxArray* m = mxCreateDoubleMatrix(rows.count, whole->columns(output), mxREAL);
    into[output] = mxGetPr(m);
    made[output] = m;
  }
  try {
    whole->run(into);
  } catch (const job::Refusal& r) {
    throw Refused{r.identifier(), r.what()};
  }
  const std::vector<std::string>& said = whole->warnings();
  mxArray* warnings = mxCreateCellMatrix(said.size(), 1);
  for (std::size_t k = 0; k < said.size(); ++k) mxSetCell(warnings, k, mxCreateString(said[k].c_str()));
  mxDestroyArray(mxGetField(result, 0, "warnings"));
  mxSetField(result, 0, "warnings", warnings);
  for (const auto& [output, m] : made) {
    mxArray* value = m;
    if (o.float32) {
      const std::size_t n = mxGetNumberOfElements(m);
      value = mxCreateNumericMatrix(mxGetM(m), mxGetN(m), mxSINGLE_CLASS, mxREAL);
      float* to = static_cast<float*>(mxGetData(value));
      const double* from = mxGetPr(m);
      for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
      mxDestroyArray(m);
    }
    setField(result, chain::name(output), value);
  }
  // The spike trains as chain.mat has them: columns in time order, channel and fibre
  // from 1, the fibres per channel and their type.
  job::SpikeTrains& trains = whole->spikeTrains();
  if (trains.on()) {
    const std::vector<corti::spikes::Spike>& all = trains.spikes();
    mxArray* times = mxCreateDoubleMatrix(all.size(), 1, mxREAL);
    mxArray* channels = mxCreateDoubleMatrix(all.size(), 1, mxREAL);
    mxArray* fibres = mxCreateDoubleMatrix(all.size(), 1, mxREAL);
    for (std::size_t k = 0; k < all.size(); ++k) {
      mxGetPr(times)[k] = static_cast<double>(all[k].sample) / fs;
      mxGetPr(channels)[k] = all[k].channel + 1;
      mxGetPr(fibres)[k] = all[k].fibre + 1;
    }
    mxArray* spiking = mxCreateStructMatrix(1, 1, 0, nullptr);
    setField(spiking, "times", times);
    setField(spiking, "channel", channels);
    setField(spiking, "fibre", fibres);
    setField(spiking, "fibres", mxCreateDoubleScalar(trains.fibres()));
    setField(spiking, "class", mxCreateString(trains.fibreClass().c_str()));
    setField(result, "spikes", spiking);
  }
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
  (void)nlhs;
  std::string id, message;
  if (nrhs < 2 || nrhs % 2 != 0) {
    id = "corti:corti_chain:nargin";
    message = "__corti_chain__ is called by corti_chain with a sound, its rate and NAME, VALUE pairs";
  } else {
    try {
      plhs[0] = run(nrhs, prhs);
      return;
    } catch (const Refused& r) {
      id = r.identifier;
      message = r.text;
    } catch (const std::bad_alloc&) {
      id = "corti:corti_chain:noMemory";
      message =
          "not enough memory for the chain's outputs: give fewer 'channels', a shorter sound, fewer outputs "
          "to "
          "'save' or 'frames'";
    } catch (const std::exception& e) {
      id = "corti:corti_chain:failed";
      message = e.what();
    }
  }
  mexErrMsgIdAndTxt(id.c_str(), "%s", message.c_str());
}
