// The analysis of the chain's responses: PSTHs, period histograms and vector strength,
// rate-level functions with their threshold, dynamic range and saturation, iso-rate tuning
// curves and excitation patterns. What corti analyze prints and draws, what Python's
// corti.analysis gives, and what corti validate measures: one implementation.
//
// Stimuli are made by job/stimulus.h in pascals at kRate and the chain, of any settings, runs
// on them calibrated as pascals, so that a level in dB SPL is the stimulus's own. A
// response's "rate" is the last stage's output, times the rate when that is firing
// probability per sample (deadtime: spikes per second).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "io/plot.h"
#include "job/settings.h"

namespace corti::job::analysis {

// The rate every stimulus is made and run at: 48 samples a millisecond, so that 1 ms bins
// hold whole periods of tones at whole multiples of 1 kHz.
inline constexpr double kRate = 48000;

// What every front end takes when it is not given: the tone's frequency and level, the
// tuning curves' criterion (in the rate's units), the PSTH's bin (ms) and the period
// histogram's bins.
inline constexpr double kFrequency = 1000, kLevel = 60, kCriterion = 20, kBinMs = 1;
inline constexpr int kPeriodBins = 32;
// The levels from low to high in steps of `step` (high included), and n frequencies from
// low to high spaced evenly in log frequency.
std::vector<double> sweep(double low, double high, double step);
std::vector<double> logSpaced(double low, double high, int n);
// The levels swept by default: 0 to 100 dB SPL in 5 dB steps, in 10 dB steps for tuning
// curves; their frequencies: 11 from 250 to 8000 Hz.
std::vector<double> defaultLevels(bool tuning = false);
std::vector<double> defaultFrequencies();

// The chain's outputs for one sound.
struct Response {
  chain::Result result;
  std::size_t n = 0;  // samples
  chain::Output last = chain::Output::x;
  const double* column(chain::Output output, std::size_t ch) const {
    return result.outputs.at(output).data() + ch * n;
  }
  // The factor that makes the last stage's output a rate (see above): kRate for deadtime,
  // else 1.
  double scale = 1;
  const std::vector<double>& fc() const { return result.design.fc; }
};

// The settings' chain on `pascals` at kRate, calibrated as pascals, saving `save` ({}: the
// last stage's output). Throws Refusal for settings that cannot run at kRate and
// std::runtime_error when a stage makes a NaN or infinite value.
Response respond(const Options& o, const std::vector<double>& pascals, std::vector<chain::Output> save = {});
// The factor the chain puts on pascals.
double pascalGain();

// The channel whose centre frequency is nearest f.
std::size_t nearest(const std::vector<double>& fc, double f);

// A tone of `frequency` Hz at `level` dB SPL for `ms`, with raised-cosine ramps of `rampMs`,
// at kRate, added to x from sample `start` (x grows to hold it).
void addTone(std::vector<double>& x, std::size_t start, double ms, double frequency, double level,
             double rampMs = 2.5);
// Samples of `ms` milliseconds at kRate.
std::size_t samples(double ms);

// The post-stimulus time histogram: the mean of v in each bin of `binMs` at fs (whole bins
// only), times `scale`.
std::vector<double> psth(const double* v, std::size_t n, double fs, double binMs, double scale = 1);
// The mean of v[from, to).
double mean(const std::vector<double>& v, std::size_t from, std::size_t to);
// The x where y, rising along x, first reaches `target`, interpolated; NaN when it never
// does.
double crossing(const std::vector<double>& x, const std::vector<double>& y, double target);

// Vector strength of v[from, to) at f Hz: |sum v e^(i 2 pi f t)| / sum v.
double vectorStrength(const double* v, std::size_t from, std::size_t to, double fs, double f);
// The period histogram of v[from, to) at f Hz: the mean of v in each of `bins` bins of the
// period, by phase in cycles (each bin's centre), and the vector strength.
struct PeriodHistogram {
  std::vector<double> phase, values;
  double vectorStrength = 0;
};
PeriodHistogram periodHistogram(const double* v, std::size_t from, std::size_t to, double fs, double f,
                                int bins);

// A tone's timing: silence, tone and silence in ms, its ramps; the rest is measured over
// [restFrom, lead) ms of the silence before it, the onset is the highest 1 ms bin of its
// first 20 ms, the sustained response the mean of its last 100 ms.
struct Protocol {
  double lead = 100, tone = 300, tail = 300, ramp = 2.5, restFrom = 20;
};

// The rate-level function of a tone at the channel nearest its frequency.
struct RateLevel {
  double frequency = 0, fc = 0;
  std::vector<double> levels, sustained, onset;
  std::vector<std::vector<double>> psths;  // 1 ms bins of each level's whole response
  double spontaneous = 0;                  // the rest, from the first level's run
  // Read off the sustained rates: the highest (saturation); the levels where they first
  // rise 10 % and 90 % of the way from spontaneous to it, the first the threshold and their
  // distance the dynamic range (dB). NaN where they never do.
  double saturation = 0, threshold = 0, dynamicRange = 0;
  std::string units;  // of the rates, in words
};
RateLevel rateLevel(const Options& o, double frequency, const std::vector<double>& levels,
                    const Protocol& protocol = {});

// The iso-rate tuning curves: for each channel, the level of a tone at each frequency whose
// sustained rate first reaches `criterion` above the channel's rest (NaN when none of the
// levels does); best frequency and threshold of each channel at the lowest.
struct Tuning {
  std::vector<double> frequencies, levels, fc;
  std::vector<std::vector<double>> thresholds;  // [channel][frequency]
  std::vector<double> bestFrequency, bestThreshold;
  double criterion = 0;
  std::string units;
};
Tuning tuningCurves(const Options& o, const std::vector<double>& frequencies,
                    const std::vector<double>& levels, double criterion,
                    const Protocol& protocol = {20, 100, 0, 2.5, 0});

// The excitation pattern of a tone: every channel's sustained rate against its fc.
struct Excitation {
  double frequency = 0, level = 0;
  std::vector<double> fc, sustained;
  double spontaneous = 0;  // the rest of the channel nearest the tone
  std::string units;
};
Excitation excitationPattern(const Options& o, double frequency, double level, const Protocol& protocol = {});

// The response of one tone at the channel nearest its frequency: its PSTH (bins of `binMs`,
// from the sound's start) and its period histogram over the tone's steady part (from 30 ms
// after its onset to its end).
struct ToneResponse {
  double frequency = 0, level = 0, fc = 0, binMs = 1;
  std::vector<double> time, psth;  // ms, each bin's start
  PeriodHistogram period;
  std::string units;
};
ToneResponse toneResponse(const Options& o, double frequency, double level, double binMs, int periodBins,
                          const Protocol& protocol = {});

// Their figures.
io::Plot plot(const RateLevel& r);
io::Plot plot(const Tuning& t);
io::Plot plot(const Excitation& e);
io::Plot psthPlot(const ToneResponse& r);
io::Plot periodPlot(const ToneResponse& r);

}  // namespace corti::job::analysis
