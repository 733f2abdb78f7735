#include "job/analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "job/stimulus.h"

namespace corti::job::analysis {
namespace {

using chain::Output;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// Stimuli are made at kRate, which every stage runs at: the chain runs there.
Rates atKRate() {
  Rates r;
  r.sound = r.model = kRate;
  return r;
}

// The settings as they run at kRate.
chain::Settings runSettings(const Options& o) { return settingsAt(o, atKRate(), "the analysis's stimulus"); }

std::string rateUnits(const Options& o) {
  const chain::Settings s = runSettings(o);
  const chain::Output last = chain::outputOf(chain::stages(s).back());
  return last == Output::deadtime ? "firing rate (spikes/s)" : units(last, s);
}

// One tone of the protocol at kRate: silence, the tone, silence.
std::vector<double> toneOf(const Protocol& p, double frequency, double level) {
  std::vector<double> x(samples(p.lead + p.tone + p.tail));
  addTone(x, samples(p.lead), p.tone, frequency, level, p.ramp);
  return x;
}

// The protocol's bins (1 ms): the rest, the onset's first 20 and the tone's last 100.
struct Bins {
  std::size_t restFrom, lead, onsetTo, sustainedFrom, toneEnd;
};
Bins binsOf(const Protocol& p) {
  const auto ms = [](double v) { return static_cast<std::size_t>(std::lround(v)); };
  return {ms(p.restFrom), ms(p.lead), ms(p.lead + std::min(20.0, p.tone)),
          ms(p.lead + p.tone - std::min(100.0, p.tone)), ms(p.lead + p.tone)};
}

}  // namespace

std::vector<double> sweep(double low, double high, double step) {
  std::vector<double> v;
  for (double x = low; x <= high + 1e-9 * step; x += step) v.push_back(x);
  return v;
}

std::vector<double> logSpaced(double low, double high, int n) {
  std::vector<double> v;
  for (int k = 0; k < n; ++k) v.push_back(n == 1 ? low : low * std::pow(high / low, k / (n - 1.0)));
  return v;
}

std::vector<double> defaultLevels(bool tuning) { return sweep(0, 100, tuning ? 10 : 5); }

std::vector<double> defaultFrequencies() { return logSpaced(250, 8000, 11); }

double pascalGain() {
  Calibration pascal;
  pascal.pascal = true;
  return calibrate(pascal, 1, "").gain;
}

Response respond(const Options& o, const std::vector<double>& pascals, std::vector<Output> save) {
  const chain::Settings s = runSettings(o);
  Response r;
  r.last = chain::outputOf(chain::stages(s).back());
  r.scale = r.last == Output::deadtime ? kRate : 1;
  if (save.empty()) save = {r.last};
  r.result = chain::run(pascals, kRate, s, pascalGain(), save);
  r.n = pascals.size();
  if (r.result.nonFinite)
    throw std::runtime_error(std::string("the ") + chain::name(r.result.first.stage) +
                             " stage made a NaN or infinite value");
  return r;
}

std::size_t nearest(const std::vector<double>& fc, double f) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < fc.size(); ++k)
    if (std::fabs(fc[k] - f) < std::fabs(fc[best] - f)) best = k;
  return best;
}

std::size_t samples(double ms) { return static_cast<std::size_t>(std::lround(ms * kRate / 1000)); }

void addTone(std::vector<double>& x, std::size_t start, double ms, double frequency, double level,
             double rampMs) {
  stimulus::Request r;
  r.kind = "tone";
  r.frequency = frequency;
  r.level = level;
  r.duration = ms / 1000;
  r.ramp = rampMs;
  r.fs = kRate;
  const std::vector<double> s = stimulus::make(r);
  if (x.size() < start + s.size()) x.resize(start + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) x[start + i] += s[i];
}

std::vector<double> psth(const double* v, std::size_t n, double fs, double binMs, double scale) {
  const std::size_t bin = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(binMs * fs / 1000)));
  std::vector<double> out(n / bin);
  for (std::size_t k = 0; k < out.size(); ++k) {
    double sum = 0;
    for (std::size_t i = 0; i < bin; ++i) sum += v[k * bin + i];
    out[k] = scale * sum / static_cast<double>(bin);
  }
  return out;
}

double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t k = from; k < to; ++k) sum += v[k];
  return sum / static_cast<double>(to - from);
}

double crossing(const std::vector<double>& x, const std::vector<double>& y, double target) {
  for (std::size_t k = 0; k < y.size(); ++k)
    if (y[k] >= target) {
      if (k == 0) return x[0];
      return x[k - 1] + (target - y[k - 1]) / (y[k] - y[k - 1]) * (x[k] - x[k - 1]);
    }
  return kNaN;
}

