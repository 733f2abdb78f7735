#include "job/validate.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "chain/engine.h"
#include "chain/gammachirp.h"
#include "job/analysis.h"
#include "job/stimulus.h"

namespace corti::job::validate {
namespace {

using chain::Output;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// ---- Stimuli, in pascals, and the chain on them: the analysis's (job/analysis.h).

using analysis::addTone;
using analysis::crossing;
using analysis::mean;
using analysis::nearest;
using analysis::samples;
using Ran = analysis::Response;

// A tone's peak in the hair cell's input units at `level` dB SPL RMS.
double peakOf(double level) { return std::sqrt(2.0) * pascalsAt(level) * analysis::pascalGain(); }

// The stimulus of `request` at kRate from sample `start`, added to x.
void add(std::vector<double>& x, std::size_t start, stimulus::Request request) {
  request.fs = kRate;
  const std::vector<double> s = stimulus::make(request);
  if (x.size() < start + s.size()) x.resize(start + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) x[start + i] += s[i];
}

// White Gaussian noise of `level` dB SPL from a fixed seed, with raised-cosine ramps of
// `rampMs`, added to x from sample `start`.
void addNoise(std::vector<double>& x, std::size_t start, double ms, double level, unsigned seed,
              double rampMs = 2.5) {
  stimulus::Request r;
  r.kind = "noise";
  r.level = level;
  r.duration = ms / 1000;
  r.ramp = rampMs;
  r.seed = seed;
  add(x, start, r);
}

Ran runChain(const Options& o, const std::vector<double>& sound, std::vector<Output> save = {}) {
  return analysis::respond(o, sound, std::move(save));
}

// The means of 1 ms frames of v[0, n), times `scale`.
std::vector<double> frames(const double* v, std::size_t n, double scale = 1) {
  return analysis::psth(v, n, kRate, 1, scale);
}

double rms(const double* v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t k = from; k < to; ++k) sum += v[k] * v[k];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Glasberg & Moore (1990): ERB(f) = 24.7 (4.37 f / 1000 + 1) Hz.
double erbOf(double f) { return 24.7 * (4.37 * f / 1000 + 1); }

// ---- The gammatone filterbank: ERB of each channel's power response.

// |H(f)|^2 of the impulse response h[0, n) at f Hz.
double power(const double* h, std::size_t n, double f) {
  const std::complex<double> step = std::polar(1.0, -2 * M_PI * f / kRate);
  std::complex<double> turn = 1, sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += h[i] * turn;
    turn *= step;
    if ((i & 1023) == 1023) turn /= std::abs(turn);  // kept on the unit circle
  }
  return std::norm(sum);
}

// The equivalent rectangular bandwidth of a real impulse response: the area of its power
// response over positive frequencies, fs/2 sum h^2 (Parseval), over its peak, found by a
// grid around fc and a golden-section search.
double erbOfResponse(const double* h, std::size_t n, double fc) {
  double energy = 0;
  for (std::size_t i = 0; i < n; ++i) energy += h[i] * h[i];
  const double span = erbOf(fc);
  double best = fc, bestPower = -1;
  for (double f = fc - span; f <= fc + span; f += span / 20) {
    const double p = f > 0 ? power(h, n, f) : -1;
    if (p > bestPower) bestPower = p, best = f;
  }
  double a = best - span / 20, b = best + span / 20;
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = b - g * (b - a), d = a + g * (b - a);
  double pc = power(h, n, c), pd = power(h, n, d);
  for (int k = 0; k < 30; ++k) {
    if (pc > pd) {
      b = d, d = c, pd = pc, c = b - g * (b - a), pc = power(h, n, c);
    } else {
      a = c, c = d, pc = pd, d = a + g * (b - a), pd = power(h, n, d);
    }
  }
  const double peak = std::max({pc, pd, bestPower});
  return kRate / 2 * energy / peak;
}

const double kErbAt[] = {250, 500, 1000, 2000, 4000, 8000};

Measured erbBandwidths(const Options& o) {
  // A click of one sample in 300 ms.
  std::vector<double> click;
  stimulus::Request r;
  r.kind = "click";
  r.duration = 0.3;
  r.width = 1000 / kRate;
  add(click, 0, r);
  const Ran ran = runChain(o, click, {Output::phasorfilter});
  const std::vector<double>& fc = ran.result.design.fc;
  io::Plot plot{"gammatone channels: equivalent rectangular bandwidth",
                "centre frequency (Hz)",
                "ERB of the power response (Hz)",
                true,
                {{"corti", {}, {}}},
                {},
                "Glasberg & Moore (1990)"};
  std::vector<double> erb(fc.size());
  for (std::size_t ch = 0; ch < fc.size(); ++ch) {
    erb[ch] = erbOfResponse(ran.column(Output::phasorfilter, ch), ran.n, fc[ch]);
    plot.curves[0].x.push_back(fc[ch]);
    plot.curves[0].y.push_back(erb[ch]);
  }
  Measured m;
  for (double f : kErbAt) {
    const std::size_t ch = nearest(fc, f);
    m.values["ratio " + format("%g", f)] = erb[ch] / erbOf(fc[ch]);
  }
  for (double f : analysis::sweep(100, 8000, 100))
    if (f <= fc.back() && f >= fc.front() && (f <= 1000 || static_cast<int>(f) % 1000 == 0))
      plot.published.push_back({f, erbOf(f), erbOf(f)});
  plot.logX = true;
  m.curves["gammatone-erb"] = plot;
  return m;
}

// ---- The adaptation-loop model: level code and forward masking, at the channel nearest 1 kHz.

// The loops' steady state for a steady input x in envelope units: each loop's output the
// square root of its input, so n loops give x^(1/2^n), in MU.
double steadyState(const chain::Settings& s, double x) {
  const chain::ModelUnits mu = chain::modelUnits(s.lowerLimit, s.loops.size());
  return (std::pow(std::max(x, s.lowerLimit), std::pow(0.5, static_cast<double>(s.loops.size()))) - mu.rest) *
         mu.scale;
}

Measured levelCode(const Options& o) {
  Rates atKRate;
  atKRate.sound = atKRate.model = kRate;
  const chain::Settings s = settingsAt(o, atKRate, "");
  const std::vector<double> levels = analysis::sweep(0, 100, 10);
  // 50 ms of silence, 300 ms of tone, 50 ms of silence; the rest over the first 50 ms.
  const analysis::RateLevel code = analysis::rateLevel(o, 1000, levels, {50, 300, 50, 2.5, 0});
  const std::vector<double>&sustained = code.sustained, &onset = code.onset;
  const double rest = code.spontaneous;
  std::vector<double> rule;
  for (double level : levels) {
    // The tone's envelope after half-wave rectification has the mean peak / pi, in
    // envelope units.
    const double envelope = peakOf(level) * chain::envelopeGain(chain::Stage::phasorfilter) / M_PI;
    rule.push_back(steadyState(s, envelope));
  }
  Measured m;
  m.values["rest"] = rest;
  m.values["rise"] = sustained.back() - sustained[2];
  double least = kInf, apart = 0;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    // Above the absolute threshold: at 0 dB SPL the tone's envelope is below the floor.
    if (levels[k] >= 10) least = std::min(least, onset[k] - sustained[k]);
    if (levels[k] >= 20) apart = std::max(apart, std::fabs(sustained[k] - rule[k]));
  }
  m.values["onset excess"] = least;
  m.values["rule"] = apart;
  io::Plot plot{"dau1996: steady-state level code, 1 kHz tone",
                "level (dB SPL)",
                "sustained output (MU)",
                false,
                {{"corti: sustained (last 100 ms)", levels, sustained}},
                {},
                "steady state x^(1/2^n) of the envelope (Dau et al. 1996a)"};
  for (std::size_t k = 0; k < levels.size(); ++k) plot.published.push_back({levels[k], rule[k], rule[k]});
  m.curves["dau1996-level"] = plot;
  m.curves["dau1996-onset"] = io::Plot{"dau1996: onset and sustained output, 1 kHz tone",
                                       "level (dB SPL)",
                                       "output (MU)",
                                       false,
                                       {{"corti: onset (highest 1 ms of the first 20)", levels, onset},
                                        {"corti: sustained", levels, sustained}},
                                       {},
                                       ""};
  return m;
}

