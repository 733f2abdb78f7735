// One sound into one MAT-file: frames reduced as the sound streams, the two calibrations,
// and what the file says of itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "tests/sound_support.h"
#include "tests/support.h"
#include "tools/corti/job.h"
#include "tools/corti/matfile.h"

namespace corti::test {
namespace {

// Frames of a whole matrix at once, each the plain in-order sum over its samples.
std::vector<double> framesAtOnce(const std::vector<double>& x, std::size_t n, std::size_t cols, std::size_t length,
                                 std::size_t hop, bool rms) {
  const std::size_t frames = chain::frameCount(n, length, hop);
  std::vector<double> out(frames * cols);
  for (std::size_t k = 0; k < frames; ++k)
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t end = std::min(n, k * hop + length);
      double sum = 0;
      for (std::size_t i = k * hop; i < end; ++i) sum += rms ? x[c * n + i] * x[c * n + i] : x[c * n + i];
      const double mean = sum / static_cast<double>(end - k * hop);
      out[c * frames + k] = rms ? std::sqrt(mean) : mean;
    }
  return out;
}

TEST(Frames, AnyCutGivesTheWholeSoundsFramesBitForBit) {
  struct Case {
    std::size_t n, length, hop, frames;
  };
  const std::vector<Case> cases = {
      {1000, 100, 100, 10},  // frames end to end
      {1005, 100, 100, 11},  // the last one cut short at the sound's end, not dropped
      {1000, 100, 50, 19},   // overlapping
      {1000, 30, 70, 15},    // gaps between frames
      {40, 100, 100, 1},     // a sound shorter than one frame
      {101, 100, 1, 2},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    ASSERT_EQ(chain::frameCount(c.n, c.length, c.hop), c.frames) << c.n << " " << c.length << " " << c.hop;
    const std::size_t cols = 3;
    std::vector<double> x(c.n * cols);
    std::normal_distribution<double> normal;
    for (double& v : x) v = normal(random);
    for (bool rms : {false, true}) {
      const std::vector<double> expected = framesAtOnce(x, c.n, cols, c.length, c.hop, rms);
      for (int cut = 0; cut < 4; ++cut) {
        chain::FrameReducer reducer(c.n, cols, c.length, c.hop, rms);
        std::vector<std::vector<double>> rows(cols);  // per column, frames in order
        std::size_t done = 0;
        while (done < c.n) {
          const std::size_t piece =
              std::min<std::size_t>(c.n - done, cut == 0 ? c.n : 1 + random() % (cut == 1 ? 7 : 300));
          std::vector<double> block(piece * cols);
          for (std::size_t ch = 0; ch < cols; ++ch)
            std::copy_n(&x[ch * c.n + done], piece, &block[ch * piece]);
          reducer.add(block.data(), piece, [&](const double* f, std::size_t nf) {
            for (std::size_t ch = 0; ch < cols; ++ch) rows[ch].insert(rows[ch].end(), f + ch * nf, f + ch * nf + nf);
          });
          done += piece;
        }
        for (std::size_t ch = 0; ch < cols; ++ch) {
          ASSERT_EQ(rows[ch].size(), c.frames);
          for (std::size_t k = 0; k < c.frames; ++k)
            ASSERT_EQ(bits(rows[ch][k]), bits(expected[ch * c.frames + k])) << c.n << " cut " << cut << " frame " << k;
        }
      }
    }
  }
}

// A 1 kHz tone of `seconds` at amplitude `peak` (digital full scale 1) with 10 ms ramps.
std::vector<double> toneAt(double peak, double fs, double seconds) {
  const double pi = 4 * std::atan(1.0);
  const std::size_t n = static_cast<std::size_t>(seconds * fs), ramp = static_cast<std::size_t>(0.01 * fs);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double edge = std::min(1.0, static_cast<double>(std::min(i, n - 1 - i)) / static_cast<double>(ramp));
    x[i] = peak * edge * std::sin(2 * pi * 1000 * static_cast<double>(i) / fs);
  }
  return x;
}

std::vector<double> variable(const std::string& file, const std::string& name) {
  return values(matfile::read(file, name).get());
}

