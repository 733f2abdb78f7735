// Calibrated stimuli: their levels in pascals, their waveforms, the noise's seed and
// spectrum, their refusals, the file the command writes (the same bits) and the chain's
// pascal calibration, which gives back the level they were made at.
#include "job/stimulus.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/sound.h"
#include "job/settings.h"
#include "tests/support.h"

namespace corti::test {
namespace {

using job::Given;
using job::Value;
namespace stimulus = job::stimulus;

stimulus::Request request(const std::string& kind, const Given& given = {}) {
  return stimulus::parse(kind, given);
}

std::vector<double> made(const std::string& kind, const Given& given = {}) {
  return stimulus::make(request(kind, given));
}

double rmsOf(const std::vector<double>& x, std::size_t from = 0, std::size_t to = 0) {
  if (to == 0) to = x.size();
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Power of x at f Hz, by the DFT sum.
double powerAt(const std::vector<double>& x, double f, double fs) {
  std::complex<double> sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    sum += x[i] * std::polar(1.0, -2 * M_PI * f * static_cast<double>(i) / fs);
  return std::norm(sum);
}

TEST(Stimulus, EveryKindIsAtItsLevelAsTheRmsOfTheWholeInPascals) {
  struct Case {
    const char* kind;
    Given given;
  };
  const std::vector<Case> cases = {
      {"tone", {{"level", Value::of(60.0)}}},
      {"tone", {{"level", Value::of(-20.0)}, {"frequency", Value::of(250.0)}, {"ramp", Value::of(0.0)}}},
      {"noise", {{"level", Value::of(80.0)}}},
      {"noise", {{"color", Value::of("pink")}, {"level", Value::of(30.0)}}},
      {"noise", {{"band", Value::of(std::vector<double>{500, 2000})}, {"level", Value::of(45.0)}}},
      {"sam", {{"depth", Value::of(0.5)}, {"level", Value::of(70.0)}}},
      {"harmonic", {{"phase", Value::of("cosine")}, {"level", Value::of(50.0)}}},
      {"harmonic",
       {{"phase", Value::of("schroeder")}, {"harmonics", Value::of(std::vector<double>{3, 4, 5})}}},
  };
  for (const Case& c : cases) {
    const stimulus::Request r = request(c.kind, c.given);
    const std::vector<double> x = stimulus::make(r);
    ASSERT_EQ(x.size(), static_cast<std::size_t>(std::llround(r.duration * r.fs))) << c.kind;
    EXPECT_NEAR(rmsOf(x) / job::pascalsAt(r.level), 1, 1e-12) << c.kind << " at " << r.level;
    EXPECT_NEAR(job::levelOfPascals(rmsOf(x)), r.level, 1e-9) << c.kind;
    // The ramps: silent at either end, and the first millisecond below the next.
    if (r.ramp > 0) {
      EXPECT_EQ(bits(x.front()), 0u) << c.kind;
      EXPECT_EQ(bits(x.back()), 0u) << c.kind;
      EXPECT_LT(rmsOf(x, 0, 48), 0.5 * rmsOf(x, 48, 96)) << c.kind;
    }
  }
  // 0 dB SPL is 20 micropascals.
  EXPECT_DOUBLE_EQ(job::pascalsAt(0), 20e-6);
  EXPECT_DOUBLE_EQ(job::pascalsAt(94), 20e-6 * std::pow(10.0, 94.0 / 20));
  // A click's level is peak-equivalent: its peak is a tone's at that level, over its width.
  const std::vector<double> click =
      made("click", {{"level", Value::of(70.0)}, {"width", Value::of(0.1)}, {"delay", Value::of(1.0)}});
  std::size_t at = 0, width = 0;
  for (std::size_t i = 0; i < click.size(); ++i)
    if (click[i] != 0) {
      if (!width) at = i;
      ++width;
      EXPECT_DOUBLE_EQ(click[i], std::sqrt(2.0) * job::pascalsAt(70));
    }
  EXPECT_EQ(at, 48u);  // 1 ms at 48 kHz
  EXPECT_EQ(width, 5u);
}

TEST(Stimulus, WaveformsAreTheOnesNamed) {
  // A tone: a sine of the frequency, with its ramps at either end.
  const stimulus::Request tone = request("tone", {{"frequency", Value::of(440.0)}, {"ramp", Value::of(5.0)}});
  const std::vector<double> x = stimulus::make(tone);
  const double peak = *std::max_element(x.begin(), x.end());
  for (std::size_t i = 240; i + 240 < x.size(); i += 97)
    EXPECT_NEAR(x[i] / peak, std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000), 1e-6) << i;
  EXPECT_EQ(x[0], 0);
  EXPECT_LT(std::fabs(x[x.size() - 2]), 1e-3 * peak);
  // A modulated tone: its envelope from 1 - m to 1 + m of its mean; at depth 0 a tone.
  const std::vector<double> sam = made(
      "sam", {{"frequency", Value::of(4000.0)}, {"modulation", Value::of(50.0)}, {"depth", Value::of(0.5)}});
  // Its envelope: the highest of each 4 kHz period (12 samples) over its steady part.
  double high = 0, low = 1e9;
  for (std::size_t start = 4800; start + 12 <= 19200; start += 12) {
    double top = 0;
    for (std::size_t i = start; i < start + 12; ++i) top = std::max(top, std::fabs(sam[i]));
    high = std::max(high, top), low = std::min(low, top);
  }
  EXPECT_NEAR(low / high, 0.5 / 1.5, 0.02);
  const Given still = {{"depth", Value::of(0.0)}, {"frequency", Value::of(440.0)}, {"ramp", Value::of(5.0)}};
  const std::vector<double> flat = made("sam", still);
  for (std::size_t i = 0; i < x.size(); i += 101) EXPECT_NEAR(flat[i], x[i], 1e-12 * peak);
  // A harmonic complex: its components at h f0 and nothing between; Schroeder's phases
  // flatten the envelope that cosine phase peaks.
  const Given complex = {{"f0", Value::of(200.0)},
                         {"harmonics", Value::of(std::vector<double>{2, 3, 5})},
                         {"duration", Value::of(0.1)},
                         {"ramp", Value::of(0.0)}};
  const std::vector<double> h = made("harmonic", complex);
  for (double f : {400.0, 600.0, 1000.0}) EXPECT_GT(powerAt(h, f, 48000), 1e6 * powerAt(h, 800, 48000));
  auto crest = [](const std::vector<double>& v) {
    double top = 0;
    for (double s : v) top = std::max(top, std::fabs(s));
    return top / rmsOf(v);
  };
  const Given many = {{"harmonics", Value::of(std::vector<double>{1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20})},
                      {"ramp", Value::of(0.0)}};
  Given cosine = many, schroeder = many;
  cosine.emplace_back("phase", Value::of("cosine"));
  schroeder.emplace_back("phase", Value::of("schroeder"));
  EXPECT_NEAR(crest(made("harmonic", cosine)), std::sqrt(2.0 * 20), 1e-6);  // every cosine at 1 at t = 0
  EXPECT_LT(crest(made("harmonic", schroeder)), 0.5 * crest(made("harmonic", cosine)));
}

TEST(Stimulus, NoiseIsTheSeedsAndHasItsSpectrum) {
  const std::vector<double> a = made("noise", {{"seed", Value::of(7.0)}});
  EXPECT_EQ(a, made("noise", {{"seed", Value::of(7.0)}}));
  EXPECT_NE(a, made("noise", {{"seed", Value::of(8.0)}}));
  // Over a power of 2 without ramps, a band holds nothing outside it; pink noise has the
  // same power in each octave, white noise twice the power of the octave below.
  const double fs = 48000, duration = 16384 / fs;
  auto octaves = [&](const Given& given) {
    Given g = given;
    g.emplace_back("duration", Value::of(duration));
    g.emplace_back("ramp", Value::of(0.0));
    const std::vector<double> x = made("noise", g);
    EXPECT_EQ(x.size(), 16384u);
    std::vector<std::complex<double>> spectrum(x.begin(), x.end());
    std::vector<double> power(3, 0.0), outside(1, 0.0);
    for (std::size_t k = 1; k < 16384 / 2; ++k) {
      const double f = static_cast<double>(k) * fs / 16384;
      std::complex<double> sum = 0;
      if (!(f >= 1000 && f < 8000) && !(f > 100 && f < 120) && !(f > 10000 && f < 10020)) continue;
      for (std::size_t i = 0; i < x.size(); ++i)
        sum += x[i] * std::polar(1.0, -2 * M_PI * static_cast<double>(k * i % 16384) / 16384);
      if (f >= 1000 && f < 2000) power[0] += std::norm(sum);
      if (f >= 2000 && f < 4000) power[1] += std::norm(sum);
      if (f >= 4000 && f < 8000) power[2] += std::norm(sum);
      if (!(f >= 1000 && f < 8000)) outside[0] += std::norm(sum);
    }
    power.push_back(outside[0]);
    return power;
  };
  const std::vector<double> white = octaves({});
  EXPECT_NEAR(white[1] / white[0], 2, 0.5);
  EXPECT_NEAR(white[2] / white[1], 2, 0.5);
  const std::vector<double> pink = octaves({{"color", Value::of("pink")}});
  EXPECT_NEAR(pink[1] / pink[0], 1, 0.25);
  EXPECT_NEAR(pink[2] / pink[1], 1, 0.25);
  const std::vector<double> band = octaves({{"band", Value::of(std::vector<double>{2000, 4000})}});
  EXPECT_LT(band[0] + band[2] + band[3], 1e-20 * band[1]);
}

TEST(Stimulus, WhatCannotBeMadeIsRefusedWithItsName) {
  struct Case {
    const char* kind;
    Given given;
    const char* identifier;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"chirp", {}, "corti:stimulus", "no stimulus is named 'chirp'"},
      {"tone", {{"colour", Value::of("pink")}}, "corti:stimulus", "no stimulus parameter is named 'colour'"},
      {"tone", {{"seed", Value::of(1.0)}}, "corti:seed", "stimulus tone takes no seed"},
      {"click", {{"ramp", Value::of(1.0)}}, "corti:ramp", "stimulus click takes no ramp"},
      {"tone",
       {{"frequency", Value::of(24000.0)}},
       "corti:frequency",
       "frequency takes a frequency in Hz above 0 and below fs/2 (24000 Hz), got '24000'"},
      {"tone", {{"level", Value::of(201.0)}}, "corti:level", "level takes a level from -100 to 200 dB SPL"},
      {"tone", {{"level", Value::commandLine("loud")}}, "corti:level", "level takes a number, got 'loud'"},
      {"tone", {{"duration", Value::of(0.0)}}, "corti:duration", "duration takes a duration in s"},
      {"tone",
       {{"ramp", Value::of(300.0)}},
       "corti:ramp",
       "ramp takes a ramp in ms from 0 to half the duration"},
      {"tone", {{"fs", Value::of(100.0)}}, "corti:fs", "fs takes a rate in Hz from 1000 to 1000000"},
      {"noise", {{"color", Value::of("brown")}}, "corti:color", "color takes white or pink, got 'brown'"},
      {"noise", {{"band", Value::commandLine("2000,500")}}, "corti:band", "band takes LOW,HIGH in Hz"},
      {"noise", {{"band", Value::commandLine("500")}}, "corti:band", "band takes two frequencies"},
      {"noise", {{"seed", Value::of(-1.0)}}, "corti:seed", "seed takes a whole number from 0"},
      {"sam", {{"depth", Value::of(1.5)}}, "corti:depth", "depth takes a modulation depth from 0 to 1"},
      {"harmonic",
       {{"harmonics", Value::commandLine("1,0")}},
       "corti:harmonics",
       "harmonics takes a whole number"},
      {"harmonic",
       {{"harmonics", Value::commandLine("300")}},
       "corti:harmonics",
       "harmonics takes harmonic numbers from 1 up, below fs/2 (24000 Hz) at f0 100 Hz, got '300'"},
      {"harmonic",
       {{"harmonics", Value::commandLine("2,2")}},
       "corti:harmonics",
       "harmonics takes each harmonic number once, got '2'"},
      {"harmonic", {{"phase", Value::of("random")}}, "corti:phase", "phase takes sine, cosine or schroeder"},
      {"click", {{"delay", Value::of(600.0)}}, "corti:delay", "delay takes a start in ms"},
  };
  for (const Case& c : cases) {
    try {
      stimulus::parse(c.kind, c.given);
      ADD_FAILURE() << c.kind << " " << c.message << ": made";
    } catch (const job::Refusal& refusal) {
      EXPECT_EQ(refusal.identifier(), c.identifier) << c.message;
      EXPECT_NE(std::string(refusal.what()).find(c.message), std::string::npos) << refusal.what();
    }
  }
}

TEST(Stimulus, TheBuiltInStimulusKeepsItsSamples) {
  // The vowel and the tone burst of corti chain without a sound, as they were made before
  // they were made from the stimuli's waveforms: a fingerprint of every sample's bits.
  const io::Sound s = stimulus::builtIn();
  EXPECT_EQ(s.fs, 16000);
  ASSERT_EQ(s.samples.size(), 11200u);
  std::uint64_t hash = 1469598103934665603ull;
  for (double v : s.samples) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    for (int k = 0; k < 8; ++k) hash = (hash ^ ((b >> (8 * k)) & 255)) * 1099511628211ull;
  }
  EXPECT_EQ(hash, 0x9016b171541aedccull);
  EXPECT_EQ(s.samples[1000], -0x1.46b032ac59776p-2);
}