// The time after `from` (in 1 ms frames) at which f, having fallen below `rest`, is back
// within 10 % of its deepest dip below it; NaN when it never is.
double recovery(const std::vector<double>& f, std::size_t from, double rest) {
  std::size_t deepest = from;
  for (std::size_t k = from; k < f.size(); ++k)
    if (f[k] < f[deepest]) deepest = k;
  const double dip = rest - f[deepest];
  if (dip <= 0) return kNaN;
  for (std::size_t k = deepest; k < f.size(); ++k)
    if (rest - f[k] <= 0.1 * dip) return static_cast<double>(k - from);
  return kNaN;
}

Measured forwardMasking(const Options& o) {
  // 50 ms of silence, 200 ms of noise at 80 dB SPL (seed 1996), then 600 ms of silence.
  std::vector<double> x(samples(850));
  addNoise(x, samples(50), 200, 80, 1996);
  const Ran ran = runChain(o, x);
  const std::vector<double> f = frames(ran.column(ran.last, nearest(ran.result.design.fc, 1000)), ran.n);
  const double rest = mean(f, 0, 50);
  Measured m;
  m.values["recovery"] = recovery(f, 250, rest);
  m.values["dip"] = *std::min_element(f.begin() + 250, f.end()) - rest;
  io::Plot plot{"dau1996: output after a noise masker, channel nearest 1 kHz",
                "time after the masker's offset (ms)",
                "output (MU)",
                false,
                {{"corti", {}, {}}},
                {},
                "forward masking gone 100-200 ms after offset (Dau et al. 1996b)"};
  for (std::size_t k = 230; k < f.size(); ++k) {
    plot.curves[0].x.push_back(static_cast<double>(k) - 250);
    plot.curves[0].y.push_back(f[k]);
  }
  plot.published = {{100, rest, rest}, {200, rest, rest}};
  m.curves["dau1996-forward-masking"] = plot;
  return m;
}

