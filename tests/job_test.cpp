// One sound into one MAT-file: frames reduced as the sound streams, the two calibrations,
// and what the file says of itself.
#include "job/job.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "io/matfile.h"
#include "job/whole.h"
#include "tests/sound_support.h"
#include "tests/support.h"

namespace corti::test {
namespace {

// Frames of a whole matrix at once, each the plain in-order sum over its samples.
std::vector<double> framesAtOnce(const std::vector<double>& x, std::size_t n, std::size_t cols,
                                 std::size_t length, std::size_t hop, bool rms) {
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
      // Every column at once, and in sets of columns of their own (as the engine's threads
      // hand them out) with the frames emitted once all are in.
      for (int cut = 0; cut < 8; ++cut) {
        const bool apart = cut >= 4;
        chain::FrameReducer reducer(c.n, cols, c.length, c.hop, rms);
        std::vector<std::vector<double>> rows(cols);  // per column, frames in order
        const chain::FrameReducer::Emit emit = [&](const double* f, std::size_t nf) {
          for (std::size_t ch = 0; ch < cols; ++ch)
            rows[ch].insert(rows[ch].end(), f + ch * nf, f + ch * nf + nf);
        };
        std::size_t done = 0;
        while (done < c.n) {
          const std::size_t piece =
              std::min<std::size_t>(c.n - done, cut % 4 == 0 ? c.n : 1 + random() % (cut % 4 == 1 ? 7 : 300));
          std::vector<double> block(piece * cols);
          for (std::size_t ch = 0; ch < cols; ++ch)
            std::copy_n(&x[ch * c.n + done], piece, &block[ch * piece]);
          if (apart) {
            reducer.addChannels(block.data() + piece, done, piece, 1, 2);
            reducer.addChannels(block.data(), done, piece, 0, 1);
            reducer.advance(piece, emit);
          } else {
            reducer.add(block.data(), piece, emit);
          }
          done += piece;
        }
        for (std::size_t ch = 0; ch < cols; ++ch) {
          ASSERT_EQ(rows[ch].size(), c.frames);
          for (std::size_t k = 0; k < c.frames; ++k)
            ASSERT_EQ(bits(rows[ch][k]), bits(expected[ch * c.frames + k]))
                << c.n << " cut " << cut << " frame " << k;
        }
      }
    }
  }
  chain::FrameReducer reducer(100, 3, 10, 10, false);
  const std::vector<double> block(300, 1.0);
  reducer.addChannels(block.data(), 0, 10, 1, 2);
  EXPECT_THROW(reducer.addChannels(block.data(), 10, 10, 0, 2), std::invalid_argument);
  EXPECT_THROW(reducer.addChannels(block.data(), 10, 10, 2, 2), std::invalid_argument);
  EXPECT_THROW(reducer.addChannels(block.data(), 95, 10, 0, 1), std::invalid_argument);
  EXPECT_THROW(reducer.advance(101, [](const double*, std::size_t) {}), std::invalid_argument);
}

// A 1 kHz tone of `seconds` at amplitude `peak` (digital full scale 1) with 10 ms ramps.
std::vector<double> toneAt(double peak, double fs, double seconds) {
  const double pi = 4 * std::atan(1.0);
  const std::size_t n = static_cast<std::size_t>(seconds * fs), ramp = static_cast<std::size_t>(0.01 * fs);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double edge =
        std::min(1.0, static_cast<double>(std::min(i, n - 1 - i)) / static_cast<double>(ramp));
    x[i] = peak * edge * std::sin(2 * pi * 1000 * static_cast<double>(i) / fs);
  }
  return x;
}

std::vector<double> variable(const std::string& file, const std::string& name) {
  return values(matfile::read(file, name));
}