double vectorStrength(const double* v, std::size_t from, std::size_t to, double fs, double f) {
  std::complex<double> sum = 0;
  double total = 0;
  for (std::size_t i = from; i < to; ++i) {
    sum += v[i] * std::polar(1.0, 2 * M_PI * f * static_cast<double>(i) / fs);
    total += v[i];
  }
  return std::abs(sum) / total;
}

PeriodHistogram periodHistogram(const double* v, std::size_t from, std::size_t to, double fs, double f,
                                int bins) {
  PeriodHistogram h;
  std::vector<double> sum(static_cast<std::size_t>(bins)), count(static_cast<std::size_t>(bins));
  for (std::size_t i = from; i < to; ++i) {
    const double cycles = f * static_cast<double>(i) / fs;
    const double phase = cycles - std::floor(cycles);
    const std::size_t b =
        std::min(static_cast<std::size_t>(phase * bins), static_cast<std::size_t>(bins - 1));
    sum[b] += v[i];
    count[b] += 1;
  }
  for (int b = 0; b < bins; ++b) {
    h.phase.push_back((b + 0.5) / bins);
    h.values.push_back(count[b] > 0 ? sum[b] / count[b] : kNaN);
  }
  h.vectorStrength = vectorStrength(v, from, to, fs, f);
  return h;
}

RateLevel rateLevel(const Options& o, double frequency, const std::vector<double>& levels,
                    const Protocol& protocol) {
  RateLevel r;
  r.frequency = frequency;
  r.levels = levels;
  r.units = rateUnits(o);
  const Bins b = binsOf(protocol);
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const Response response = respond(o, toneOf(protocol, frequency, levels[k]));
    const std::size_t ch = nearest(response.fc(), frequency);
    r.fc = response.fc()[ch];
    const std::vector<double> f =
        psth(response.column(response.last, ch), response.n, kRate, 1, response.scale);
    if (k == 0) r.spontaneous = mean(f, b.restFrom, b.lead);
    r.onset.push_back(*std::max_element(f.begin() + static_cast<std::ptrdiff_t>(b.lead),
                                        f.begin() + static_cast<std::ptrdiff_t>(b.onsetTo)));
    r.sustained.push_back(mean(f, b.sustainedFrom, b.toneEnd));
    r.psths.push_back(f);
  }
  r.saturation = *std::max_element(r.sustained.begin(), r.sustained.end());
  const double rise = r.saturation - r.spontaneous;
  r.threshold = crossing(levels, r.sustained, r.spontaneous + 0.1 * rise);
  r.dynamicRange = crossing(levels, r.sustained, r.spontaneous + 0.9 * rise) - r.threshold;
  return r;
}

Tuning tuningCurves(const Options& o, const std::vector<double>& frequencies,
                    const std::vector<double>& levels, double criterion, const Protocol& protocol) {
  Tuning t;
  t.frequencies = frequencies;
  t.levels = levels;
  t.criterion = criterion;
  t.units = rateUnits(o);
  const Bins b = binsOf(protocol);
  // sustained[channel][frequency][level], and each channel's rest from a silent run.
  std::vector<std::vector<std::vector<double>>> sustained;
  std::vector<double> rest;
  {
    const Response silence = respond(o, std::vector<double>(samples(protocol.lead + protocol.tone), 0.0));
    t.fc = silence.fc();
    for (std::size_t ch = 0; ch < t.fc.size(); ++ch) {
      const std::vector<double> f =
          psth(silence.column(silence.last, ch), silence.n, kRate, 1, silence.scale);
      rest.push_back(mean(f, b.sustainedFrom, b.toneEnd));
    }
  }
  sustained.assign(t.fc.size(), std::vector<std::vector<double>>(frequencies.size()));
  for (std::size_t j = 0; j < frequencies.size(); ++j)
    for (double level : levels) {
      const Response response = respond(o, toneOf(protocol, frequencies[j], level));
      for (std::size_t ch = 0; ch < t.fc.size(); ++ch) {
        const std::vector<double> f =
            psth(response.column(response.last, ch), response.n, kRate, 1, response.scale);
        sustained[ch][j].push_back(mean(f, b.sustainedFrom, b.toneEnd));
      }
    }
  for (std::size_t ch = 0; ch < t.fc.size(); ++ch) {
    std::vector<double> row;
    double best = kNaN, bestF = kNaN;
    for (std::size_t j = 0; j < frequencies.size(); ++j) {
      row.push_back(crossing(levels, sustained[ch][j], rest[ch] + criterion));
      if (!std::isnan(row.back()) && !(row.back() >= best)) best = row.back(), bestF = frequencies[j];
    }
    t.thresholds.push_back(row);
    t.bestThreshold.push_back(best);
    t.bestFrequency.push_back(bestF);
  }
  return t;
}