// ---- The auditory nerve: rate-level, PST, recovery and phase locking.

// The fit of r(t) = C + A exp(-t / tr) + B exp(-t / ts) to the PST (1 ms bins, t from the
// first): tr and ts over log-spaced grids (tr below ts / 2), A, B and C by least squares
// at each pair, the pair of least squared error.
struct Fit {
  double rapid = kNaN, shortTerm = kNaN, a = 0, b = 0, c = 0;
};
Fit fitPst(const std::vector<double>& r) {
  Fit best;
  double bestError = kInf;
  const std::size_t n = r.size();
  for (double lr = std::log(0.3); lr <= std::log(30.0); lr += 0.04)
    for (double ls = std::log(5.0); ls <= std::log(500.0); ls += 0.04) {
      const double tr = std::exp(lr), ts = std::exp(ls);
      if (tr > ts / 2) continue;
      // Normal equations of [1, e1, e2].
      double m[3][4] = {};
      for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k);
        const double basis[3] = {1, std::exp(-t / tr), std::exp(-t / ts)};
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
          m[i][3] += basis[i] * r[k];
        }
      }
      for (int i = 0; i < 3; ++i) {  // Gauss-Jordan with partial pivots
        int p = i;
        for (int j = i + 1; j < 3; ++j)
          if (std::fabs(m[j][i]) > std::fabs(m[p][i])) p = j;
        for (int j = 0; j < 4; ++j) std::swap(m[i][j], m[p][j]);
        if (m[i][i] == 0) break;
        for (int j = 0; j < 3; ++j)
          if (j != i) {
            const double q = m[j][i] / m[i][i];
            for (int l = 0; l < 4; ++l) m[j][l] -= q * m[i][l];
          }
      }
      const double c = m[0][3] / m[0][0], a = m[1][3] / m[1][1], b = m[2][3] / m[2][2];
      if (!std::isfinite(a + b + c)) continue;
      double error = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k);
        const double e = r[k] - (c + a * std::exp(-t / tr) + b * std::exp(-t / ts));
        error += e * e;
      }
      if (error < bestError) bestError = error, best = {tr, ts, a, b, c};
    }
  return best;
}

