// The analysis of the chain's responses: its measures on responses of known answer, the
// rate-level function of corti analyze against the validation report's numbers (one
// implementation), tuning curves and excitation patterns that peak where the channels are
// tuned, and the command's refusals.
#include "job/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "job/validate.h"
#include "tests/support.h"

namespace corti::test {
namespace {

namespace analysis = job::analysis;

job::Options optionsOf(const std::string& text) { return job::validate::settingsOf(text); }

TEST(Analysis, MeasuresGiveTheKnownAnswers) {
  // PSTH: the mean of each whole bin, scaled.
  const std::vector<double> v = {1, 3, 5, 7, 9, 11, 13};
  EXPECT_EQ(analysis::psth(v.data(), v.size(), 1000, 2, 10), (std::vector<double>{20, 60, 100}));
  // Vector strength: 1 for firing at one phase, 1/2 for 1 + cos, 0 for a steady rate.
  const double fs = 48000, f = 500;
  const std::size_t n = 9600;  // 100 periods
  std::vector<double> locked(n), cosine(n), steady(n, 3.0);
  for (std::size_t i = 0; i < n; ++i) {
    locked[i] = i % 96 == 10 ? 1 : 0;
    cosine[i] = 1 + std::cos(2 * M_PI * f * static_cast<double>(i) / fs);
  }
  EXPECT_NEAR(analysis::vectorStrength(locked.data(), 0, n, fs, f), 1, 1e-9);
  EXPECT_NEAR(analysis::vectorStrength(cosine.data(), 0, n, fs, f), 0.5, 1e-9);
  EXPECT_NEAR(analysis::vectorStrength(steady.data(), 0, n, fs, f), 0, 1e-9);
  // The period histogram: the mean of each phase bin, 1 + cos at the bin's centre averaged
  // over its width; every sample of one phase in one bin.
  const analysis::PeriodHistogram h = analysis::periodHistogram(cosine.data(), 0, n, fs, f, 8);
  ASSERT_EQ(h.values.size(), 8u);
  const double widthFactor = std::sin(M_PI / 8) / (M_PI / 8);
  for (int b = 0; b < 8; ++b) {
    EXPECT_DOUBLE_EQ(h.phase[b], (b + 0.5) / 8);
    EXPECT_NEAR(h.values[b], 1 + widthFactor * std::cos(2 * M_PI * h.phase[b]), 0.05) << b;
  }
  EXPECT_EQ(h.vectorStrength, analysis::vectorStrength(cosine.data(), 0, n, fs, f));
  const analysis::PeriodHistogram one = analysis::periodHistogram(locked.data(), 0, n, fs, f, 16);
  int filled = 0;
  for (double value : one.values) filled += value > 0;
  EXPECT_EQ(filled, 1);
  // Crossings: interpolated, the first level when already there, NaN when never.
  const std::vector<double> x = {0, 10, 20}, y = {1, 3, 7};
  EXPECT_DOUBLE_EQ(analysis::crossing(x, y, 5), 15);
  EXPECT_DOUBLE_EQ(analysis::crossing(x, y, 0), 0);
  EXPECT_TRUE(std::isnan(analysis::crossing(x, y, 8)));
  // The sweeps.
  EXPECT_EQ(analysis::sweep(0, 20, 5), (std::vector<double>{0, 5, 10, 15, 20}));
  const std::vector<double> octaves = analysis::logSpaced(250, 4000, 5);
  for (std::size_t k = 0; k < octaves.size(); ++k) EXPECT_NEAR(octaves[k], 250 * std::pow(2.0, k), 1e-9);
}

// The value of a row of the validation report, as it shows it.
std::string reported(const std::string& quantity) {
  std::ifstream in(std::string(CORTI_TEST_SOURCE_DIR) + "/docs/validation/report.md");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("| " + quantity + " |", 0) == 0) {
      std::vector<std::string> cells;
      std::stringstream cellsOf(line);
      std::string cell;
      while (std::getline(cellsOf, cell, '|')) cells.push_back(cell);
      std::string value = cells.at(3);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of(' ') + 1);
      return value;
    }
  return "no row '" + quantity + "'";
}

