#include "chain/chain.h"

#include <algorithm>
#include <cmath>

#include "chain/envelope.h"
#include "filterbanks/gammatonedesign.h"
#include "transduction/haircell.h"
#include "transduction/haircellparam.h"

namespace corti::chain {
namespace {

// The tables below must be in the order of their enumerations.
constexpr const char* kStageNames[] = {"phasorfilter", "chirpcascade", "gammachirp", "ihclowpass",
                                       "haircell",     "halfwave",     "lowpass",    "floor",
                                       "adaptstage",   "deadtime",     "softclip"};
constexpr const char* kOutputNames[] = {
    "x",          "phasorfilter",     "chirpcascade", "chirpcascade_level",
    "gammachirp", "gammachirp_level", "ihclowpass",   "haircell",
    "halfwave",   "lowpass",          "floor",        "adaptstage",
    "deadtime",   "softclip"};

std::string number(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

}  // namespace

const char* name(Stage stage) { return kStageNames[static_cast<int>(stage)]; }

const char* name(ChirpFilter filter) {
  return name(filter == ChirpFilter::gammachirp ? Stage::gammachirp : Stage::chirpcascade);
}

const char* name(Ear ear) { return ear == Ear::ansi2007 ? "ansi2007" : "none"; }

bool earNamed(const std::string& text, Ear& ear) {
  for (Ear e : {Ear::none, Ear::ansi2007})
    if (text == name(e)) {
      ear = e;
      return true;
    }
  return false;
}

// The position of `text` in a table of names, or -1.
template <std::size_t N>
int indexOf(const char* const (&names)[N], const std::string& text) {
  for (std::size_t k = 0; k < N; ++k)
    if (text == names[k]) return static_cast<int>(k);
  return -1;
}

bool stageNamed(const std::string& text, Stage& stage) {
  const int k = indexOf(kStageNames, text);
  if (k >= 0) stage = static_cast<Stage>(k);
  return k >= 0;
}

const char* name(Output output) { return kOutputNames[static_cast<int>(output)]; }

bool outputNamed(const std::string& text, Output& output) {
  const int k = indexOf(kOutputNames, text);
  if (k >= 0) output = static_cast<Output>(k);
  return k >= 0;
}

Output outputOf(Stage stage) {
  switch (stage) {
    case Stage::phasorfilter:
      return Output::phasorfilter;
    case Stage::chirpcascade:
      return Output::chirpcascade;
    case Stage::gammachirp:
      return Output::gammachirp;
    case Stage::ihclowpass:
      return Output::ihclowpass;
    case Stage::haircell:
      return Output::haircell;
    case Stage::halfwave:
      return Output::halfwave;
    case Stage::lowpass:
      return Output::lowpass;
    case Stage::floor:
      return Output::floor;
    case Stage::adaptstage:
      return Output::adaptstage;
    case Stage::deadtime:
      return Output::deadtime;
    case Stage::softclip:
      return Output::softclip;
  }
  return Output::x;
}

double defaultHigh(double fs) { return std::min(Settings{}.fHigh, 0.4 * fs); }

std::vector<Stage> stages(const Settings& s) {
  std::vector<Stage> out{Stage::phasorfilter};
  if (s.chirp)
    out.push_back(s.chirpFilter == ChirpFilter::gammachirp ? Stage::gammachirp : Stage::chirpcascade);
  if (s.ihcOrder > 0) out.push_back(Stage::ihclowpass);
  if (s.haircell) out.push_back(Stage::haircell);
  if (!s.haircell && s.halfwave) out.push_back(Stage::halfwave);
  if (!s.haircell && s.lowpass != 0) out.push_back(Stage::lowpass);
  if (!s.haircell && s.lowerLimit != 0) out.push_back(Stage::floor);
  if (!s.loops.empty()) out.push_back(Stage::adaptstage);
  if (s.deadtime) out.push_back(Stage::deadtime);
  if (s.softclip) out.push_back(Stage::softclip);
  for (std::size_t k = 0; k < out.size(); ++k)
    if (out[k] == s.last) out.resize(k + 1);
  return out;
}

std::string problem(double fs, const Settings& s) {
  if (!(std::isfinite(fs) && fs > 0))
    return "the sampling rate must be a positive number, got " + number(fs) + " Hz";
  if (s.nChannels < 1) return "the filterbank needs at least 1 channel, got " + std::to_string(s.nChannels);
  if (!(s.fLow > 0 && s.fLow <= s.fHigh && s.fHigh < fs / 2))
    return "frequency range " + number(s.fLow) + " to " + number(s.fHigh) +
           " Hz: the centre frequencies must satisfy 0 < low <= high < fs/2 = " + number(fs / 2) + " Hz";
  for (double tau : s.loops)
    if (!(tau > 0 && std::isfinite(tau)))
      return "adaptation-loop time constants must be above 0 s, got " + number(tau) + " s";
  const bool envelope = s.halfwave || s.lowpass != 0 || s.lowerLimit != 0;
  if (s.haircell && envelope)
    return "the envelope stages (halfwave, lowpass, floor) take the hair cell's place: not both";
  if (s.ihcOrder < 0)
    return "the inner hair cell's low-pass takes an order of 0 (none) or more, got " +
           std::to_string(s.ihcOrder);
  if (s.ihcOrder > 0 && !s.haircell)
    return "the inner hair cell's low-pass goes before the hair cell: not without it";
  if (s.ihcOrder > 0 && !(s.ihcCorner > 0 && std::isfinite(s.ihcCorner)))
    return "the inner hair cell's low-pass corner must be above 0 Hz, got " + number(s.ihcCorner) + " Hz";
  if (!s.fibre.empty() && fibreNamed(s.fibre) == nullptr)
    return "no hair-cell parameter set for fibre " + s.fibre;
  if (s.lowpass != 0 && !(s.lowpass > 0 && s.lowpass < fs / 2))
    return "the low-pass corner must lie within (0, fs/2) = (0, " + number(fs / 2) + ") Hz, got " +
           number(s.lowpass) + " Hz";
  if (s.lowerLimit != 0 && !(s.lowerLimit > 0 && std::isfinite(s.lowerLimit)))
    return "the floor must be above 0, got " + number(s.lowerLimit);
  if (!s.haircell && !s.loops.empty() && s.lowerLimit == 0)
    return "adaptation loops after the envelope need a floor above 0, where they rest";
  if (!s.haircell && (s.deadtime || s.softclip))
    return "deadtime and softclip take firing from the hair cell: not after the envelope stages";
  const std::string limit = limitProblem(s);
  if (!limit.empty()) return limit;
  if (s.threads < 0)
    return "the chain runs on at least 1 thread (0: one per core), got " + std::to_string(s.threads);
  return rateProblem(fs, s);
}

std::string limitProblem(const Settings& s) {
  if (s.limit == 0) return "";
  if (!(s.limit > 0 && std::isfinite(s.limit)))
    return "limit takes 0 (no limiter) or a limiting factor above 0, got " + number(s.limit);
  if (s.haircell)
    return "limit bounds the onsets of the envelope model's adaptation loops, which rest on its floor "
           "(model dau1996): not the loops after the hair cell";
  const std::vector<Stage> run = stages(s);
  if (s.loops.empty() || std::find(run.begin(), run.end(), Stage::adaptstage) == run.end())
    return "limit bounds the onsets of the adaptation loops, and none run";
  const double lowest = overshoot::lowestLimit(restingInput(s.lowerLimit, s.loops.size() - 1));
  if (!(s.limit > lowest))
    return "limit must be above " + number(lowest) + " for " + std::to_string(s.loops.size()) +
           " loops on the floor " + number(s.lowerLimit) + " (the last loop's ceiling above 1), got " +
           number(s.limit);
  return "";
}

double lowestHaircellRate() { return haircell::lossRate + haircell::reuptakeRate; }

double lowestHaircellRate(const Settings& s) {
  const Fibre* f = s.fibre.empty() ? nullptr : fibreNamed(s.fibre);
  return f ? f->l + f->r : lowestHaircellRate();
}

std::string rateProblem(double fs, const Settings& s) {
  const std::vector<Stage> run = stages(s);
  const auto runs = [&](Stage stage) { return std::find(run.begin(), run.end(), stage) != run.end(); };
  if (runs(Stage::ihclowpass) && !(s.ihcCorner < fs / 2))
    return "the inner hair cell's low-pass corner of " + number(s.ihcCorner) +
           " Hz must lie below fs/2 = " + number(fs / 2) + " Hz; run the chain at a model rate above " +
           number(2 * s.ihcCorner) +
           " Hz (the rate setting, to which the sound is resampled), or stop before the low-pass";
  const double lowest = lowestHaircellRate(s);
  if (!runs(Stage::haircell) || fs >= lowest) return "";
  return "the hair cell's step is not accurate at " + number(fs) + " Hz: its cleft loses transmitter at " +
         number(lowest) +
         " per second (loss and reuptake), more than a sample holds below that rate, so its cleft contents "
         "and firing would go negative; run the chain at a model rate of at least " +
         number(lowest) +
         " Hz (the rate setting, to which the sound is resampled; the step is more accurate at 44100 Hz or "
         "more), or stop before the hair cell";
}

Design design(double fs, const Settings& s) {
  Design d;
  d.nChannels = s.nChannels;
  const std::size_t n = static_cast<std::size_t>(s.nChannels);
  d.bRe.resize(n);
  d.bIm.resize(n);
  d.aRe.resize(n * gammatonedesign::nA);
  d.aIm.resize(n * gammatonedesign::nA);
  d.fc.resize(n);
  gammatonedesign::trans(fs, s.nChannels, s.fLow, s.fHigh, d.bRe.data(), d.bIm.data(), d.aRe.data(),
                         d.aIm.data(), d.fc.data());
  return d;
}

double loopCoefficient(double tau, double fs) { return std::exp(-1 / (tau * fs)); }

// Beside the plain sum of squares, the same sums of samples scaled by 2^-600 and 2^600
// (exact: powers of two), for the sounds whose squares overflow or vanish.
constexpr double kDown = 0x1p-600, kUp = 0x1p600;

void Meter::add(const double* samples, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double x = samples[k];
    sum_ += x * x;
    const double down = x * kDown, up = x * kUp;
    loud_ += down * down;
    quiet_ += up * up;
  }
  count_ += n;
}

double Meter::rms() const {
  const double n = static_cast<double>(count_);
  // Squares beyond the largest double: every sample under 2^-600 keeps its place in the
  // scaled sum, and those smaller than 2^63 add less than its last bit.
  if (std::isinf(sum_) && std::isfinite(loud_)) return std::sqrt(loud_ / n) * kUp;
  // Squares that vanish: every sample is below 2^-450, so none overflows scaled up.
  if (sum_ < 0x1p-900) return std::sqrt(quiet_ / n) * kDown;
  return std::sqrt(sum_ / n);
}

double levelGain(double rms, double level) {
  if (rms == 0) return 1;
  return std::pow(10.0, (level - kUnitLevel) / 20) / rms;
}

double fullScaleGain(double fullScale) { return levelGain(std::sqrt(0.5), fullScale); }

double fullScaleLevel(double rms, double fullScale) {
  if (rms == 0) return -INFINITY;
  return fullScale + 20 * std::log10(rms / std::sqrt(0.5));
}

std::vector<double> calibrate(const std::vector<double>& sound, double level) {
  Meter meter;
  meter.add(sound.data(), sound.size());
  const double gain = levelGain(meter.rms(), level);
  std::vector<double> out(sound);
  for (double& v : out) v = v * gain;
  return out;
}

Fibre fibre(const char* name, double spontaneousRate, double saturationRate, double unitLevel,
            const char* spontaneous) {
  // Meddis, Hewitt and Shackleton (1990), Table I: release, loss, reuptake and reprocessing
  // per second, and the permeability's offset A in the stimulus units. The replenishment
  // rate is 8 per second in place of the table's 5.05: with the table's y, a fibre whose
  // rate rises from 65 to 210 spikes per second (Sachs and Abbas 1974) takes about 280 ms
  // after an 80 dB SPL tone to come back to 90 % of its spontaneous rate; with 8 it takes
  // about 170 ms, as Harris and Dallos (1979) measured.
  const double A = 5, g = 2000, y = 8, l = 2500, r = 6580, x = 66.31;
  const double deadTime = 0.001;  // s: the dead time's rates in, from the rates out
  const double rest = spontaneousRate / (1 - spontaneousRate * deadTime);
  const double loud = saturationRate / (1 - saturationRate * deadTime);
  // The cleft's steady state c = k y / (y (l + r) + k l) at the release rate k: at g / 2
  // for the loud tone, which sets h; at k0 = g A / (A + B) for rest, which sets B.
  const double half = g / 2;
  const double h = loud * (y * (l + r) + half * l) / (half * y);
  const double c0 = rest / h;
  const double k0 = c0 * y * (l + r) / (y - c0 * l);
  const double B = A * (g - k0) / k0;
  return {name, A, B, g, y, l, r, x, h, unitLevel, spontaneousRate, saturationRate, spontaneous};
}

const std::vector<Fibre>& fibres() {
  // One set for each spontaneous-rate class of cat auditory-nerve fibres (Liberman 1978:
  // high above 18, medium 0.5 to 18, low below 0.5 spikes per second), each at a typical
  // rate of its class, all saturating at 210 spikes per second (Sachs and Abbas 1974:
  // about 150 to 300). The classes differ in B, which sets the resting release; the unit
  // level puts the high spontaneous rate's threshold for a tone at the channel's fc near
  // 20 dB SPL, and with it the medium's rate rises from about 30 and the low's from 40.
  static const std::vector<Fibre> sets = {
      fibre("high", 65, 210, 0, "above 18 spikes per second"),
      fibre("medium", 5, 210, 0, "0.5 to 18 spikes per second"),
      fibre("low", 0.2, 210, 0, "below 0.5 spikes per second"),
  };
  return sets;
}

const Fibre* fibreNamed(const std::string& name) {
  for (const Fibre& f : fibres())
    if (name == f.name) return &f;
  return nullptr;
}

namespace {

const Fibre* fibreOf(const Settings& s) { return s.fibre.empty() ? nullptr : fibreNamed(s.fibre); }

}  // namespace

double stimulusGain(const Settings& s) {
  const Fibre* f = fibreOf(s);
  return f ? std::pow(10.0, (kUnitLevel - f->unitLevel) / 20) : 1;
}

double restingCleft(const Settings& s) {
  const Fibre* f = fibreOf(s);
  return f ? haircellparam::coefficients(1, {f->A, f->B, f->g, f->y, f->l, f->r, f->x}).rest.c : haircell::c0;
}

double firingRate(const Settings& s) {
  const Fibre* f = fibreOf(s);
  return f ? f->h : kFiringRate;
}

double activityGain(const Settings& s) { return 1 / restingCleft(s); }

double firingGain(Stage from, double fs, const Settings& s) {
  return firingRate(s) * (from == Stage::adaptstage ? restingCleft(s) : 1) / fs;
}

double softclipGain(Stage before, double fs, const Settings& s) {
  return (before == Stage::deadtime ? 1 : firingGain(before, fs, s)) * fs / kSoftclipRate;
}

double envelopeGain(Stage before) {
  return before == Stage::phasorfilter || before == Stage::chirpcascade || before == Stage::gammachirp
             ? std::pow(10.0, (kUnitLevel - kEnvelopeLevel) / 20)
             : 1;
}

double restingDivisor(double floor, std::size_t loop) {
  double d = floor;
  for (std::size_t k = 0; k <= loop; ++k) d = std::sqrt(d);
  return d;
}

double restingInput(double floor, std::size_t loop) {
  return loop == 0 ? floor : restingDivisor(floor, loop - 1);
}

ModelUnits modelUnits(double floor, std::size_t nLoops) {
  const double rest = nLoops == 0 ? floor : restingDivisor(floor, nLoops - 1);
  return {rest, 100 / (1 - rest)};
}

}  // namespace corti::chain