Measured nerveRates(const Options& o) {
  const std::vector<double> levels = analysis::sweep(0, 100, 5);
  // 100 ms of silence, 300 ms of tone, 300 ms of silence; spontaneous over 20-100 ms.
  const analysis::RateLevel rates = analysis::rateLevel(o, 1000, levels, {100, 300, 300, 2.5, 20});
  const std::vector<double>&sustained = rates.sustained, &onset = rates.onset;
  const double spontaneous = rates.spontaneous;
  const std::vector<double>& loud = rates.psths[16];  // the 80 dB SPL run's 1 ms frames
  Measured m;
  m.values["spontaneous"] = spontaneous;
  m.values["saturation"] = rates.saturation;
  m.values["dynamic range"] = rates.dynamicRange;
  const std::size_t at80 = 16;
  m.values["onset"] = onset[at80];
  m.values["onset ratio"] = onset[at80] / sustained[at80];
  // After the tone: the lowest 10 ms mean of the first 50 ms after its offset, and the
  // time from the offset until, after that dip, the 10 ms mean is back at 90 % of the
  // spontaneous rate. A rate that never falls below 90 % of spontaneous has no recovery
  // to time: none is measured (the lowest mean's own time would pass for one).
  double lowest = kInf, back = kNaN;
  std::size_t dip = 400;
  for (std::size_t k = 400; k < 450; ++k) {
    const double r = mean(loud, k, k + 10);
    if (r < lowest) lowest = r, dip = k;
  }
  if (lowest < 0.9 * spontaneous)
    for (std::size_t k = dip; k + 10 <= loud.size() && std::isnan(back); ++k)
      if (mean(loud, k, k + 10) >= 0.9 * spontaneous) back = static_cast<double>(k - 400);
  m.values["after offset"] = lowest / spontaneous;
  m.values["recovery"] = back;
  // The PST fit from the onset's peak to the tone's end.
  const std::size_t peak =
      static_cast<std::size_t>(std::max_element(loud.begin() + 100, loud.begin() + 120) - loud.begin());
  const std::vector<double> pst(loud.begin() + static_cast<std::ptrdiff_t>(peak), loud.begin() + 400);
  const Fit fit = fitPst(pst);
  // Adaptation is a decay: a component that grows over the tone (its amplitude not above
  // 0) adapts nothing, and its time constant is none.
  m.values["rapid"] = fit.a > 0 ? fit.rapid : kNaN;
  m.values["short-term"] = fit.b > 0 ? fit.shortTerm : kNaN;

  io::Plot rl{
      "nerve: rate-level function, 1 kHz tone, channel nearest 1 kHz",
      "level (dB SPL)",
      "firing rate (spikes/s)",
      false,
      {{"corti: sustained (last 100 ms)", levels, sustained}, {"corti: onset (highest 1 ms)", levels, onset}},
      {{0, 60, 80}, {100, 150, 300}},
      "spontaneous 60-80 (Liberman 1978), saturation 150-300 spikes/s (Sachs & Abbas 1974)"};
  m.curves["nerve-rate-level"] = rl;
  io::Plot pstPlot{"nerve: PST response, 1 kHz tone at 80 dB SPL",
                   "time after the tone's onset (ms)",
                   "firing rate (spikes/s, 1 ms bins)",
                   false,
                   {{"corti", {}, {}}, {"fit", {}, {}}},
                   {},
                   "onset several hundred to 1000 spikes/s (Westerman & Smith 1984)"};
  for (std::size_t k = 50; k < 700; ++k) {
    pstPlot.curves[0].x.push_back(static_cast<double>(k) - 100);
    pstPlot.curves[0].y.push_back(loud[k]);
  }
  for (std::size_t k = 0; k < pst.size(); ++k) {
    const double t = static_cast<double>(k);
    pstPlot.curves[1].x.push_back(static_cast<double>(peak + k) - 100);
    pstPlot.curves[1].y.push_back(fit.c + fit.a * std::exp(-t / fit.rapid) +
                                  fit.b * std::exp(-t / fit.shortTerm));
  }
  pstPlot.published = {{static_cast<double>(peak) - 100, 300, 1000}};
  m.curves["nerve-pst"] = pstPlot;
  return m;
}

// Vector strength of the firing at the tone's frequency, |sum p e^(i w t)| / sum p, over the
// tone's steady part (from 30 ms after its onset to its end), at the channel nearest it: the
// highest over the levels, as Johnson (1980) gives each fibre's synchronisation against
// frequency (synchrony grows with level from threshold, then holds or falls).
const double kSynchronyAt[] = {250, 500, 1000, 2000, 3000, 4000, 5000, 6000};
const double kSynchronyLevels[] = {30, 40, 50, 60, 70, 80};

Measured synchrony(const Options& o) {
  Measured m;
  io::Plot plot{"nerve: phase locking, the highest over 30-80 dB SPL",
                "frequency (Hz)",
                "vector strength",
                true,
                {{"corti", {}, {}}},
                {{250, 0.8, 0.9}, {500, 0.8, 0.9}, {4000, 0.1, 0.2}, {5000, 0, 0.1}, {6000, 0, 0.1}},
                "Johnson (1980)"};
  for (double f : kSynchronyAt) {
    double vs = 0;
    for (double level : kSynchronyLevels) {
      std::vector<double> x(samples(200));
      addTone(x, samples(20), 180, f, level);
      const Ran ran = runChain(o, x);
      const double* p = ran.column(ran.last, nearest(ran.result.design.fc, f));
      vs = std::max(vs, analysis::vectorStrength(p, samples(50), samples(200), kRate, f));
    }
    m.values["vs " + format("%g", f)] = vs;
    plot.curves[0].x.push_back(f);
    plot.curves[0].y.push_back(vs);
  }
  m.curves["nerve-phase-locking"] = plot;
  return m;
}

// ---- The chirp: the compensation filter's gain against exp(c theta), and its peak with level.