Excitation excitationPattern(const Options& o, double frequency, double level, const Protocol& protocol) {
  Excitation e;
  e.frequency = frequency;
  e.level = level;
  e.units = rateUnits(o);
  const Bins b = binsOf(protocol);
  const Response response = respond(o, toneOf(protocol, frequency, level));
  e.fc = response.fc();
  for (std::size_t ch = 0; ch < e.fc.size(); ++ch) {
    const std::vector<double> f =
        psth(response.column(response.last, ch), response.n, kRate, 1, response.scale);
    e.sustained.push_back(mean(f, b.sustainedFrom, b.toneEnd));
    if (ch == nearest(e.fc, frequency)) e.spontaneous = mean(f, b.restFrom, b.lead);
  }
  return e;
}

ToneResponse toneResponse(const Options& o, double frequency, double level, double binMs, int periodBins,
                          const Protocol& protocol) {
  ToneResponse t;
  t.frequency = frequency;
  t.level = level;
  t.binMs = binMs;
  t.units = rateUnits(o);
  const Response response = respond(o, toneOf(protocol, frequency, level));
  const std::size_t ch = nearest(response.fc(), frequency);
  t.fc = response.fc()[ch];
  const double* v = response.column(response.last, ch);
  t.psth = psth(v, response.n, kRate, binMs, response.scale);
  const double step =
      static_cast<double>(std::max<long>(1, std::lround(binMs * kRate / 1000))) * 1000 / kRate;
  for (std::size_t k = 0; k < t.psth.size(); ++k) t.time.push_back(static_cast<double>(k) * step);
  t.period = periodHistogram(v, samples(protocol.lead + std::min(30.0, protocol.tone)),
                             samples(protocol.lead + protocol.tone), kRate, frequency, periodBins);
  for (double& value : t.period.values) value *= response.scale;
  return t;
}

io::Plot plot(const RateLevel& r) {
  return io::Plot{
      "rate-level function, " + format("%g", r.frequency) + " Hz tone, channel at " + format("%.0f", r.fc) +
          " Hz",
      "level (dB SPL)",
      r.units,
      false,
      {{"sustained (last 100 ms)", r.levels, r.sustained}, {"onset (highest 1 ms)", r.levels, r.onset}},
      {},
      ""};
}

io::Plot plot(const Tuning& t) {
  io::Plot p{"iso-rate tuning curves: " + format("%g", t.criterion) + " above rest",
             "tone frequency (Hz)",
             "threshold (dB SPL)",
             true,
             {},
             {},
             ""};
  // At most eight channels drawn, spread over the bank.
  const std::size_t step = std::max<std::size_t>(1, (t.fc.size() + 7) / 8);
  for (std::size_t ch = 0; ch < t.fc.size(); ch += step)
    p.curves.push_back({"fc " + format("%.0f", t.fc[ch]) + " Hz", t.frequencies, t.thresholds[ch]});
  return p;
}

io::Plot plot(const Excitation& e) {
  return io::Plot{
      "excitation pattern, " + format("%g", e.frequency) + " Hz tone at " + format("%g", e.level) + " dB SPL",
      "channel centre frequency (Hz)",
      e.units,
      true,
      {{"sustained (last 100 ms)", e.fc, e.sustained}},
      {},
      ""};
}

io::Plot psthPlot(const ToneResponse& r) {
  return io::Plot{"PSTH, " + format("%g", r.frequency) + " Hz tone at " + format("%g", r.level) +
                      " dB SPL, channel at " + format("%.0f", r.fc) + " Hz",
                  "time (ms)",
                  r.units + ", " + format("%g", r.binMs) + " ms bins",
                  false,
                  {{"PSTH", r.time, r.psth}},
                  {},
                  ""};
}

io::Plot periodPlot(const ToneResponse& r) {
  return io::Plot{"period histogram, " + format("%g", r.frequency) + " Hz tone: vector strength " +
                      format("%.3f", r.period.vectorStrength),
                  "phase (cycles)",
                  r.units,
                  false,
                  {{"period histogram", r.period.phase, r.period.values}},
                  {},
                  ""};
}

}  // namespace corti::job::analysis
