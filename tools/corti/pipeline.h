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
//   level      the sound is scaled to the hair cell's input units, in which an RMS of 1 is
//              10 dB SPL: level L dB SPL gives an RMS of 10^((L - 10) / 20). The filterbank
//              keeps that scale at each fc. With it the mean cleft contents for a tone at
//              the channel's fc leave rest between 20 and 25 dB SPL, reach half their
//              range at about 38, 93 % at 60 and 99 % at 80 dB SPL, and saturate above.
//   activity   the adaptation loops take the cleft contents relative to rest, c / c0, so
//              that a resting channel starts every loop in equilibrium (the loops start
//              their divisors at 1).
//   firing     firing probability per sample = h c0 activity / fs, h = 50000 per second:
//              without adaptation loops that is the Meddis firing rate h c; at rest it is
//              65 spikes per second.
//   softclip   the compression takes the firing rate times the 1 ms dead time, the share of
//              the highest rate the dead time allows (1000 spikes per second).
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
// The firing rate that softclip maps to tanh(1): the highest the 1 ms dead time allows.
inline constexpr double kSoftclipRate = 1000;

struct Settings {
  int nChannels = 64;
  double fLow = 100;   // Hz
  double fHigh = 8000; // Hz
  bool chirp = false;
  std::vector<double> loops = kLoopTimeConstants;  // empty: no adaptation stage
  bool deadtime = true;
  bool softclip = true;
  Stage last = Stage::softclip;  // the stage to stop after, when it runs
};

// The stages the settings run, in order.
std::vector<Stage> stages(const Settings& settings);

// The level in dB SPL of an RMS of 1 in the hair cell's input units.
inline constexpr double kUnitLevel = 10;

// The sound scaled to an RMS of `level` dB SPL in those units; silence stays silent.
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