Measured chirpResponse(const Options& o) {
  const std::vector<Output> save = {Output::x, Output::phasorfilter, Output::gammachirp,
                                    Output::gammachirp_level};
  // A tone of 200 ms at fc + k ERB(fc); the last 100 ms measured.
  struct Response {
    double chirpDb, wholeDb, c;
  };
  double fc = 0;
  auto respond = [&](double k, double level) {
    std::vector<double> probe(samples(10));
    const chain::Result r0 = runChain(o, probe, {Output::phasorfilter}).result;
    const std::size_t ch = nearest(r0.design.fc, 1000);
    fc = r0.design.fc[ch];
    std::vector<double> x(samples(200));
    addTone(x, 0, 200, fc + k * erbOf(fc), level);
    const Ran ran = runChain(o, x, save);
    const std::size_t a = samples(100), b = samples(200);
    const double in = rms(ran.column(Output::x, 0), a, b);
    const double bank = rms(ran.column(Output::phasorfilter, ch), a, b);
    const double chirped = rms(ran.column(Output::gammachirp, ch), a, b);
    const double* track = ran.column(Output::gammachirp_level, ch);
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += track[i];
    return Response{20 * std::log10(chirped / bank), 20 * std::log10(chirped / in),
                    gammachirp::chirpAt(sum / static_cast<double>(b - a))};
  };
  Measured m;
  // The asymmetry at 60 dB SPL, against 20 log10 exp(c theta), theta = atan((f - fc) /
  // (b ERB(fc))), each tone with the c its level track gives.
  const std::vector<double> ks = analysis::sweep(-2, 2, 0.25);
  std::vector<Response> at60;
  for (double k : ks) at60.push_back(respond(k, 60));
  const double centre = at60[ks.size() / 2].chirpDb;
  io::Plot asym{"chirp: the compensation filter's gain at 60 dB SPL, channel nearest 1 kHz",
                "tone frequency from fc (ERB)",
                "gain relative to fc (dB)",
                false,
                {{"corti", {}, {}}},
                {},
                "exp(c theta), c at each tone's level (Irino & Patterson 1997)"};
  double squares = 0;
  int count = 0;
  for (std::size_t j = 0; j < ks.size(); ++j) {
    const double expected = 20 * std::log10(gammachirp::asymmetry(fc + ks[j] * erbOf(fc), fc, at60[j].c));
    const double got = at60[j].chirpDb - centre;
    if (ks[j] != 0) {
      squares += (got - expected) * (got - expected);
      ++count;
    }
    asym.curves[0].x.push_back(ks[j]);
    asym.curves[0].y.push_back(got);
    asym.published.push_back({ks[j], expected, expected});
  }
  m.values["asymmetry"] = std::sqrt(squares / count);
  m.curves["chirp-asymmetry"] = asym;
  // The whole filter's peak (bank and chirp) at 30 and 90 dB SPL, by a parabola through
  // the highest of a grid in dB, in ERB from fc.
  io::Plot shift{"chirp: the filter's response at two levels, channel nearest 1 kHz",
                 "tone frequency from fc (ERB)",
                 "gain (dB)",
                 false,
                 {},
                 {},
                 "peak at fc + c b ERB / 4, c falling with level (Irino & Patterson 2001)"};
  double peaks[2] = {};
  const double levels[2] = {30, 90};
  const std::vector<double> grid = analysis::sweep(-1.5, 1.5, 0.125);
  for (int l = 0; l < 2; ++l) {
    std::vector<double> gain;
    double cAtPeak = 0;
    for (double k : grid) gain.push_back(respond(k, levels[l]).wholeDb);
    const std::size_t top =
        static_cast<std::size_t>(std::max_element(gain.begin(), gain.end()) - gain.begin());
    double offset = 0;
    if (top > 0 && top + 1 < gain.size()) {
      const double y0 = gain[top - 1], y1 = gain[top], y2 = gain[top + 1];
      offset = 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2);
    }
    peaks[l] = grid[top] + offset * 0.125;
    cAtPeak = respond(peaks[l], levels[l]).c;
    shift.curves.push_back({"corti at " + format("%g", levels[l]) + " dB SPL", grid, gain});
    const double published = (gammachirp::peak(fc, cAtPeak) - fc) / erbOf(fc);
    shift.published.push_back({published, gain[top], gain[top]});
  }
  m.values["peak shift"] = peaks[1] - peaks[0];
  m.curves["chirp-peak"] = shift;
  return m;
}

// ---- The outer and middle ear: its gain at a tone's frequency, as the filterbank's
// channel nearest the tone sees it with the ear and without (the filterbank's own gain
// divides out), over the tone's steady part.

const double kEarAt[] = {1000, 4000, 8000};

Measured earGains(const Options& o) {
  Options bare = o;
  bare.settings.ear = chain::Ear::none;
  Measured m;
  for (double f : kEarAt) {
    std::vector<double> tone;
    addTone(tone, 0, 200, f, 60);
    const Ran with = runChain(o, tone), without = runChain(bare, tone);
    const std::size_t ch = nearest(with.result.design.fc, f);
    // From 100 ms, when the ear's FIR and the channel have settled, to the ramp.
    const std::size_t from = samples(100), to = samples(195);
    m.values["gain " + format("%g", f)] = 20 * std::log10(rms(with.column(with.last, ch), from, to) /
                                                          rms(without.column(without.last, ch), from, to));
  }
  return m;
}

// ---- With the ear: the nerve's rate threshold against frequency beside a listener's
// absolute threshold in quiet, free field, frontal incidence (ISO 389-7:2005, the
// threshold of ISO 226:2003), both relative to their values at 1 kHz.