TEST(Analysis, TheCommandsRateLevelFunctionIsTheValidations) {
  const CommandRun run = corti({"analyze", "rate-level", "--frequency", "1000", "--model", "nerve"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> read;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 2);
      read[line.substr(0, colon)] = value.substr(0, value.find(' '));
    }
  }
  EXPECT_EQ(read["spontaneous"], reported("spontaneous rate (spikes/s)")) << run.out;
  EXPECT_EQ(read["saturation"], reported("sustained saturation rate (spikes/s)")) << run.out;
  EXPECT_EQ(read["dynamic range"], reported("dynamic range, 10-90 % of the sustained rise (dB)")) << run.out;
  // The threshold is where the rise begins: above 0 dB SPL, a dynamic range below saturation.
  const double threshold = std::stod(read["threshold"]);
  EXPECT_GT(threshold, 5);
  EXPECT_LT(threshold + std::stod(read["dynamic range"]), 100);
  EXPECT_NE(run.out.find("rate-level function: 1000 Hz tone, channel at 1013 Hz; firing rate (spikes/s)"),
            std::string::npos)
      << run.out;
  // 21 levels in the table, 0 to 100 dB SPL, and its figure.
  EXPECT_NE(run.out.find("\n       100  "), std::string::npos);
  TempDir dir;
  const CommandRun drawn = corti({"analyze", "rate-level", "--model", "nerve", "--channels", "4", "--levels",
                                  "20,60,20", "--picture", dir / "rl.svg"});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_TRUE(std::filesystem::file_size(dir / "rl.svg") > 1000);
  EXPECT_NE(drawn.out.find("\n        60  "), std::string::npos) << drawn.out;
  EXPECT_EQ(drawn.out.find("\n        80  "), std::string::npos) << drawn.out;
}

TEST(Analysis, TuningAndExcitationPeakWhereTheChannelsAreTuned) {
  const job::Options nerve = optionsOf("model=nerve channels=6 low=300 high=6000");
  const analysis::Tuning t =
      analysis::tuningCurves(nerve, analysis::logSpaced(200, 8000, 17), analysis::sweep(0, 100, 10), 20);
  ASSERT_EQ(t.fc.size(), 6u);
  ASSERT_EQ(t.thresholds.size(), 6u);
  for (std::size_t ch = 0; ch < t.fc.size(); ++ch) {
    // Each channel is most sensitive within a third of an octave or so of its fc, and far
    // less so two octaves away.
    EXPECT_NEAR(std::log2(t.bestFrequency[ch] / t.fc[ch]), 0, 0.5) << t.fc[ch];
    EXPECT_LT(t.bestThreshold[ch], 45) << t.fc[ch];
    for (std::size_t j = 0; j < t.frequencies.size(); ++j)
      if (std::fabs(std::log2(t.frequencies[j] / t.fc[ch])) > 2)
        EXPECT_FALSE(t.thresholds[ch][j] < t.bestThreshold[ch] + 20)
            << t.fc[ch] << " at " << t.frequencies[j];
  }
  for (double f : {500.0, 2000.0}) {
    const analysis::Excitation e = analysis::excitationPattern(optionsOf("model=nerve channels=12"), f, 50);
    std::size_t top = 0;
    for (std::size_t ch = 0; ch < e.fc.size(); ++ch)
      if (e.sustained[ch] > e.sustained[top]) top = ch;
    EXPECT_NEAR(std::log2(e.fc[top] / f), 0, 0.5) << f;
    EXPECT_GT(e.sustained[top], e.spontaneous + 50);
  }
  // The PSTH of a tone: spontaneous before it, an onset, and phase locking below 1 kHz.
  const analysis::ToneResponse r =
      analysis::toneResponse(optionsOf("model=nerve channels=8"), 500, 60, 5, 16);
  ASSERT_EQ(r.psth.size(), 140u);  // 700 ms in 5 ms bins
  EXPECT_EQ(r.time[20], 100);
  EXPECT_GT(*std::max_element(r.psth.begin() + 20, r.psth.begin() + 24), 3 * r.psth[15]);
  EXPECT_GT(r.period.vectorStrength, 0.5);
}

TEST(Analysis, TheCommandRefusesWhatItCannotMeasure) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"analyze"}, "analyze: which kind?"},
      {{"analyze", "spectrum"}, "analyze: no analysis is named 'spectrum'"},
      {{"analyze", "rate-level", "--levels", "0,100"}, "analyze: --levels takes three numbers, got '0,100'"},
      {{"analyze", "rate-level", "--levels", "100,0,5"}, "analyze: --levels takes LOW,HIGH,STEP"},
      {{"analyze", "tuning", "--frequencies", "100,200,0"}, "analyze: --frequencies takes LOW,HIGH,N"},
      {{"analyze", "psth", "--bins", "1"}, "analyze: --bins takes a whole number from 2 to 1000"},
      {{"analyze", "rate-level", "--full-scale", "100"}, "analyze: unknown option '--full-scale'"},
      {{"analyze", "rate-level", "--channels", "0"}, "analyze: channels takes a whole number"},
      {{"analyze", "rate-level", "--high", "30000"}, "analyze: "},
      {{"analyze", "psth", "--picture", "psth.gif"},
       "analyze: --picture psth.gif: a picture is a .png, .svg or .pdf"},
  };
  for (const Case& c : cases) {
    const CommandRun run = corti(c.args);
    EXPECT_EQ(run.status, 2) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace corti::test
