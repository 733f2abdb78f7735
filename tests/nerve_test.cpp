// The auditory-nerve presets measured as a physiologist measures a fibre: a tone at the
// centre frequency of the channel nearest it, the firing rate in spikes per second (the dead
// time's probability per sample times fs) at rest, over the tone's first milliseconds and over
// its sustained part, and the vector strength of the sustained firing. Each preset is held to
// the cat's fibres: meddis1990 to sustained rates of 150 spikes per second and more, to the
// spontaneous rate of its fibre type, and to phase locking that falls above 1 kHz as Johnson
// (1980) measured; meddis1986 to the bits of the nerve of earlier releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "host/plugin_chain.h"
#include "job/settings.h"
#include "tests/support.h"

namespace corti::test {
namespace {

constexpr double kFs = 48000;
constexpr double kPi = 3.14159265358979323846;

chain::Settings preset(const std::string& model, const std::string& fibre = "") {
  job::Given given = {{"model", job::Value::of(model)}, {"channels", job::Value::of(24.0)}};
  if (!fibre.empty()) given.push_back({"fibre", job::Value::of(fibre)});
  chain::Settings s = job::parse(given).settings;
  s.fHigh = 8000;
  return s;
}

struct Response {
  double spontaneous = 0;  // before the tone, after the model has settled
  double onset = 0;        // the highest 1-ms bin of the tone's first 10 ms
  double sustained = 0;    // its last 100 ms
  double vectorStrength = 0;
};

// 100 ms of silence, then a 300 ms tone of `frequency` Hz at `level` dB SPL (RMS), through
// the chain; the deadtime output of the channel nearest the tone.
Response measure(const chain::Settings& s, double frequency, double level) {
  const std::size_t silence = static_cast<std::size_t>(0.1 * kFs), tone = static_cast<std::size_t>(0.3 * kFs);
  std::vector<double> x(silence + tone, 0.0);
  for (std::size_t i = 0; i < tone; ++i)
    x[silence + i] = std::sqrt(2.0) * std::sin(2 * kPi * frequency * static_cast<double>(i) / kFs);
  // An RMS of 1 over the tone is 10 dB SPL in the hair cell's input units.
  const double gain = std::pow(10.0, (level - chain::kUnitLevel) / 20);
  const chain::Result r = chain::run(x, kFs, s, gain, {chain::Output::deadtime});
  int nearest = 0;
  for (int ch = 0; ch < r.design.nChannels; ++ch)
    if (std::fabs(std::log(r.design.fc[ch] / frequency)) <
        std::fabs(std::log(r.design.fc[nearest] / frequency)))
      nearest = ch;
  const double* p =
      r.outputs.at(chain::Output::deadtime).data() + static_cast<std::size_t>(nearest) * x.size();
  auto rate = [&](std::size_t from, std::size_t n) {
    double sum = 0;
    for (std::size_t i = from; i < from + n; ++i) sum += p[i];
    return sum / static_cast<double>(n) * kFs;
  };
  Response out;
  const std::size_t fifty = static_cast<std::size_t>(0.05 * kFs),
                    five = static_cast<std::size_t>(0.005 * kFs);
  out.spontaneous = rate(silence - fifty, fifty);
  for (std::size_t k = 0; k < 10; ++k)
    out.onset = std::max(out.onset, rate(silence + k * five / 5, five / 5));
  const std::size_t last = static_cast<std::size_t>(0.1 * kFs), from = x.size() - last;
  out.sustained = rate(from, last);
  std::complex<double> phasor = 0;
  double total = 0;
  for (std::size_t i = from; i < x.size(); ++i) {
    phasor += p[i] * std::polar(1.0, 2 * kPi * frequency * static_cast<double>(i) / kFs);
    total += p[i];
  }
  out.vectorStrength = std::abs(phasor) / total;
  return out;
}

// The measured table, for the documentation: spontaneous rate, sustained and onset rates at
// 20..100 dB SPL for a 1 kHz tone, vector strength at 0.25..6 kHz (80 dB SPL).
void printTable(const std::string& model, const std::string& fibre) {
  chain::Settings s = preset(model, fibre);
  std::printf("%s fibre=%s: spontaneous %.1f spikes/s\n", model.c_str(), fibre.c_str(),
              measure(s, 1000, -100).spontaneous);
  for (double level : {20, 30, 40, 50, 60, 70, 80, 90, 100}) {
    const Response r = measure(s, 1000, level);
    std::printf("  1 kHz %3.0f dB SPL: onset %6.1f sustained %6.1f spikes/s\n", level, r.onset, r.sustained);
  }
  for (double f : {250, 500, 1000, 2000, 3000, 4000, 5000, 6000}) {
    std::printf("  VS %5.0f Hz:", f);
    for (double level : {30, 40, 50, 60, 70, 80}) std::printf(" %.3f", measure(s, f, level).vectorStrength);
    std::printf("\n");
  }
}

// The cat's fibres, each type by its own preset and fibre: the spontaneous rate of its class
// (Liberman 1978), sustained rates at 80 dB SPL within what the class reaches (high
// spontaneous-rate fibres 150 to 300 spikes per second: Sachs and Abbas 1974), an onset
// above the sustained rate, and phase locking of about 0.7 to 0.8 at 500 Hz falling to at
// most 0.2 at 4 kHz and near the floor at 6 kHz (Johnson 1980), at 60 dB SPL.
TEST(NervePreset, FiresAsTheCatsFibresOfItsType) {
  struct Case {
    const char* model;
    const char* fibre;
    double spontLow, spontHigh;
    double riseLow, riseHigh;            // the sustained rate's rise over spontaneous at 30 dB SPL
    double sustainedLow, sustainedHigh;  // at 80 dB SPL
  };
  // A high spontaneous-rate fibre's threshold lies near 15 dB SPL, the others' higher.
  const Case cases[] = {
      {"nerve", "", 60, 80, 30, 100, 150, 300},  // the default fibre: high spontaneous rate
      {"meddis1990", "high", 60, 80, 30, 100, 150, 300},
      {"meddis1990", "medium", 0.5, 18, 0, 10, 100, 300},
      {"meddis1990", "low", 0, 0.5, 0, 2, 50, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " fibre " + c.fibre);
    const chain::Settings s = preset(c.model, c.fibre);
    const Response rest = measure(s, 1000, -100);
    EXPECT_GE(rest.spontaneous, c.spontLow);
    EXPECT_LT(rest.spontaneous, c.spontHigh);
    // The set's B and h solve the steady state for its own spontaneous rate.
    const chain::Fibre* fibre = chain::fibreNamed(s.fibre);
    ASSERT_NE(fibre, nullptr);
    EXPECT_NEAR(rest.spontaneous, fibre->spontaneousRate, 0.002 * fibre->spontaneousRate);
    const double rise = measure(s, 1000, 30).sustained - rest.spontaneous;
    EXPECT_GE(rise, c.riseLow);
    EXPECT_LE(rise, c.riseHigh);
    const Response loud = measure(s, 1000, 80);
    EXPECT_GE(loud.sustained, c.sustainedLow);
    EXPECT_LE(loud.sustained, c.sustainedHigh);
    EXPECT_GT(loud.onset, 1.25 * loud.sustained);
    EXPECT_GE(measure(s, 500, 60).vectorStrength, 0.65);
    EXPECT_LE(measure(s, 4000, 60).vectorStrength, 0.2);
    EXPECT_LE(measure(s, 6000, 60).vectorStrength, 0.06);
  }
}

// Silence leaves every fibre type at rest from the first sample: the inner hair cell's
// low-pass starts at the resting permeability, and the hair cell at its set's resting cleft.
TEST(NervePreset, SilenceStaysAtRestFromTheFirstSample) {
  for (const char* fibre : {"high", "medium", "low"}) {
    SCOPED_TRACE(fibre);
    const chain::Settings s = preset("meddis1990", fibre);
    const std::vector<double> silence(2000, 0.0);
    const chain::Result r = chain::run(silence, kFs, s, 1, {chain::Output::haircell});
    const double c0 = chain::restingCleft(s);
    for (double c : r.outputs.at(chain::Output::haircell)) ASSERT_NEAR(c, c0, 1e-9 * c0);
  }
}

// meddis1986 is the nerve of earlier releases: the plug-ins haircell and deadtime, one after
// the other, bit for bit.
TEST(NervePreset, Meddis1986IsTheFixedConstantHairCellAndDeadTime) {
  const double fs = 16000;
  std::vector<double> x(static_cast<std::size_t>(0.2 * fs), 0.0);
  for (std::size_t i = 0; i < x.size() / 2; ++i)
    x[i + x.size() / 4] = std::sin(2 * kPi * 1000 * static_cast<double>(i) / fs);
  chain::Settings s = preset("meddis1986");
  s.nChannels = 6;
  s.fHigh = 6000;
  chain::Settings plugins;  // what the plug-ins run: haircell, then deadtime on h c / fs
  plugins.nChannels = 6;
  plugins.fHigh = 6000;
  plugins.loops.clear();
  plugins.softclip = false;
  const chain::Runner runner(pluginFolder());
  const chain::Filterbank bank = runner.design(fs, plugins);
  const double gain = chain::levelGain(1 / std::sqrt(2.0), 70);
  std::vector<double> scaled = x;
  for (double& v : scaled) v = v * gain;
  std::vector<double> expected;
  runner.run(scaled, fs, plugins, bank,
             [&](const std::string& variable, const mxArray* m) {
               if (variable == "deadtime") expected = values(m);
             },
             {}, {});
  const chain::Result r = chain::run(x, fs, s, gain, {chain::Output::deadtime});
  const std::vector<double>& got = r.outputs.at(chain::Output::deadtime);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(bits(got[k]), bits(expected[k])) << "element " << k;
}

TEST(NervePreset, MeasuredTable) {
  if (std::getenv("CORTI_NERVE_TABLE") == nullptr)
    GTEST_SKIP() << "set CORTI_NERVE_TABLE=1 to print the table";
  for (const char* fibre : {"high", "medium", "low"}) printTable("meddis1990", fibre);
  printTable("meddis1986", "");
}

}  // namespace
}  // namespace corti::test