TEST(Stimulus, TheCommandWritesTheSameSamplesAsDoublesAndTheChainHearsTheirLevel) {
  TempDir dir;
  struct Case {
    std::vector<std::string> words;
    const char* kind;
    Given given;
  };
  const std::vector<Case> cases = {
      {{"tone", "--frequency", "1000", "--level", "60", "--duration", "0.5"},
       "tone",
       {{"frequency", Value::of(1000.0)}, {"level", Value::of(60.0)}, {"duration", Value::of(0.5)}}},
      {{"noise", "--color", "pink", "--band", "100,5000", "--seed", "12", "--level", "140", "--fs", "44100"},
       "noise",
       {{"color", Value::of("pink")},
        {"band", Value::of(std::vector<double>{100, 5000})},
        {"seed", Value::of(12.0)},
        {"level", Value::of(140.0)},
        {"fs", Value::of(44100.0)}}},
      {{"harmonic", "--f0", "125", "--phase", "schroeder", "--harmonics", "1,2,3,4"},
       "harmonic",
       {{"f0", Value::of(125.0)},
        {"phase", Value::of("schroeder")},
        {"harmonics", Value::of(std::vector<double>{1, 2, 3, 4})}}},
  };
  for (const Case& c : cases) {
    const std::string file = dir / (std::string(c.kind) + ".wav");
    std::vector<std::string> args = {"stimulus"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    args.insert(args.end(), {"-o", file});
    const CommandRun run = corti(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // Doubles, so that 140 dB SPL (200 Pa RMS) does not clip.
    SF_INFO info{};
    SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    sf_close(sf);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    const stimulus::Request r = request(c.kind, c.given);
    const io::Sound read = io::readSound(file);
    EXPECT_EQ(read.fs, r.fs);
    const std::vector<double> expected = stimulus::make(r);
    ASSERT_EQ(read.samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(bits(read.samples[i]), bits(expected[i])) << c.kind << " sample " << i;
  }
  // The chain, calibrated in pascals, measures the level the tone was made at.
  const CommandRun chain =
      corti({"chain", dir / "tone.wav", "--calibration", "pascal", "--channels", "4", "-o", dir / "out"});
  ASSERT_EQ(chain.status, 0) << chain.err;
  EXPECT_NE(chain.out.find("at 60.0 dB SPL RMS (sound pressure in pascals)"), std::string::npos) << chain.out;
  const CommandRun loud =
      corti({"chain", dir / "noise.wav", "--calibration", "pascal", "--channels", "4", "-o", dir / "out2"});
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_NE(loud.out.find("at 140.0 dB SPL RMS"), std::string::npos) << loud.out;
  // The command's mistakes, in its words.
  const CommandRun bad = corti({"stimulus", "tone", "--seed", "3", "-o", dir / "x.wav"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("corti: stimulus: stimulus tone takes no seed"), std::string::npos) << bad.err;
  EXPECT_EQ(corti({"stimulus", "tone"}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.wav"));
}

TEST(Calibration, PascalsGiveTheLevelOfTheirRms) {
  auto optionsOf = [](const Given& given) { return job::parse(given); };
  const job::Options o = optionsOf({{"calibration", Value::of("pascal")}});
  EXPECT_TRUE(o.calibration.pascal);
  for (double level : {-10.0, 0.0, 60.0, 134.0}) {
    const job::Level l = job::calibrate(o.calibration, job::pascalsAt(level), "");
    EXPECT_NEAR(l.level, level, 1e-9);
    EXPECT_TRUE(l.fullScale);
    // Into the hair cell's units, where an RMS of 1 is 10 dB SPL: the same factor for all.
    EXPECT_NEAR(job::pascalsAt(level) * l.gain, std::pow(10.0, (level - 10) / 20), 1e-9 * l.gain);
    EXPECT_EQ(l.gain, job::calibrate(o.calibration, 1, "").gain);
  }
  EXPECT_EQ(job::levelText(job::calibrate(o.calibration, 0.02, "")),
            "at 60.0 dB SPL RMS (sound pressure in pascals)");
  EXPECT_NE(job::settingsText(o, 48000).find(" calibration=pascal "), std::string::npos);
  struct Case {
    Given given;
    const char* message;
  };
  const std::vector<Case> refused = {
      {{{"level", Value::of(60.0)}, {"calibration", Value::of("pascal")}},
       "level and calibration are two calibrations: give one of them"},
      {{{"calibration", Value::of("pascal")}, {"full_scale", Value::of(90.0)}},
       "full_scale and calibration are two calibrations: give one of them"},
      {{{"level", Value::of(60.0)}, {"full_scale", Value::of(90.0)}},
       "level and full_scale are two calibrations: give one of them"},
      {{{"calibration", Value::of("volts")}}, "calibration takes pascal, got 'volts'"},
  };
  for (const Case& c : refused) {
    try {
      optionsOf(c.given);
      ADD_FAILURE() << c.message;
    } catch (const job::Refusal& refusal) {
      EXPECT_EQ(refusal.what(), std::string(c.message));
      EXPECT_EQ(refusal.identifier(), "corti:calibration");
    }
  }
}

}  // namespace
}  // namespace corti::test