const double kThresholdAt[] = {500, 1000, 2000, 4000, 8000};
const double kIsoThreshold[] = {4.4, 2.4, -1.3, -5.4, 12.6};  // dB SPL

Measured earThresholds(const Options& o) {
  std::vector<double> rate;
  for (double f : kThresholdAt) {
    // One channel at the tone's frequency, its rate-level function in 1 dB steps.
    Options one = o;
    one.settings.nChannels = 1;
    one.settings.fLow = one.settings.fHigh = f;
    rate.push_back(analysis::rateLevel(one, f, analysis::sweep(-20, 60, 1), {50, 200, 0, 2.5, 10}).threshold);
  }
  double sum = 0;
  for (std::size_t k = 0; k < rate.size(); ++k) {
    const double apart = (rate[k] - rate[1]) - (kIsoThreshold[k] - kIsoThreshold[1]);
    sum += apart * apart;
  }
  Measured m;
  m.values["threshold shape"] = std::sqrt(sum / static_cast<double>(rate.size()));
  io::Plot plot{"ear: the nerve's rate threshold with the ear, and a listener's, re 1 kHz",
                "frequency (Hz)",
                "threshold re 1 kHz (dB)",
                true,
                {{"corti: nerve, ear ansi2007 (10 % of the rise)", {}, {}}},
                {},
                "ISO 389-7:2005, free field, frontal"};
  for (std::size_t k = 0; k < rate.size(); ++k) {
    plot.curves[0].x.push_back(kThresholdAt[k]);
    plot.curves[0].y.push_back(rate[k] - rate[1]);
    const double iso = kIsoThreshold[k] - kIsoThreshold[1];
    plot.published.push_back({kThresholdAt[k], iso, iso});
  }
  m.curves["ear-threshold"] = plot;
  return m;
}

