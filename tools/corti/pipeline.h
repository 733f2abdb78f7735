// The model chain from sound to auditory-nerve activity, run through the stand-in host as a
// script would: each stage is a plug-in call, and the output of one is the input of the next.
//
//   gammatonedesign   the filterbank: nChannels ERB-spaced complex gammatone channels
//   phasorfilter      the sound through every channel
//   chirpcascade      (optional) each channel through the level-dependent chirp at its fc
//   haircell          the Meddis hair cell: cleft contents
//   adaptstage        a chain of adaptation loops, one call each
//   deadtime          the 1 ms refractory dead time on firing probabilities
//   softclip          static compression of the firing rate
//
// The conventions that join them, each in one place below:
//   level      the sound is scaled so that its RMS is `level` dB SPL in units of 20 uPa
//              (an RMS of 1 is 0 dB SPL); the filterbank keeps that scale at each fc.
//   activity   the adaptation loops take the cleft contents relative to rest, c / c0, so
//              that a resting channel starts every loop in equilibrium (the loops start
//              their divisors at 1).
//   firing     firing probability per sample = h c0 activity / fs, h = 50000 per second:
//              without adaptation loops that is the Meddis firing rate h c; at rest it is
//              65 spikes per second.
//   softclip   the compression takes the firing rate in units of 200 spikes per second.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace corti::chain {

enum class Stage { phasorfilter, chirpcascade, haircell, adaptstage, deadtime, softclip };
const char* name(Stage stage);
// The stage of that name, or false.
bool stageNamed(const std::string& text, Stage& stage);

// The adaptation loops' time constants, in seconds.
inline const std::vector<double> kLoopTimeConstants = {0.005, 0.05, 0.129, 0.253, 0.5};
// Meddis' firing-rate constant h: spikes per second per unit of cleft contents.
inline constexpr double kFiringRate = 50000;
// The firing rate that softclip maps to tanh(1).
inline constexpr double kSoftclipRate = 200;

struct Settings {
  int nChannels = 64;
  double fLow = 100;   // Hz
  double fHigh = 8000; // Hz
  bool chirp = false;
  std::vector<double> loops = kLoopTimeConstants;  // empty: no adaptation stage
  bool deadtime = true;
  bool softclip = true;
  Stage last = Stage::softclip;
};

// The stages the settings run, in order.
std::vector<Stage> stages(const Settings& settings);

// The sound scaled to an RMS of `level` dB SPL (re 20 uPa, the unit); silence stays silent.
std::vector<double> calibrate(const std::vector<double>& sound, double level);

// The loop coefficient of an adaptation loop with time constant tau seconds: exp(-1/(tau fs)).
double loopCoefficient(double tau, double fs);

// The filterbank: b, a and fc as gammatonedesign returns them.
struct Filterbank {
  host::Array b, a, fc;
  std::vector<double> centres() const;
};

class Runner {
 public:
  // Runs the plug-ins of `folder`.
  explicit Runner(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Filterbank design(double fs, const Settings& settings) const;

  // Called with each stage's name before it runs, with its position and the count.
  using Progress = std::function<void(const char* stage, int position, int count)>;
  // Called with every output as soon as it is made, under its variable name: the stage's
  // name, and "chirpcascade_level" for the chirp's level track. What a plug-in prints goes
  // to `console`.
  using Sink = std::function<void(const std::string& variable, const mxArray* output)>;

  // Runs the chain on `sound` (already calibrated) and returns the last stage's output.
  host::Array run(const std::vector<double>& sound, double fs, const Settings& settings,
                  const Filterbank& bank, const Sink& sink, const Progress& progress,
                  const std::function<void(const std::string&)>& console) const;

 private:
  host::CallResult call(const char* plugin, int nlhs, const std::vector<const mxArray*>& inputs,
                        const std::function<void(const std::string&)>& console) const;
  std::filesystem::path folder_;
};

}  // namespace corti::chain