TEST(Calibration, FullScaleKeepsAQuieterRecordingQuieterAsTheModelsRateLevelFunctionSays) {
  TempDir dir;
  const double fs = 16000;
  const std::vector<double> loud = toneAt(0.5, fs, 0.5);
  std::vector<double> quiet = loud;
  for (double& v : quiet) v = v * 0.1;  // 20 dB quieter
  writeSound(dir / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, static_cast<int>(fs), loud);
  writeSound(dir / "quiet.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, static_cast<int>(fs), quiet);
  const std::vector<std::string> common = {"--model", "nerve", "--channels", "8", "--low", "500", "--high", "2000",
                                           "--save", "deadtime", "--frames", "50"};
  auto runOf = [&](const std::string& sound, const std::vector<std::string>& calibration) {
    std::vector<std::string> args = {"chain", dir / sound, "-o", dir / (sound + ".out")};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), calibration.begin(), calibration.end());
    const CommandRun run = corti(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return dir / (sound + ".out/chain.mat");
  };
  const std::string loudMat = runOf("loud.wav", {"--full-scale", "60"});
  const std::string quietMat = runOf("quiet.wav", {"--full-scale", "60"});
  // Full scale is a sine of amplitude 1: the level follows the sound's own RMS.
  chain::Meter meter;
  meter.add(loud.data(), loud.size());
  const double loudLevel = 60 + 20 * std::log10(meter.rms() * std::sqrt(2.0));
  EXPECT_NEAR(variable(loudMat, "level")[0], loudLevel, 1e-9);
  EXPECT_NEAR(variable(quietMat, "level")[0], loudLevel - 20, 1e-9);
  char said[80];
  std::snprintf(said, sizeof said, "at %.1f dB SPL RMS (full scale 60 dB SPL)", loudLevel - 20);
  const CommandRun quietRun = corti({"chain", dir / "quiet.wav", "-o", dir / "q", "--full-scale", "60"});
  EXPECT_NE(quietRun.out.find(said), std::string::npos) << quietRun.out;

  // Each file is the engine's own response at the sound's own level, through one fixed gain.
  chain::Settings nerve;
  ASSERT_TRUE(job::applyModel("nerve", nerve));
  nerve.nChannels = 8, nerve.fLow = 500, nerve.fHigh = 2000;
  const double gain = chain::fullScaleGain(60);
  double sustained[2] = {0, 0};
  int k = 0;
  const std::vector<std::pair<const std::vector<double>*, std::string>> runs = {{&loud, loudMat}, {&quiet, quietMat}};
  for (const auto& [sound, mat] : runs) {
    const auto result = chain::run(*sound, fs, nerve, gain, {chain::Output::deadtime});
    const std::vector<double>& deadtime = result.outputs.at(chain::Output::deadtime);
    const std::vector<double> expected = framesAtOnce(deadtime, result.nSamples, 8, 800, 800, false);
    const std::vector<double> got = variable(mat, "deadtime");
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(expected[i])) << i;
    // The channel nearest 1 kHz, in the tone's middle frame, in spikes per second.
    const std::vector<double> fc = variable(mat, "fc");
    std::size_t ch = 0;
    for (std::size_t c = 1; c < fc.size(); ++c)
      if (std::fabs(fc[c] - 1000) < std::fabs(fc[ch] - 1000)) ch = c;
    sustained[k++] = got[ch * 10 + 5] * fs;
  }
  EXPECT_GT(sustained[0], sustained[1] + 5) << "the quieter sound fires less";

  // Scaled by its own RMS, the quieter recording is the same sound (to rounding).
  const std::vector<double> a = variable(runOf("loud.wav", {"--level", "60"}), "deadtime");
  const std::vector<double> b = variable(runOf("quiet.wav", {"--level", "60"}), "deadtime");
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-12 * std::fabs(a[i])) << i;
}

TEST(Calibration, ASilentSoundIsSaidToBeSilentNotScaled) {
  TempDir dir;
  writeSound(dir / "silent.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, std::vector<double>(1600, 0.0));
  for (const std::vector<std::string>& calibration : {std::vector<std::string>{"--level", "60"},
                                                      std::vector<std::string>{"--full-scale", "100"}}) {
    std::vector<std::string> args = {"chain", dir / "silent.wav", "-o", dir / "out", "--channels", "4"};
    args.insert(args.end(), calibration.begin(), calibration.end());
    const CommandRun run = corti(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("dB SPL RMS"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("silent (every sample is 0)"), std::string::npos) << run.out;
    EXPECT_EQ(variable(dir / "out/chain.mat", "level")[0], -INFINITY);
  }
  const CommandRun both = corti({"chain", "--level", "60", "--full-scale", "100"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--level and --full-scale are two calibrations"), std::string::npos) << both.err;
}

}  // namespace
}  // namespace corti::test