// The table. ERB ratios hold within 3 % of 1: a 4th-order gammatone of bandwidth 1.019 ERB
// has an ERB of 1.019 pi 6! / (2^6 3!^2) = 1.0004 ERB.
std::vector<Row> table() {
  std::vector<Row> t;
  const char* const bank = "model=dau1996 stop=phasorfilter save=phasorfilter";
  static const std::vector<std::string> erbNames = [] {
    std::vector<std::string> v;
    for (double f : kErbAt) v.push_back("ratio " + format("%g", f));
    return v;
  }();
  static const std::vector<std::string> erbQuantities = [] {
    std::vector<std::string> v;
    for (double f : kErbAt) v.push_back("ERB / ERB(fc), channel nearest " + format("%g", f) + " Hz");
    return v;
  }();
  for (std::size_t k = 0; k < std::size(kErbAt); ++k)
    t.push_back({erbQuantities[k].c_str(), "dau1996", bank, erbBandwidths, erbNames[k].c_str(), 0.97, 1.03,
                 "1 (24.7 (4.37 fc/1000 + 1) Hz)", "3 %", "Glasberg & Moore (1990)"});
  const char* const dau = "model=dau1996";
  t.push_back({"output at rest (MU)", "dau1996", dau, levelCode, "rest", -0.5, 0.5, "0 MU at the floor",
               "0.5 MU", "Dau et al. (1996a)"});
  t.push_back({"sustained rise, 20 to 100 dB SPL, 1 kHz tone (MU)", "dau1996", dau, levelCode, "rise", 60,
               kInf, "about logarithmic in level, about 1 MU/dB", "at least 60 MU", "Dau et al. (1996a)"});
  t.push_back({"sustained from the loops' steady state, 20-100 dB SPL (MU)", "dau1996", dau, levelCode,
               "rule", 0, 3, "x^(1/2^n) of the envelope x, n loops (x^(1/32) for five)", "3 MU",
               "Dau et al. (1996a)"});
  t.push_back({"onset above sustained, least over 10-100 dB SPL (MU)", "dau1996", dau, levelCode,
               "onset excess", 1e-9, kInf, "onsets passed almost linearly, above sustained", "above 0",
               "Dau et al. (1996a)"});
  t.push_back({"forward masking: 90 % recovery after an 80 dB noise (ms)", "dau1996", dau, forwardMasking,
               "recovery", 100, 200, "about 100-200 ms", "none", "Dau et al. (1996b)"});
  const char* const nerve = "model=nerve";
  t.push_back({"spontaneous rate (spikes/s)", "nerve", nerve, nerveRates, "spontaneous", 50, 90,
               "60-80 spikes/s (high-SR fibres)", "10 spikes/s", "Liberman (1978)"});
  t.push_back({"sustained saturation rate (spikes/s)", "nerve", nerve, nerveRates, "saturation", 150, 300,
               "about 150-300 spikes/s", "none", "Sachs & Abbas (1974)"});
  t.push_back({"dynamic range, 10-90 % of the sustained rise (dB)", "nerve", nerve, nerveRates,
               "dynamic range", 15, 35, "about 20-30 dB (high-SR fibres)", "5 dB", "Sachs & Abbas (1974)"});
  t.push_back({"onset rate at 80 dB SPL (spikes/s)", "nerve", nerve, nerveRates, "onset", 300, 1100,
               "several hundred to about 1000 spikes/s", "100 spikes/s", "Westerman & Smith (1984)"});
  t.push_back({"onset over sustained at 80 dB SPL", "nerve", nerve, nerveRates, "onset ratio", 2, kInf,
               "several times the sustained rate", "at least 2", "Westerman & Smith (1984)"});
  t.push_back({"rapid adaptation time constant, PST fit (ms)", "nerve", nerve, nerveRates, "rapid", 1, 10,
               "a few ms (about 1-10)", "none", "Westerman & Smith (1984)"});
  t.push_back({"short-term adaptation time constant, PST fit (ms)", "nerve", nerve, nerveRates, "short-term",
               20, 80, "about 60 ms (about 20-80)", "none", "Westerman & Smith (1984)"});
  t.push_back({"after an 80 dB tone: lowest 10 ms rate over spontaneous", "nerve", nerve, nerveRates,
               "after offset", 0, 0.9, "below spontaneous after offset", "at most 0.9",
               "Harris & Dallos (1979)"});
  t.push_back({"after an 80 dB tone: back at 90 % of spontaneous (ms)", "nerve", nerve, nerveRates,
               "recovery", 50, 250, "back over about 100-200 ms", "50 ms", "Harris & Dallos (1979)"});
  t.push_back({"vector strength, 500 Hz, highest over 30-80 dB SPL", "nerve", nerve, synchrony, "vs 500", 0.7,
               1, "about 0.8-0.9 below 1 kHz", "0.1", "Johnson (1980)"});
  t.push_back({"vector strength, 4 kHz, highest over 30-80 dB SPL", "nerve", nerve, synchrony, "vs 4000", 0.1,
               0.2, "about 0.1-0.2 at 4 kHz", "none", "Johnson (1980)"});
  t.push_back({"vector strength, 6 kHz, highest over 30-80 dB SPL", "nerve", nerve, synchrony, "vs 6000", 0,
               0.1, "near the noise floor by 5-6 kHz", "at most 0.1", "Johnson (1980)"});
  const char* const chirp = "model=nerve chirp stop=gammachirp channels=1 low=1000 high=1000";
  t.push_back({"chirp gain from exp(c theta), fc +- 2 ERB (dB rms)", "chirp", chirp, chirpResponse,
               "asymmetry", 0, 0.5, "exp(c theta), theta = atan((f - fc) / (1.019 ERB(fc)))", "0.5 dB rms",
               "Irino & Patterson (1997)"});
  t.push_back({"chirp: the filter's peak from 30 to 90 dB SPL (ERB)", "chirp", chirp, chirpResponse,
               "peak shift", -kInf, -0.05, "downward: c falls with level", "at least 0.05 ERB down",
               "Irino & Patterson (2001)"});
  // ANSI S3.4-2007, free field (frontal) to eardrum plus the middle ear's effective
  // transfer, at the table's frequencies.
  const char* const ear = "model=nerve ear=ansi2007 stop=phasorfilter save=phasorfilter";
  t.push_back({"outer and middle ear: gain at 1 kHz (dB)", "ear", ear, earGains, "gain 1000", -0.5, 0.5,
               "0.0 dB (+2.6 outer, -2.6 middle)", "0.5 dB", "ANSI S3.4-2007; Glasberg & Moore (2006)"});
  t.push_back({"outer and middle ear: gain at 4 kHz (dB)", "ear", ear, earGains, "gain 4000", 7.1, 8.1,
               "+7.6 dB (+14.2 outer, -6.6 middle)", "0.5 dB", "ANSI S3.4-2007; Glasberg & Moore (2006)"});
  t.push_back({"outer and middle ear: gain at 8 kHz (dB)", "ear", ear, earGains, "gain 8000", -10.9, -9.9,
               "-10.4 dB (+1.8 outer, -12.2 middle)", "0.5 dB", "ANSI S3.4-2007; Glasberg & Moore (2006)"});
  t.push_back({"nerve with the ear: rate threshold re 1 kHz from ISO's, 0.5-8 kHz (dB rms)", "ear",
               "model=nerve ear=ansi2007", earThresholds, "threshold shape", 0, 3,
               "+2.0, -3.7, -7.8, +10.2 dB at 0.5, 2, 4, 8 kHz re 1 kHz", "3 dB rms", "ISO 389-7 (2005)"});
  return t;
}

}  // namespace

const std::vector<Row>& rows() {
  static const std::vector<Row> t = table();
  return t;
}