TEST(Calibration, FullScaleKeepsAQuieterRecordingQuieterAsTheModelsRateLevelFunctionSays) {
  TempDir dir;
  const double fs = 16000;
  const std::vector<double> loud = toneAt(0.5, fs, 0.5);
  std::vector<double> quiet = loud;
  for (double& v : quiet) v = v * 0.1;  // 20 dB quieter
  writeSound(dir / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, static_cast<int>(fs), loud);
  writeSound(dir / "quiet.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, static_cast<int>(fs), quiet);
  const std::vector<std::string> common = {"--model", "meddis1986", "--channels", "8",
                                           "--low",   "500",        "--high",     "2000",
                                           "--save",  "deadtime",   "--frames",   "50"};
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
  ASSERT_TRUE(job::applyModel("meddis1986", nerve));
  nerve.nChannels = 8, nerve.fLow = 500, nerve.fHigh = 2000;
  const double gain = chain::fullScaleGain(60);
  double sustained[2] = {0, 0};
  int k = 0;
  const std::vector<std::pair<const std::vector<double>*, std::string>> runs = {{&loud, loudMat},
                                                                                {&quiet, quietMat}};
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

TEST(Presets, Dau1996CodesTheLevelOfATone) {
  // A 1 kHz tone of 300 ms (2.5 ms ramps) after 50 ms of silence, at 20 to 100 dB SPL; the
  // channel nearest 1 kHz in 1 ms frames: onset, the highest frame of the tone's first
  // 20 ms; sustained, the mean of its last 100 ms.
  chain::Settings s;
  ASSERT_TRUE(job::applyModel("dau1996", s));
  s.nChannels = 16, s.fLow = 500, s.fHigh = 2000;
  const double fs = 32000, pi = 4 * std::atan(1.0);
  const std::size_t quiet = 1600, tone = 9600, ramp = 80, ms = 32;
  std::vector<double> x(quiet + tone, 0.0);
  for (std::size_t i = 0; i < tone; ++i) {
    const double edge = std::min({1.0, static_cast<double>(i) / ramp, static_cast<double>(tone - i) / ramp});
    x[quiet + i] = std::sin(pi / 2 * edge) * std::sin(pi / 2 * edge) *
                   std::sin(2 * pi * 1000 * static_cast<double>(i) / fs);
  }
  const std::string units = job::units(chain::Output::adaptstage, s);
  EXPECT_NE(units.find("model units (MU)"), std::string::npos) << units;
  EXPECT_EQ(units.find("spikes"), std::string::npos) << units;
  std::vector<double> sustained;
  for (double level : {20, 40, 60, 80, 100}) {
    SCOPED_TRACE(std::to_string(level) + " dB SPL");
    // An amplitude of 1 at `level`: full scale there.
    const chain::Result r = chain::run(x, fs, s, chain::fullScaleGain(level), {chain::Output::adaptstage});
    std::size_t ch = 0;
    for (std::size_t c = 1; c < r.design.fc.size(); ++c)
      if (std::fabs(r.design.fc[c] - 1000) < std::fabs(r.design.fc[ch] - 1000)) ch = c;
    const double* y = r.outputs.at(chain::Output::adaptstage).data() + ch * r.nSamples;
    // At rest on the floor: 0 MU.
    for (std::size_t i = 0; i < quiet; ++i) ASSERT_NEAR(y[i], 0, 1e-9) << i;
    const std::vector<double> frames =
        framesAtOnce(std::vector<double>(y, y + r.nSamples), r.nSamples, 1, ms, ms, false);
    const std::size_t first = quiet / ms;
    const double onset = *std::max_element(frames.begin() + first, frames.begin() + first + 20);
    double sum = 0;
    for (std::size_t k = first + 200; k < first + 300; ++k) sum += frames[k];
    sustained.push_back(sum / 100);
    EXPECT_GT(onset, sustained.back());
  }
  // About 1 MU a dB above the threshold, 0 dB SPL: about 10 MU at 20 dB SPL, each 20 dB step
  // between 10 and 30 MU, at least 60 MU from 20 to 100 dB SPL, and below 100 MU there.
  EXPECT_GT(sustained.front(), 5);
  EXPECT_LT(sustained.front(), 20);
  EXPECT_LT(sustained.back(), 100);
  for (std::size_t k = 1; k < sustained.size(); ++k) {
    EXPECT_GT(sustained[k] - sustained[k - 1], 10) << k;
    EXPECT_LT(sustained[k] - sustained[k - 1], 30) << k;
  }
  EXPECT_GE(sustained.back() - sustained.front(), 60);
}

TEST(Presets, TheOvershootLimiterBoundsOnsetsAndLeavesTheSustainedOutput) {
  // A 1 kHz tone of 2 s at 32 kHz, one channel at 1 kHz, without and with limit 10: the
  // onset (the highest sample of the first 20 ms) below the last loop's ceiling in MU and
  // far below the unlimited one at a high level; the sustained output (the mean of the
  // last 100 ms) within a few MU, once the slowest loop has forgotten the onset.
  chain::Settings s;
  ASSERT_TRUE(job::applyModel("dau1996", s));
  s.nChannels = 1, s.fLow = 1000, s.fHigh = 1000;
  const double fs = 32000, pi = 4 * std::atan(1.0);
  const std::size_t tone = 64000, ramp = 80;
  std::vector<double> x(tone);
  for (std::size_t i = 0; i < tone; ++i) {
    const double edge = std::min({1.0, static_cast<double>(i) / ramp, static_cast<double>(tone - i) / ramp});
    x[i] = std::sin(pi / 2 * edge) * std::sin(pi / 2 * edge) *
           std::sin(2 * pi * 1000 * static_cast<double>(i) / fs);
  }
  const chain::ModelUnits mu = chain::modelUnits(s.lowerLimit, s.loops.size());
  const double rest = chain::restingInput(s.lowerLimit, s.loops.size() - 1);
  for (double level : {50, 100}) {
    SCOPED_TRACE(std::to_string(level) + " dB SPL");
    double onset[2], sustained[2];
    for (int k = 0; k < 2; ++k) {
      s.limit = k == 0 ? 0 : 10;
      const chain::Result r = chain::run(x, fs, s, chain::fullScaleGain(level), {chain::Output::adaptstage});
      const std::vector<double>& y = r.outputs.at(chain::Output::adaptstage);
      onset[k] = *std::max_element(y.begin(), y.begin() + 640);
      double sum = 0;
      for (std::size_t i = tone - 3200; i < tone; ++i) sum += y[i];
      sustained[k] = sum / 3200;
    }
    EXPECT_LT(onset[1], (10 * (1 - rest) - mu.rest) * mu.scale);
    EXPECT_LT(onset[1], onset[0]);
    EXPECT_NEAR(sustained[1], sustained[0], 3);
    if (level == 100) EXPECT_LT(onset[1], onset[0] / 4);
  }
  // The output's units say so, and the settings' line.
  EXPECT_NE(job::units(chain::Output::adaptstage, s).find("overshoot limiter, factor 10"), std::string::npos);
  const job::Options o = job::parse({{"limit", job::Value::of(10.0)}});
  EXPECT_NE(job::settingsText(o, fs).find(" loops=5,50,129,253,500 limit=10 "), std::string::npos);
}

TEST(Calibration, ASilentSoundIsSaidToBeSilentNotScaled) {
  TempDir dir;
  writeSound(dir / "silent.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, std::vector<double>(1600, 0.0));
  for (const std::vector<std::string>& calibration :
       {std::vector<std::string>{"--level", "60"}, std::vector<std::string>{"--full-scale", "100"}}) {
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
  EXPECT_NE(both.err.find("chain: level and full_scale are two calibrations: give one of them"),
            std::string::npos)
      << both.err;
}

// The command's options as the settings' parser takes them: "--float32" a flag, "--save"
// "x,adaptstage" the command's text.
job::Options optionsOf(const std::vector<std::string>& words) {
  job::Given given;
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string name = words[k].substr(2);
    std::replace(name.begin(), name.end(), '-', '_');
    const auto& table = job::settingTable();
    const bool flag = std::any_of(table.begin(), table.end(), [&](const job::Setting& s) {
      return name == s.name && s.kind == job::Kind::flag;
    });
    given.emplace_back(name, flag ? job::Value::of(true) : job::Value::commandLine(words[++k]));
  }
  return job::parse(given);
}

TEST(OutputSize, TheEstimateCountsEverySavedValueAndIsNoLessThanTheFile) {
  // The built-in stimulus: 10800 samples at 16000 Hz, through 8 channels; with the
  // default model x (1 column) and five stages of 8 columns are saved.
  const std::size_t n = 10800, channels = 8;
  struct Case {
    std::vector<std::string> options;
    double values;  // saved, and the bytes of each
    int bytes;
  };
  const std::vector<Case> cases = {
      {{}, 41.0 * n, 8},
      {{"--float32"}, 41.0 * n, 4},
      {{"--compress"}, 41.0 * n, 8},
      {{"--save", "x,adaptstage"}, 9.0 * n, 8},
      {{"--frames", "10"}, 41.0 * 68, 8},  // 160 samples a frame
      {{"--frames", "10", "--hop", "5"}, 41.0 * 135, 8},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> words = {"--channels", "8"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    const std::uint64_t estimate = job::outputBytes(optionsOf(words), n, 16000, channels);
    const double data = c.values * c.bytes;
    EXPECT_GE(static_cast<double>(estimate), data) << words.back();
    EXPECT_LE(static_cast<double>(estimate), data * 1.004 + 263000) << words.back();
    // What a run writes is no more than that.
    std::vector<std::string> args = {"chain", "-o", dir / "out"};
    args.insert(args.end(), words.begin(), words.end());
    ASSERT_EQ(corti(args).status, 0);
    EXPECT_LE(std::filesystem::file_size(dir / "out/chain.mat"), estimate) << words.back();
  }
  EXPECT_EQ(job::outputBytes(optionsOf({"--save", "none"}), n, 16000, channels), 0u);
  // Far beyond any file: the most there is, not a number wrapped around.
  EXPECT_EQ(job::outputBytes(optionsOf({}), std::size_t{1} << 62, 16000, 1 << 30), UINT64_MAX);
}

TEST(OutputSize, OutputsThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  const double free = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  // The words of the refusal, with the options that would help.
  const std::vector<std::pair<std::vector<std::string>, std::string>> hints = {
      {{}, "--save, --frames MS and --float32 make them smaller"},
      {{"--float32"}, "--save and --frames MS make them smaller"},
      {{"--frames", "10"}, "--save, a longer --hop and --float32 make them smaller"},
  };
  for (const auto& [words, hint] : hints) {
    try {
      job::checkSpace(1000000000000000000, dir.path(), optionsOf(words));
      ADD_FAILURE() << "1e18 bytes fit";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_EQ(
          text.rfind("the outputs would take about 1000000000.0 GB and " + dir.path().string() + " has ", 0),
          0u)
          << text;
      EXPECT_NE(text.find(" free; " + hint), std::string::npos) << text;
    }
  }
  EXPECT_EQ(job::checkSpace(1000, dir.path(), optionsOf({})), "");
  if (free > 3e9) {
    EXPECT_EQ(job::checkSpace(2000000000, dir.path(), optionsOf({}))
                  .rfind("the outputs will take about 2.0 GB (", 0),
              0u);
  }

  // A sound whose outputs would take more than the folder has: the most channels the
  // command takes, and samples enough for at least 1.5 times the free space.
  const std::size_t channels = 4096;
  const std::size_t n =
      std::max(channels, static_cast<std::size_t>(std::ceil(1.5 * free / (8.0 * channels))));
  if (n > 20000000) GTEST_SKIP() << "a file system of " << free << " bytes free takes too long a sound";
  writeSound(dir / "sound.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, std::vector<double>(n, 0.01));
  const std::vector<std::string> options = {
      "--channels", std::to_string(channels), "--save", "adaptstage", "--high", "7000"};
  std::vector<std::string> chainArgs = {"chain", dir / "sound.wav", "-o", dir / "made/out"};
  std::vector<std::string> batchArgs = {"batch", dir / "sound.wav", "-o", dir / "batch", "-j", "1"};
  chainArgs.insert(chainArgs.end(), options.begin(), options.end());
  batchArgs.insert(batchArgs.end(), options.begin(), options.end());
  for (const auto& args : {chainArgs, batchArgs}) {
    const CommandRun run = corti(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("the outputs would take about "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--save, --frames MS and --float32 make them smaller"), std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
  std::set<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(dir / "batch"))
    written.insert(e.path().filename());
  EXPECT_EQ(written, std::set<std::string>{"manifest.jsonl"});
}

// A sound held in memory, as Python and Octave run one, gives the bits of the command's
// file for the same settings, with what the file says of them: every sample or frames,
// calibrated by its RMS or by full scale, a NaN taken as 0.
TEST(Run, ASoundThatFitsIsReadOnce) {
  // Its samples from the first read go through the chain: the file rewritten as the chain
  // starts changes nothing, and a sample taken as 0 stays 0.
  TempDir dir;
  std::vector<double> x = toneAt(0.3, 16000, 0.15);
  x[500] = NAN;
  writeSound(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 16000, x);
  const job::Options o = optionsOf({"--channels", "3", "--non-finite", "zero"});
  const chain::Output last = chain::outputOf(chain::stages(o.settings).back());
  auto outputOf = [&](bool rewrite) {
    std::vector<double> got;
    job::Hooks hooks;
    hooks.extraOutputs = {last};
    hooks.extra = [&](const job::Prepared&) {
      if (rewrite)
        writeSound(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 16000,
                   std::vector<double>(x.size() / 2, 0.5));
      return job::Extra{[&](const chain::Block& b) {
                          got.insert(got.end(), b.data,
                                     b.data + static_cast<std::size_t>(b.nSamples) * b.nChannels);
                        },
                        {}};
    };
    job::run(dir / "s.wav", o, nullptr, hooks);
    return got;
  };
  const std::vector<double> read = outputOf(false), rewritten = outputOf(true);
  ASSERT_FALSE(read.empty());
  ASSERT_EQ(read.size(), rewritten.size());
  for (std::size_t k = 0; k < read.size(); ++k) ASSERT_EQ(bits(read[k]), bits(rewritten[k])) << k;
  EXPECT_TRUE(std::all_of(read.begin(), read.end(), [](double v) { return std::isfinite(v); }));
}

TEST(WholeSound, GivesTheBitsOfTheCommandsFile) {
  TempDir dir;
  std::vector<double> x = toneAt(0.3, 16000, 0.15);
  // No -0: the sound reader's mix of the channels gives it as +0.
  for (double& v : x) v += 0.0;
  x[500] = NAN;
  writeSound(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 16000, x);
  const std::vector<std::vector<std::string>> cases = {
      {"--channels", "4", "--non-finite", "zero", "--loops", "5,50"},
      {"--channels", "3", "--frames", "10", "--hop", "5", "--model", "meddis1986", "--full-scale", "90",
       "--non-finite", "zero", "--chirp"},
  };
  for (const auto& words : cases) {
    std::vector<std::string> args = {"chain", dir / "s.wav", "-o", dir / "out"};
    args.insert(args.end(), words.begin(), words.end());
    const CommandRun run = corti(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string mat = dir / "out/chain.mat";
    job::WholeSound whole(x.data(), x.size(), 16000, optionsOf(words));
    std::map<chain::Output, std::vector<double>> data;
    std::map<chain::Output, double*> into;
    for (chain::Output output : whole.saved()) {
      data[output].resize(whole.rows().count * whole.columns(output));
      into[output] = data[output].data();
    }
    whole.run(into);
    EXPECT_EQ(whole.saved(), job::savedOutputs(whole.options())) << words[1];
    EXPECT_EQ(whole.saved().size(), chain::outputs(whole.options().settings).size()) << words[1];
    for (const auto& [output, got] : data) {
      const std::vector<double> expected = variable(mat, chain::name(output));
      ASSERT_EQ(got.size(), expected.size()) << chain::name(output);
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(bits(got[i]), bits(expected[i])) << chain::name(output) << " " << i;
    }
    EXPECT_EQ(bits(whole.level().gain), bits(variable(mat, "gain")[0])) << words[1];
    EXPECT_EQ(bits(whole.level().level), bits(variable(mat, "level")[0])) << words[1];
    EXPECT_EQ(bits(whole.rows().t0), bits(variable(mat, "t0")[0])) << words[1];
    ASSERT_EQ(whole.warnings().size(), 1u);
    EXPECT_NE(whole.warnings()[0].find("1 sample of the sound was NaN or infinite and taken as 0, the first "
                                       "at sample 501"),
              std::string::npos)
        << whole.warnings()[0];
  }
}

// A run told of its progress takes the sound in pieces and gives the bits of one that is
// not, at the sound's own rate and resampled, and tells every piece's start and the end.
TEST(WholeSound, ProgressInPiecesKeepsTheBits) {
  const std::vector<double> x = toneAt(0.3, 16000, 10.5);  // a few pieces
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--channels", "3"},
        std::vector<std::string>{"--channels", "2", "--rate", "22050", "--frames", "10"}}) {
    std::map<chain::Output, std::vector<double>> data[2];
    std::vector<std::pair<std::size_t, std::size_t>> told;
    for (int pieces = 0; pieces < 2; ++pieces) {
      job::WholeSound whole(x.data(), x.size(), 16000, optionsOf(words));
      std::map<chain::Output, double*> into;
      for (chain::Output output : whole.saved()) {
        data[pieces][output].resize(whole.rows().count * whole.columns(output));
        into[output] = data[pieces][output].data();
      }
      if (pieces)
        whole.run(into, [&](std::size_t done, std::size_t total) { told.emplace_back(done, total); });
      else
        whole.run(into);
    }
    ASSERT_EQ(data[0].size(), data[1].size()) << words[1];
    for (const auto& [output, got] : data[1]) {
      const std::vector<double>& expected = data[0].at(output);
      ASSERT_EQ(got.size(), expected.size()) << chain::name(output);
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(bits(got[i]), bits(expected[i])) << words.back() << " " << chain::name(output) << " " << i;
    }
    ASSERT_GE(told.size(), 4u) << words[1];
    EXPECT_EQ(told.front(), std::make_pair(std::size_t{0}, x.size()));
    EXPECT_EQ(told.back(), std::make_pair(x.size(), x.size()));
    for (std::size_t k = 1; k < told.size(); ++k) EXPECT_GT(told[k].first, told[k - 1].first) << k;
  }
}

}  // namespace
}  // namespace corti::test