std::vector<std::string> presets() {
  std::vector<std::string> names;
  for (const Row& row : rows())
    if (std::find(names.begin(), names.end(), row.preset) == names.end()) names.push_back(row.preset);
  return names;
}

Options settingsOf(const std::string& text) {
  Given given;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    const Setting* setting = nullptr;
    for (const Setting& s : settingTable())
      if (name == s.name) setting = &s;
    if (!setting) throw Refusal("corti:setting", "no setting is named '" + name + "'");
    if (setting->kind == Kind::flag) {
      const std::string v = eq == std::string::npos ? "true" : word.substr(eq + 1);
      if (v != "true" && v != "false")
        throw Refusal("corti:" + name, name + " takes true or false, got '" + v + "'");
      given.emplace_back(name, Value::of(v == "true"));
    } else {
      if (eq == std::string::npos)
        throw Refusal("corti:" + name, name + " needs a value: " + name + "=VALUE");
      given.emplace_back(name, Value::commandLine(word.substr(eq + 1)));
    }
  }
  return parse(given);
}

bool Report::holds() const {
  for (const Outcome& o : outcomes)
    if (!o.holds) return false;
  return true;
}

Report run(const std::string& preset, const std::string& more,
           const std::function<void(const Outcome&)>& progress) {
  Report report;
  // Each measuring function once for each settings' text: its rows share the run, and
  // the reason it failed.
  struct Ran {
    Measure measure;
    std::string settings;
    Measured measured;
    std::string error;
  };
  std::vector<Ran> done;
  for (const Row& row : rows()) {
    if (!preset.empty() && preset != row.preset) continue;
    Outcome outcome{&row, std::string(row.settings) + (more.empty() ? "" : " " + more), 0, false, ""};
    const Ran* ran = nullptr;
    for (const Ran& r : done)
      if (r.measure == row.measure && r.settings == outcome.settings) ran = &r;
    if (!ran) {
      Ran r{row.measure, outcome.settings, {}, ""};
      try {
        r.measured = row.measure(settingsOf(outcome.settings));
        for (const auto& [name, plot] : r.measured.curves) report.curves[name] = plot;
      } catch (const std::exception& e) {
        r.error = e.what();
      }
      done.push_back(std::move(r));
      ran = &done.back();
    }
    const Measured* measured = ran->error.empty() ? &ran->measured : nullptr;
    if (measured) {
      const auto it = measured->values.find(row.value);
      if (it == measured->values.end()) throw std::logic_error(std::string("no value named ") + row.value);
      outcome.value = it->second;
      outcome.holds = outcome.value >= row.low && outcome.value <= row.high;
    } else {
      outcome.value = kNaN;
      outcome.error = ran->error;
    }
    report.outcomes.push_back(outcome);
    if (progress) progress(report.outcomes.back());
  }
  return report;
}

std::string shown(double value) {
  if (std::isnan(value)) return "-";
  return format("%.4g", value);
}

std::string rangeText(double low, double high) {
  if (low == -kInf) return "at most " + shown(high);
  if (high == kInf) return "at least " + shown(low);
  return shown(low) + " to " + shown(high);
}

namespace {

std::string verdict(const Outcome& o) {
  if (!o.error.empty()) return "FAILS (" + o.error + ")";
  return o.holds ? "holds" : "FAILS";
}

}  // namespace

std::string markdown(const Report& report) {
  std::string text =
      "| quantity | preset | corti | published | tolerance (holds within) | source | verdict |\n"
      "| --- | --- | --- | --- | --- | --- | --- |\n";
  for (const Outcome& o : report.outcomes)
    text += std::string("| ") + o.row->quantity + " | " + o.row->preset + " | " + shown(o.value) + " | " +
            o.row->published + " | " + o.row->tolerance + " (" + rangeText(o.row->low, o.row->high) + ") | " +
            o.row->source + " | " + verdict(o) + " |\n";
  return text;
}

std::string text(const Report& report) {
  std::vector<std::vector<std::string>> cells = {
      {"quantity", "corti", "published", "tolerance (holds within)", "source", "verdict"}};
  for (const Outcome& o : report.outcomes)
    cells.push_back({o.row->quantity, shown(o.value), o.row->published,
                     std::string(o.row->tolerance) + " (" + rangeText(o.row->low, o.row->high) + ")",
                     o.row->source, verdict(o)});
  std::vector<std::size_t> width(cells[0].size());
  for (const auto& line : cells)
    for (std::size_t k = 0; k < line.size(); ++k) width[k] = std::max(width[k], line[k].size());
  std::string out;
  for (const auto& line : cells) {
    std::string l;
    for (std::size_t k = 0; k < line.size(); ++k)
      l += line[k] + (k + 1 < line.size() ? std::string(width[k] - line[k].size() + 2, ' ') : "");
    out += l + "\n";
  }
  return out;
}

}  // namespace corti::job::validate
