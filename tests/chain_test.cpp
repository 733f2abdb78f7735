// The model chain: through the stand-in host as corti chain runs it (the rate-level function
// of its level convention, the best channel of a 1 kHz tone at every stage), and through the
// command (the MAT-file and its shapes, the wiring of the stages, the picture, sound files,
// the summary, the progress line, every error).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "host/plugin_chain.h"
#include "io/matfile.h"
#include "io/neurogram.h"
#include "tests/sound_support.h"
#include "tests/support.h"
#include "transduction/haircell.h"

namespace corti::test {
namespace {

namespace fs = std::filesystem;
// The tangent of pi/4 is 1, so four times its arctangent is pi to double precision.
const double kPi = 4 * std::atan(1.0);

// The hair cell's chain, the default before dau1996: the hair cell, the five loops, deadtime
// and softclip, as the command gives it; for the tests of stages that only it runs.
const std::vector<std::string> kHairCellChain = {"--model", "meddis1986", "--loops", "5,50,129,253,500",
                                                 "--softclip"};

// `args` for corti chain, with the hair cell's chain after "chain".
std::vector<std::string> hairCell(std::vector<std::string> args) {
  // The insertion point is after the first element, so `args` must hold at least one. Callers pass
  // "chain" there, or an empty string where the list holds options alone;
  // WritesEveryStageThatRanWithItsShape drops that placeholder again before it calls the command.
  args.insert(args.begin() + 1, kHairCellChain.begin(), kHairCellChain.end());
  return args;
}

// The summary's lines joined by spaces: where it wraps depends on its timings.
std::string oneLine(std::string text) {
  // One newline becomes one space, so a path or phrase that was broken at a line end can be found
  // with a plain search for its text with single spaces.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// A tone of unit amplitude with raised-cosine ramps.
std::vector<double> tone(double f, double rate, double seconds, double ramp) {
  // Both counts are cut to whole samples: 0.3 s at 16000 Hz with ramps of 0.01 s gives n = 4800
  // and r = 160. A ramp of 0 gives r = 0, so that neither ramp branch below is entered and nothing
  // is divided by zero.
  const int n = static_cast<int>(seconds * rate), r = static_cast<int>(ramp * rate);
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) {
    double g = 1;
    // The gain starts at exactly 0 for i = 0, passes 0.5 at i = r / 2 and would reach 1 at i = r,
    // where the branch is no longer taken, so it joins the flat part without a step.
    if (i < r) g = 0.5 - 0.5 * std::cos(kPi * i / r);
    // The same ramp counted from the last sample, which gets gain 0. It replaces the gain of the
    // line above rather than multiplying it, so the two ramps must not overlap if the envelope is
    // to be symmetrical.
    if (n - 1 - i < r) g = 0.5 - 0.5 * std::cos(kPi * (n - 1 - i) / r);
    x[i] = g * std::sin(2 * kPi * f * i / rate);
  }
  return x;
}

// An empty vector would give 0 / 0, which is NaN, so callers pass at least one value.
double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double e : v) sum += e;
  return sum / static_cast<double>(v.size());
}

// Every output of a run through the host, by variable name.
struct Outputs {
  // The names in the order in which the runner handed the outputs over, which the map below cannot
  // tell since it sorts them.
  std::vector<std::string> order;
  std::map<std::string, host::Array> byName;
};

// Designs the filterbank for the rate, scales the sound to `level` and runs the stages with a
// callback that stores each output. It calls the library directly instead of the command, so the
// tests see the doubles as the stages hand them over.
Outputs runChain(const std::vector<double>& sound, double rate, double level, const chain::Settings& s) {
  const chain::Runner runner(pluginFolder());
  const chain::Filterbank bank = runner.design(rate, s);
  Outputs o;
  // Copies the matrix while the callback runs, so that the result owns its data and does not
  // depend on how long the runner keeps `m`.
  auto keep = [&](const std::string& name, const mxArray* m) {
    auto copy = host::makeReal(mxGetM(m), mxGetN(m), values(m));
    o.order.push_back(name);
    o.byName[name] = std::move(copy);
  };
  runner.run(chain::calibrate(sound, level), rate, s, bank, keep, {}, {});
  // The centre frequencies go into the map only, not into `order`, so a loop over `order` meets
  // nothing but what the run itself handed over.
  o.byName["fc"] = host::makeReal(mxGetM(bank.fc.get()), 1, values(bank.fc.get()));
  return o;
}

// The squares of the five samples add up to 30, so the RMS is sqrt(6) before scaling. At a level
// of 60 the scaled RMS must be 50 dB relative to 1, which is the level less the 10 dB that an RMS
// of 1 stands for.
TEST(ChainLevel, CalibrationScalesTheRmsToTheLevelInHairCellUnits) {
  // An RMS of 1 is 10 dB SPL.
  const std::vector<double> x = {3, -1, 2, 0, -4};
  for (double level : {10.0, 60.0, 94.0}) {
    const auto y = chain::calibrate(x, level);
    double sum = 0;
    for (double e : y) sum += e * e;
    EXPECT_NEAR(20 * std::log10(std::sqrt(sum / 5)), level - 10, 1e-12);
    // The ratio 3 / 2 of the first and third samples must survive, which shows that one gain is
    // applied to the sound and that its shape is unchanged.
    EXPECT_NEAR(y[0] / y[2], 1.5, 1e-15);
  }
  // Silence has no RMS to scale from, and a gain computed from it would turn the zeros into NaN.
  // It has to come back as it went in.
  EXPECT_EQ(chain::calibrate({0, 0, 0}, 60), (std::vector<double>{0, 0, 0}));
}

TEST(ChainLevel, TheMeterMeasuresSamplesOfAnySize) {
  // Scaled by a power of two, a sound's RMS scales by it exactly, even where the squares
  // of its samples overflow or vanish.
  const std::vector<double> x = {3, -1, 2, 0, -4, 0.5};
  chain::Meter plain;
  plain.add(x.data(), x.size());
  // At 2^560 a square is near 2^1120, beyond the largest double, and at 2^-560 it is near 2^-1120,
  // below the smallest. At 2^1000 the largest sample, 4 times the scale, is still finite. The
  // factors 2^-400 and 2^400 are cases whose squares still fit.
  for (const double scale : {0x1p-700, 0x1p-560, 0x1p-400, 0x1p400, 0x1p560, 0x1p700, 0x1p1000}) {
    std::vector<double> y(x);
    for (double& e : y) e *= scale;
    chain::Meter meter;
    // The samples go in as two and then four, so the meter has to carry its running state from one
    // call to the next, including any scaling that it needs, and still agree to the last bit with
    // the meter that got them at once.
    meter.add(y.data(), 2);
    meter.add(y.data() + 2, y.size() - 2);
    EXPECT_EQ(bits(meter.rms()), bits(plain.rms() * scale)) << scale;
  }
  // NaN is the one value that is unequal to itself, so the comparison is true only if a meter
  // without samples gives NaN.
  EXPECT_EQ(chain::Meter().rms() != chain::Meter().rms(), true);  // NaN before any sample
  chain::Meter silence;
  // The temporary vector lives until the end of the full expression, so its pointer is valid for
  // the whole of the call.
  silence.add(std::vector<double>(3, 0.0).data(), 3);
  // Bits of 0 are positive zero alone; a negative zero or a tiny remainder would fail here.
  EXPECT_EQ(bits(silence.rms()), 0u);
}

TEST(ChainLevel, HairCellRateLevelFunctionCoversOrdinaryLevelsAndSaturates) {
  // The mean cleft contents over a 300 ms tone at 1 kHz in a channel at 1 kHz: at rest up
  // to 20 dB SPL, rising steadily from 30 to 70 dB SPL, saturated above 80.
  chain::Settings s;
  s.nChannels = 1;
  // One channel with equal low and high ends sits exactly at 1000 Hz, the frequency of the tone,
  // so the level is the only thing that varies between the runs.
  s.fLow = s.fHigh = 1000;
  // The chain ends at the hair cell, whose output is wanted here before later stages reshape its
  // level dependence.
  s.last = chain::Stage::haircell;
  const double rate = 44100;
  const auto x = tone(1000, rate, 0.3, 0.005);
  std::map<int, double> m;
  for (int level = 0; level <= 100; level += 10)
    m[level] = mean(values(runChain(x, rate, level, s).byName.at("haircell").get()));
  // Differences are measured from c0, the contents at rest, and judged as fractions of the rise
  // from rest to 100 dB SPL. The bounds below are therefore relative and do not depend on the
  // absolute size of the output.
  const double c0 = haircell::c0, span = m[100] - c0;
  EXPECT_GT(span, 0.7 * c0);
  // Levels 0, 10 and 20 may depart from rest in either direction, by less than one hundredth of
  // the whole rise.
  for (int level = 0; level <= 20; level += 10) EXPECT_LT(std::fabs(m[level] - c0), 0.01 * span) << level;
  // Strictly rising at each 10 dB step from 20 up to 100 dB SPL, so even the saturated end must
  // still grow a little.
  for (int level = 30; level <= 100; level += 10) EXPECT_GT(m[level], m[level - 10]) << level;
  EXPECT_GT(m[30] - c0, 0.1 * span);
  // The steps that end at 40, 50, 60 and 70 dB must each add more than 3 % of the span. This is a
  // floor for the steepness, which a merely increasing curve would not have to meet.
  for (int level = 40; level <= 70; level += 10) EXPECT_GT(m[level] - m[level - 10], 0.03 * span) << level;
  EXPECT_GT(m[80] - c0, 0.97 * span);
  // The last 20 dB add less than 2 % of the span. As m[100] - c0 is the span itself, this places
  // m[80] more than 98 % of the way up.
  EXPECT_LT(m[100] - m[80], 0.02 * span);
}

TEST(ChainStages, A1kHzToneExcitesTheChannelNearest1kHzMostAtEveryStage) {
  // A channel's response is how far its output departs from what the same chain makes of
  // silence, sample by sample: the RMS of the difference. At levels within the hair cell's
  // range; far above it the saturated channels next to the best one tie with it.
  const double rate = 32000;
  const auto x = tone(1000, rate, 0.3, 0.005);
  // Two levels, each with and without the chirp. The chirp adds a stage that can shift which
  // channel responds best, so the two wirings are tested apart.
  for (const auto& [level, chirp] : {std::pair{30.0, true}, {50.0, true}, {30.0, false}, {50.0, false}}) {
    chain::Settings s;
    s.chirp = chirp;
    s.chirpFilter = chain::ChirpFilter::chirpcascade;  // through the plug-ins
    const Outputs o = runChain(x, rate, level, s);
    // The reference is a run over zeros of the same length, because stages such as the hair cell
    // do not output zero at rest. Calibration leaves the zeros alone, so `level` has no effect on
    // this run.
    const Outputs rest = runChain(std::vector<double>(x.size(), 0.0), rate, level, s);
    std::vector<std::string> expected = {"phasorfilter", "haircell", "adaptstage", "deadtime", "softclip"};
    // Inserted after the filterbank and before the hair cell. The level signal comes first, so the
    // runner must hand it over ahead of the chirp output that it belongs to.
    if (chirp) expected.insert(expected.begin() + 1, {"chirpcascade_level", "chirpcascade"});
    EXPECT_EQ(o.order, expected);
    const auto fc = values(o.byName.at("fc").get());
    std::size_t nearest = 0;
    // The distance is taken on a logarithmic scale, as a ratio of frequencies. For instance 1110
    // Hz (0.104) counts as nearer to 1000 Hz than 900 Hz (0.105), although it is farther away in
    // hertz.
    for (std::size_t ch = 1; ch < fc.size(); ++ch)
      if (std::fabs(std::log(fc[ch] / 1000)) < std::fabs(std::log(fc[nearest] / 1000))) nearest = ch;
    for (const auto& name : o.order) {
      // The level signal is a second output of the chirp, not a response of the chain at a stage,
      // so it is left out of the search for the best channel.
      if (name == "chirpcascade_level") continue;
      const auto v = values(o.byName.at(name).get()), r = values(rest.byName.at(name).get());
      std::vector<double> response(fc.size(), 0.0);
      // Matrices are stored column by column with one column a channel, so k / x.size() is the
      // channel. With the 9600 samples of this tone, element 9600 is the first of channel 1.
      for (std::size_t k = 0; k < v.size(); ++k) response[k / x.size()] += (v[k] - r[k]) * (v[k] - r[k]);
      // The sums rank the channels as their RMS values would, since each covers the same number of
      // samples. On a tie the lowest channel is taken.
      const auto best = std::max_element(response.begin(), response.end()) - response.begin();
      EXPECT_EQ(static_cast<std::size_t>(best), nearest) << name << " at " << level << " dB SPL";
    }
  }
}

// Reads a whole sound file as doubles, the channels of each frame next to each other, and returns
// the channel count through `channels`. The vector has frames times channels elements, whereas
// sf_readf_double counts in frames.
std::vector<double> readBack(const std::string& file, int& channels) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
  std::vector<double> v(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(sf, v.data(), info.frames);
  sf_close(sf);
  channels = info.channels;
  return v;
}

// Tests for a variable by trying to read it. Any matfile::Error counts as absent, whatever raised
// it, so a true result proves more than a false one.
bool has(const std::string& file, const std::string& variable) {
  try {
    matfile::read(file, variable);
    return true;
  } catch (const matfile::Error&) {
    return false;
  }
}

TEST(CortiChain, WritesEveryStageThatRanWithItsShape) {
  struct Case {
    std::vector<std::string> options;
    std::size_t channels;
    // Variables that must be in the MAT-file with one column a channel, and variables that must
    // not be there because their stage did not run.
    std::vector<std::string> present, absent;
  };
  // The first case has no options and fixes the default wiring with 64 channels. The others change
  // the model, the chirp filter, the last stage or the skipped stages, and each names the outputs
  // that its choice must add or remove.
  const std::vector<Case> cases = {
      {{},
       64,
       {"phasorfilter", "halfwave", "lowpass", "floor", "adaptstage"},
       {"chirpcascade", "chirpcascade_level", "haircell", "deadtime", "softclip"}},
      {hairCell({"", "--channels", "6"}),
       6,
       {"phasorfilter", "haircell", "adaptstage", "deadtime", "softclip"},
       {"gammachirp", "gammachirp_level", "chirpcascade", "chirpcascade_level", "halfwave", "lowpass",
        "floor"}},
      {{"--chirp", "--channels", "8", "--model", "meddis1986", "--stop", "haircell"},
       8,
       {"phasorfilter", "gammachirp", "gammachirp_level", "haircell"},
       {"chirpcascade", "chirpcascade_level", "adaptstage", "deadtime", "softclip"}},
      {{"--chirp", "--chirp-filter", "chirpcascade", "--channels", "8", "--model", "meddis1986", "--stop",
        "haircell"},
       8,
       {"phasorfilter", "chirpcascade", "chirpcascade_level", "haircell"},
       {"adaptstage", "deadtime", "softclip"}},
      {{"--channels", "5", "--model", "meddis1986", "--skip", "deadtime,softclip", "--loops", "5,50"},
       5,
       {"phasorfilter", "haircell", "adaptstage"},
       {"deadtime", "softclip"}},
      {hairCell({"", "--channels", "3", "--skip", "adaptstage"}),
       3,
       {"haircell", "deadtime", "softclip"},
       {"adaptstage"}},
  };
  const std::size_t n = 11200;  // the built-in stimulus: 0.7 s at 16 kHz
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"chain", "-o", dir / "out"};
    for (const std::string& option : c.options)
      if (!option.empty()) args.push_back(option);
    const CommandRun run = corti(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // Nothing on the error stream means that none of these wirings gives a warning either.
    EXPECT_EQ(run.err, "");
    const std::string mat = dir / "out/chain.mat";
    // Rows and columns of what describes the run and not a stage. The coefficients `b` and `a`
    // have a row for each channel, `a` with five columns, and these have to follow the channel
    // count of the case.
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> fixed[] = {{"x", {n, 1}},
                                                                                 {"fs", {1, 1}},
                                                                                 {"fc", {c.channels, 1}},
                                                                                 {"b", {c.channels, 1}},
                                                                                 {"a", {c.channels, 5}}};
    for (const auto& [name, shape] : fixed) {
      const auto m = matfile::read(mat, name);
      EXPECT_EQ(m.rows(), shape.first) << name;
      EXPECT_EQ(m.cols(), shape.second) << name;
    }
    // Stage outputs have time down the rows and channels across the columns, and keep the length
    // of the sound, here 11200 samples.
    for (const auto& name : c.present) {
      const auto m = matfile::read(mat, name);
      EXPECT_EQ(m.rows(), n) << name;
      EXPECT_EQ(m.cols(), c.channels) << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(has(mat, name)) << name;
    EXPECT_TRUE(fs::exists(dir / "out/neurogram.png"));
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir / "out")) files.insert(e.path().filename().string());
    // An exact comparison of the folder, so a leftover temporary file or folder fails the test as
    // much as a missing output does.
    EXPECT_EQ(files, (std::set<std::string>{"chain.mat", "neurogram.png"}));
  }
}

// Every variable of a chain.mat that it has of `names`, real and imaginary parts one after
// the other.
std::map<std::string, std::vector<double>> contents(const std::string& mat,
                                                    const std::vector<std::string>& names) {
  std::map<std::string, std::vector<double>> out;
  for (const auto& name : names) {
    // A name that is not there is passed over without a failure, so callers compare the size of
    // the result with the list they gave, or compare the names.
    if (!has(mat, name)) continue;
    const auto m = matfile::read(mat, name);
    auto v = values(m);
    if (m.complex) v.insert(v.end(), m.im.begin(), m.im.end());
    // The row count goes in as a last element, so that two matrices with the same values but
    // different shapes differ. A 2 by 3 and a 3 by 2 matrix both have six values, but end in 2 and
    // 3.
    v.push_back(static_cast<double>(m.rows()));
    out[name] = v;
  }
  return out;
}

// Twelve variables that one run stores if it uses the hair cell's chain and the chirp with its
// default filter. The bit comparisons require all of them to be found, so a run that loses an
// output cannot pass on the remaining ones.
const std::vector<std::string> kVariables = {"x",        "fs",           "fc",         "b",
                                             "a",        "phasorfilter", "gammachirp", "gammachirp_level",
                                             "haircell", "adaptstage",   "deadtime",   "softclip"};

// Returns the raw bytes of a file. One that cannot be opened gives an empty string, just as an
// empty file does, so a comparison of two results says nothing about whether the files exist.
std::string fileBytes(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  std::string bytes;
  if (!f) return bytes;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, got);
  std::fclose(f);
  return bytes;
}

TEST(CortiChain, TheBlockSizeAndTheThreadsChangeNoBit) {
  TempDir dir;
  writeSound(dir / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, tone(1000, 16000, 0.3, 0.01));
  std::map<std::string, std::vector<double>> first;
  std::string picture;
  // The first pass has no extra options and becomes the reference. A block of 37 does not divide
  // the 4800 samples of the tone: 129 blocks make 4773 and a last one of 27 remains, so partial
  // blocks are covered too.
  for (const std::vector<std::string>& block : {std::vector<std::string>{},
                                                {"--block", "1"},
                                                {"--block", "37"},
                                                {"--threads", "1"},
                                                {"--threads", "4"},
                                                {"--threads", "5", "--block", "37"}}) {
    std::vector<std::string> args =
        hairCell({"chain", dir / "tone.wav", "-o", dir / "out", "--chirp", "--channels", "6"});
    args.insert(args.end(), block.begin(), block.end());
    const CommandRun run = corti(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto got = contents(dir / "out/chain.mat", kVariables);
    EXPECT_EQ(got.size(), kVariables.size());
    const std::string png = fileBytes(dir / "out/neurogram.png");
    // The reference pass leaves the loop body here. That also keeps the messages below valid,
    // since they index `block`, which is empty in this pass.
    if (first.empty()) {
      first = got;
      picture = png;
      continue;
    }
    // Values are compared by their bits rather than with ==, so that 0 and -0 count as different
    // and a NaN equals a NaN of the same bits.
    for (const auto& [name, v] : got) {
      ASSERT_EQ(v.size(), first[name].size()) << name;
      for (std::size_t k = 0; k < v.size(); ++k)
        ASSERT_EQ(bits(v[k]), bits(first[name][k]))
            << name << " element " << k << " with " << block[0] << " " << block[1];
    }
    EXPECT_TRUE(png == picture) << "the picture differs with " << block[0] << " " << block[1];
  }
}

// cairo and matio (with HDF5 and the libraries they bring in) are opened when first used,
// not as the program starts: --version loads neither, a run that writes no MAT-file no
// matio, as the dynamic loader's own log of the objects it loaded says.
TEST(CortiChain, LoadsCairoAndMatioOnlyWhenUsed) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    bool cairo, matio;
  };
  const std::vector<Case> cases = {{{"--version"}, false, false},
                                   {{"chain", "--save", "none", "-o", dir / "none"}, true, false},
                                   {{"chain", "-o", dir / "mat"}, true, true}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const std::string log = dir / ("loaded" + std::to_string(k));
    // The child inherits these variables and its dynamic loader then writes the log. They are
    // unset straight after the run, before any assertion can leave the test, so that no later
    // child is logged.
    setenv("LD_DEBUG", "files", 1);
    setenv("LD_DEBUG_OUTPUT", log.c_str(), 1);
    const CommandRun run = corti(cases[k].args);
    unsetenv("LD_DEBUG");
    unsetenv("LD_DEBUG_OUTPUT");
    ASSERT_EQ(run.status, 0) << run.err;
    // The log goes to LOG.PID.
    std::string loaded;
    // The dot after the number keeps the match to this run's logs. There may be more than one
    // file, as each process that the run starts has a PID of its own, and their texts are joined.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().rfind("loaded" + std::to_string(k) + ".", 0) == 0)
        loaded += fileBytes(entry.path());
    // libsndfile is expected in every case and serves as proof that there is a log. With an empty
    // log the checks for libraries that should not be loaded would pass without having shown
    // anything.
    ASSERT_NE(loaded.find("file=libsndfile.so"), std::string::npos) << "no loader's log: " << loaded;
    const std::string what = cases[k].args[0];
    EXPECT_EQ(loaded.find("file=libcairo.so") != std::string::npos, cases[k].cairo) << what;
    EXPECT_EQ(loaded.find("file=libmatio.so") != std::string::npos, cases[k].matio) << what;
    // HDF5 is not used on its own account but comes in with matio, so it is expected exactly where
    // matio is.
    EXPECT_EQ(loaded.find("file=libhdf5") != std::string::npos, cases[k].matio) << what;
  }
}

TEST(CortiChain, FramesKeepTheirBitsOnThreads) {
  // The frames of every output summed on the threads, channels apart, as on one.
  TempDir dir;
  writeSound(dir / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, tone(1000, 16000, 0.3, 0.01));
  std::map<std::string, std::vector<double>> first;
  // One thread gives the reference. Five threads with blocks of 37 split the work differently both
  // across the channels and in time, where block ends fall inside the frames of 5 ms taken every 2
  // ms. The order of summing must stay the same or the last bits would change.
  for (const std::vector<std::string>& threads :
       {std::vector<std::string>{"--threads", "1"}, {"--threads", "5", "--block", "37"}}) {
    std::vector<std::string> args = hairCell({"chain", dir / "tone.wav", "-o", dir / "out", "--chirp",
                                              "--channels", "6", "--frames", "5", "--hop", "2"});
    args.insert(args.end(), threads.begin(), threads.end());
    const CommandRun run = corti(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto got = contents(dir / "out/chain.mat", kVariables);
    EXPECT_EQ(got.size(), kVariables.size());
    if (first.empty()) {
      first = got;
      continue;
    }
    for (const auto& [name, v] : got) {
      ASSERT_EQ(v.size(), first[name].size()) << name;
      for (std::size_t k = 0; k < v.size(); ++k)
        ASSERT_EQ(bits(v[k]), bits(first[name][k])) << name << " " << k;
    }
  }
}

TEST(CortiChain, SaveChoosesWhatGoesIntoTheMatFile) {
  struct Case {
    std::string save;
    std::set<std::string> variables;  // empty: no chain.mat
  };
  // The rate, the centre frequencies and the coefficients go in whatever is named, while `x` is
  // stored only on request. With "none" the MAT-file is not made at all.
  const std::vector<Case> cases = {
      {"softclip", {"fs", "fc", "b", "a", "softclip"}},
      {"x,haircell", {"fs", "fc", "b", "a", "x", "haircell"}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const CommandRun run = corti(hairCell({"chain", "-o", dir / "out", "--channels", "4", "--save", c.save}));
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(dir / "out")) files.insert(e.path().filename().string());
    if (c.variables.empty()) {
      EXPECT_EQ(files, std::set<std::string>{"neurogram.png"}) << c.save;
      // The summary must not claim a file that was not written.
      EXPECT_EQ(run.out.find("chain.mat"), std::string::npos) << run.out;
      continue;
    }
    EXPECT_EQ(files, (std::set<std::string>{"chain.mat", "neurogram.png"})) << c.save;
    std::set<std::string> present;
    // Only names from kVariables can turn up in this set, so an expected variable has to be in
    // that list too.
    for (const auto& [name, v] : contents(dir / "out/chain.mat", kVariables)) present.insert(name);
    EXPECT_EQ(present, c.variables) << c.save;
  }
}

TEST(CortiChain, ASoundCutShortIsProcessedUpToItsEndWithAWarning) {
  // The header of each still declares every sample of the tone; the file is cut short.
  struct Case {
    const char* file;
    int format;
    double seconds;
    std::size_t keep;  // bytes, or 0 for half the file
    std::string warning;
  };
  // The WAV keeps its 44 byte header and 3000 samples of 2 bytes, while the header still declares
  // 8000 samples, or 16000 bytes. This is why the warning quotes 16000 against 6000. The FLAC
  // warning is given without its count, which depends on how the data was compressed.
  const std::vector<Case> cases = {
      {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5, 44 + 2 * 3000,
       "corti chain: warning: sound cut.wav is shorter than its header says (data : 16000 (should be 6000)); "
       "processed up to its end, 3000 samples\n"},
      {"cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 5, 0,
       "corti chain: warning: reading sound cut.flac stopped at a read error; processed up to its end, "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string file = dir / c.file;
    const std::size_t total = static_cast<std::size_t>(16000 * c.seconds);
    writeSound(file, c.format, 1, 16000, tone(1000, 16000, c.seconds, 0.01));
    fs::resize_file(file, c.keep ? c.keep : fs::file_size(file) / 2);
    const CommandRun run = corti({"chain", file, "-o", dir / "out", "--channels", "4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
    // The number of rows is the number of samples that were processed, since a stage output keeps
    // the length of the sound it got.
    const std::size_t n = matfile::read(dir / "out/chain.mat", "adaptstage").rows();
    // Bounds instead of an exact count, to fit both formats. The FLAC declares 80000 samples, so
    // between 8000 and 80000 must come through, and for the WAV 3000 lies between 800 and 8000.
    EXPECT_GT(n, total / 10) << c.file;
    EXPECT_LT(n, total) << c.file;
    // The count that the warning names has to agree with what was stored.
    EXPECT_NE(run.err.find(std::to_string(n) + " samples\n"), std::string::npos) << run.err;
  }
}

TEST(CortiChain, StagesMeetAsDocumented) {
  // Each stage of a run with the chirp, called again through the host on the written
  // input of the stage before, converted as documented, gives the written output.
  TempDir dir;
  ASSERT_EQ(corti(hairCell({"chain", "-o", dir / "out", "--chirp", "--chirp-filter", "chirpcascade",
                            "--channels", "4", "--level", "50"}))
                .status,
            0);
  const std::string mat = dir / "out/chain.mat";
  // As host matrices, to call the plug-ins on.
  auto read = [&](const char* name) { return cli::hostMatrix(matfile::read(mat, name)); };
  const auto x = values(read("x").get());
  double sum = 0;
  for (double e : x) sum += e * e;
  // The stored `x` is the scaled sound. At 50 dB SPL its RMS is 40 dB relative to 1, as an RMS of
  // 1 is 10 dB SPL.
  EXPECT_NEAR(20 * std::log10(std::sqrt(sum / static_cast<double>(x.size()))), 50 - 10, 1e-9);
  const double rate = 16000;
  EXPECT_EQ(values(read("fs").get()), std::vector<double>{rate});
  // From here to the end of the test `fs` is the sample rate as a host matrix and hides the
  // namespace alias of the same name.
  const auto fs = scalar(rate);
  auto first = [](host::CallResult r) { return values(r.outputs.at(0).get()); };
  // Returns a scaled copy and leaves the matrix as it was. The comparisons that use it are exact,
  // so gains must be applied as the chain applies them: multiplying by 1 / c0 can differ from
  // dividing by c0 in the last bit.
  auto scaledBy = [](const host::Array& m, double gain) {
    auto v = values(m.get());
    for (double& e : v) e *= gain;
    return matrix(mxGetM(m.get()), mxGetN(m.get()), v);
  };

  const auto b = read("b"), a = read("a"), xm = read("x"), pf = read("phasorfilter");
  EXPECT_EQ(first(plugin("phasorfilter").call(1, {b.get(), a.get(), xm.get()})), values(pf.get()));

  const auto fc = values(read("fc").get()), chirped = values(read("chirpcascade").get()),
             level = values(read("chirpcascade_level").get()), filtered = values(pf.get());
  const std::size_t n = x.size();
  // The chirp plug-in takes one centre frequency a call, so it is called channel by channel.
  // Channel ch occupies elements ch * n up to (ch + 1) * n of each stored matrix.
  for (std::size_t ch = 0; ch < fc.size(); ++ch) {
    const auto in = column(std::vector<double>(filtered.begin() + ch * n, filtered.begin() + (ch + 1) * n));
    const auto centre = scalar(fc[ch]);
    // The second output is requested as well, because the level signal is stored as a variable of
    // its own and has to match too.
    const auto r = plugin("chirpcascade").call(2, {in.get(), centre.get(), fs.get()});
    EXPECT_EQ(values(r.outputs.at(0).get()),
              std::vector<double>(chirped.begin() + ch * n, chirped.begin() + (ch + 1) * n))
        << ch;
    EXPECT_EQ(values(r.outputs.at(1).get()),
              std::vector<double>(level.begin() + ch * n, level.begin() + (ch + 1) * n))
        << ch;
  }

  const auto cc = read("chirpcascade"), hc = read("haircell"), ad = read("adaptstage"), dt = read("deadtime");
  EXPECT_EQ(first(plugin("haircell").call(1, {cc.get(), fs.get()})), values(hc.get()));
  // The loops on the cleft contents relative to rest, coefficients exp(-1 / (tau fs)).
  host::Array activity = scaledBy(hc, 1 / haircell::c0);
  // The loops run in series, the output of one being the input of the next, so the order of the
  // time constants matters. For 5 ms at 16000 Hz the coefficient is exp(-1 / 80), about 0.9876.
  for (double tau : {0.005, 0.05, 0.129, 0.253, 0.5}) {
    const auto s = scalar(std::exp(-1 / (tau * rate)));
    activity = std::move(plugin("adaptstage").call(1, {activity.get(), s.get()}).outputs.at(0));
  }
  EXPECT_EQ(values(activity.get()), values(ad.get()));
  // Firing probability h c0 activity / fs, h = 50000/s.
  const auto probability = scaledBy(ad, 50000 * haircell::c0 / rate);
  EXPECT_EQ(first(plugin("deadtime").call(1, {probability.get(), fs.get()})), values(dt.get()));
  // The rate times 1 ms.
  const auto rates = scaledBy(dt, rate / 1000);
  EXPECT_EQ(first(plugin("softclip").call(1, {rates.get()})), values(read("softclip").get()));
}

TEST(CortiChain, PictureDecodesToItsSizeWithTitleScaleAndColours) {
  // One stage from the end of the default chain and one from its start, whose outputs differ in
  // kind, must both give a usable picture.
  for (const char* stop : {"adaptstage", "phasorfilter"}) {
    TempDir dir;
    ASSERT_EQ(corti({"chain", "-o", dir / "out", "--stop", stop}).status, 0);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir / "out/neurogram.png").c_str())) << image.message;
    EXPECT_EQ(image.width, static_cast<unsigned>(io::kNeurogramWidth));
    EXPECT_EQ(image.height, static_cast<unsigned>(io::kNeurogramHeight));
    // The format has to be set before the buffer is made, because PNG_IMAGE_SIZE works out the
    // number of bytes from it: three a pixel here.
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    auto pixel = [&](int x, int y) {
      // Rows follow each other without padding, as the row stride of 0 in the read asks for. The
      // three bytes of a pixel are then packed as 0xRRGGBB, so that one int can be compared or put
      // into a set.
      const std::size_t k = 3 * (static_cast<std::size_t>(y) * image.width + x);
      return (rgb[k] << 16) | (rgb[k + 1] << 8) | rgb[k + 2];
    };
    // Ink in the title band, many colours in the picture, a colour scale under it.
    int ink = 0;
    // Only pixels of exactly the text colour count. The blended edges of the letters do not, so
    // the total is lower than the area that the title covers.
    for (int y = 10; y < 40; ++y)
      for (int x = 0; x < io::kNeurogramWidth; ++x) ink += pixel(x, y) == 0x1e1e1e;
    EXPECT_GT(ink, 200) << stop;
    std::set<int> colours;
    // Every third pixel in both directions is enough to tell a picture with many shades from a
    // flat or nearly empty one, with a ninth of the work.
    for (int y = 60; y < 430; y += 3)
      for (int x = 125; x < 965; x += 3) colours.insert(pixel(x, y));
    EXPECT_GT(colours.size(), 100u) << stop;
    std::set<int> scale;
    // A single row through the colour scale. A gradient crosses it from side to side, so more than
    // 100 distinct colours have to appear along this one line.
    for (int x = 0; x < io::kNeurogramWidth; ++x) scale.insert(pixel(x, 515));
    EXPECT_GT(scale.size(), 100u) << stop;
  }
}

TEST(CortiChain, PictureInTheFormatItsNameEndsWith) {
  TempDir dir;
  // Parses the SVG as XML, so a file that is not well formed makes the script fail. It prints the
  // root's tag with its namespace, the width, the height and the number of elements on one line,
  // separated by spaces.
  const std::string checkSvg =
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.parse(sys.argv[1]).getroot()\n"
      "print(r.tag, r.get(\"width\"), r.get(\"height\"), len(list(r.iter())))\n";
  // The last name has its ending in capitals, which must be recognised as well.
  for (const std::string name : {"fig.png", "fig.svg", "fig.pdf", "Fig.PDF"}) {
    SCOPED_TRACE(name);
    // The test does not create the folder "pictures", so the first run has to make it for its
    // picture.
    const std::string picture = dir / ("pictures/" + name).c_str();
    const CommandRun run =
        corti({"chain", "-o", dir / "out", "--save", "none", "--channels", "16", "--picture", picture});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(oneLine(run.out).find("Wrote " + picture + " (the adaptstage output)"), std::string::npos)
        << run.out;
    // A picture with a name of its own replaces the default one; it is not written in addition.
    EXPECT_FALSE(fs::exists(dir / "out/neurogram.png"));
    // Eight bytes are the length of the PNG signature, and the PDF check below uses the first five
    // of them.
    const std::string head = fileBytes(picture).substr(0, 8);
    if (name == "fig.png") {
      EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_file(&image, picture.c_str())) << image.message;
      EXPECT_EQ(image.width, static_cast<unsigned>(io::kNeurogramWidth));
      EXPECT_EQ(image.height, static_cast<unsigned>(io::kNeurogramHeight));
      // Only the header was read here, and without a finishing read libpng's state has to be
      // released by hand.
      png_image_free(&image);
    } else if (name == "fig.svg") {
      const auto [status, out] = programOutput("/usr/bin/python3", {"-c", checkSvg, picture});
      // A status of -1 stands for a program that could not be run. The skip returns from the whole
      // test, so the names that come after this one are not tried either.
      if (status == -1) GTEST_SKIP() << "no /usr/bin/python3 to parse the SVG";
      ASSERT_EQ(status, 0) << out;
      // The root, its size in points, and a drawing of many elements (glyphs, ticks, the plot).
      EXPECT_EQ(out.substr(0, out.rfind(' ')), "{http://www.w3.org/2000/svg}svg 1000pt 600pt");
      EXPECT_GT(std::stoi(out.substr(out.rfind(' '))), 100) << out;
    } else {
      EXPECT_EQ(head.substr(0, 5), "%PDF-");
      const auto [status, out] = programOutput("/usr/bin/pdfinfo", {picture});
      if (status == -1) GTEST_SKIP() << "no pdfinfo (poppler-utils) to parse the PDF";
      ASSERT_EQ(status, 0) << out;
      EXPECT_NE(out.find("Pages:           1\n"), std::string::npos) << out;
      EXPECT_NE(out.find("Page size:       1000 x 600 pts"), std::string::npos) << out;
    }
  }
  // Any other name is a mistake in the command line, found before any work.
  for (const std::string name : {"fig.jpg", "fig", "fig.", "png", ""}) {
    SCOPED_TRACE(name);
    const CommandRun run = corti({"chain", "-o", dir / "bad", "--picture", name});
    // Status 2 is for a command line that is wrong in itself; a run that fails at its work gives
    // 1. The output folder must not have been made by then.
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(
        run.err.find("chain: --picture takes a file name ending in .png, .svg or .pdf, got '" + name + "'"),
        std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(dir / "bad"));
  }
}

TEST(CortiChain, ReadsSoundFilesAndMixesChannelsToMono) {
  TempDir dir;
  const std::string file = dir / "stereo.flac";
  // Different frequencies, and different gains below, so that dropping a channel, swapping weights
  // or reading the frames out of step would give another mono signal.
  const auto left = tone(500, 22050, 0.5, 0.01), right = tone(2000, 22050, 0.5, 0.01);
  std::vector<double> interleaved;
  for (std::size_t i = 0; i < left.size(); ++i)
    interleaved.insert(interleaved.end(), {0.5 * left[i], 0.25 * right[i]});
  writeSound(file, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 22050, interleaved);

  const CommandRun run = corti({"chain", file, "-o", dir / "out", "--channels", "10", "--level", "70"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("stereo.flac (2 channels mixed to mono), 0.50 s at 22050 Hz"), std::string::npos)
      << run.out;
  int channels = 0;
  // The file is read back instead of using `interleaved`, because 16-bit storage rounds the
  // samples. With the values that the command also reads, the comparison of `x` at the end can be
  // exact.
  const auto stored = readBack(file, channels);
  ASSERT_EQ(channels, 2);
  std::vector<double> mono(stored.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (stored[2 * i] + stored[2 * i + 1]) / 2;
  EXPECT_EQ(values(matfile::read(dir / "out/chain.mat", "x")), chain::calibrate(mono, 70));
}

TEST(CortiChain, SummaryNamesWhatRanAndWhatWasWritten) {
  TempDir dir;
  const CommandRun run = corti(
      {"chain", "-o", dir / "out", "--level", "45", "--channels", "12", "--low", "200", "--high", "5000"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string text = run.out;
  std::replace(text.begin(), text.end(), '\n', ' ');
  // Each part is searched for separately, which leaves the wording between them free. The loops
  // are the five defaults, and the speed is matched only by its unit because its number changes
  // from run to run.
  for (const std::string& part : std::vector<std::string>{
           "built-in", "0.70 s at 16000 Hz", "scaled to 45 dB SPL RMS", "12 channels from 200 to 5000 Hz",
           "phasorfilter, halfwave, lowpass, floor, adaptstage (5 loops: 5, 50, 129, 253, 500 ms)",
           " s of sound per second", (dir / "out/chain.mat"), (dir / "out/neurogram.png")})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(CortiChain, ProgressLineOnlyOnATerminalAndForALongSound) {
  TempDir dir;
  // Four seconds are long enough for the progress line to appear; the built-in stimulus of 0.7 s
  // used at the end is not.
  writeSound(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16384, tone(1000, 16384, 4, 0.01));
  const CommandRun off = corti({"chain", dir / "long.wav", "-o", dir / "a", "--channels", "4"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, "");
  const CommandRun on = cortiOnTerminal({"chain", dir / "long.wav", "-o", dir / "b", "--channels", "4"});
  ASSERT_EQ(on.status, 0) << on.err;
  // The line begins with a carriage return, so each new state overwrites the one before it on the
  // same row of the terminal.
  EXPECT_NE(on.err.find("\rcorti chain: 1.0 of 4.0 s of sound..."), std::string::npos) << on.err;
  // The last four characters are a carriage return and the sequence that erases to the end of the
  // line. They leave no progress text behind when the run is over.
  EXPECT_EQ(on.err.substr(on.err.size() - 4), "\r\033[K") << on.err;
  const CommandRun shortSound = cortiOnTerminal({"chain", "-o", dir / "c", "--channels", "4"});
  EXPECT_EQ(shortSound.status, 0);
  EXPECT_EQ(shortSound.err, "");
}

TEST(CortiChain, AStageThatRunsAwayFailsUnlessKeptAndMarked) {
  // A loud tone through the chirp at 1100 Hz: its level feedback runs away to NaN, which the
  // hair cell would read as no release.
  TempDir dir;
  writeSound(dir / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, tone(1000, 16000, 0.1, 0));
  const std::vector<std::string> loud = {
      "chain", dir / "loud.wav", "--chirp", "--chirp-filter", "chirpcascade", "--level", "95", "--channels",
      "1",     "--low",          "1100",    "--high",         "1100"};
  // Samples are counted from 1 and time from 0, so sample 1301 lies at 1300 / 16000 = 0.08125 s.
  const std::string what =
      "the chirpcascade output of loud.wav became NaN or infinite, first in channel 1 (fc 1100 Hz) at "
      "0.08125 s (sample 1301)";
  std::vector<std::string> failed = loud;
  // With blocks of 64 the failure falls inside a block, as 1300 is past 20 * 64 = 1280. The run
  // below uses the default block size and must report the same sample, so the position cannot be
  // that of a block's start.
  failed.insert(failed.end(), {"-o", dir / "failed", "--block", "64"});
  const CommandRun refused = corti(failed);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(what + ": give keep_non_finite to go on"), std::string::npos) << refused.err;
  // The run stops before its outputs go into place, so no MAT-file with a half valid result is
  // left to be taken for a good one.
  EXPECT_FALSE(std::filesystem::exists(dir / "failed/chain.mat"));

  std::vector<std::string> kept = loud;
  kept.insert(kept.end(), {"-o", dir / "kept", "--keep-non-finite"});
  const CommandRun on = corti(kept);
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.err.find("warning: " + what + "; kept"), std::string::npos) << on.err;
  EXPECT_NE(on.err.find("warning: the chirpcascade output holds NaN or infinite values"), std::string::npos)
      << on.err;
  // The mark is stored in the file too, because someone who later loads the data will not have
  // seen the warning on the terminal.
  EXPECT_EQ(matfile::readText(dir / "kept/chain.mat", "non_finite"),
            what + "; kept, as keep_non_finite asks");
}

TEST(CortiChain, ASoundAtARateTheHairCellCannotStepAtRunsResampledUp) {
  // 2.5 s at 8 kHz: 20000 samples, read 15000 and 16380 at a time for blocks of 3000 and
  // 7, so that the reads cut the resampler's chunks at different places.
  TempDir dir;
  writeSound(dir / "slow.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000, tone(300, 8000, 2.5, 0.01));
  // The outputs of the first block size by variable name, as the reference for the second.
  std::map<std::string, io::Matrix> first;
  for (const char* block : {"3000", "7"}) {
    const std::string out = dir / (std::string("b") + block);
    const CommandRun run = corti(
        {"chain", dir / "slow.wav", "-o", out, "--channels", "4", "--model", "meddis1986", "--block", block});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.err.find("warning: sound slow.wav resampled from 8000 Hz to 16000 Hz: the hair cell's step is "
                     "not accurate at 8000 Hz"),
        std::string::npos)
        << run.err;
    const std::string mat = out + "/chain.mat";
    // The rate stored as `fs` is the one the stages ran at, and `fs_sound` keeps the rate of the
    // file.
    EXPECT_EQ(matfile::read(mat, "fs").re, std::vector<double>{16000});
    EXPECT_EQ(matfile::read(mat, "fs_sound").re, std::vector<double>{8000});
    for (const char* name : {"x", "phasorfilter", "haircell", "deadtime"}) {
      io::Matrix m = matfile::read(mat, name);
      // The resampled sound has twice as many samples: 2.5 s at 16000 Hz are 40000.
      ASSERT_EQ(m.rows(), 40000u) << name;
      // Contents and probabilities cannot be negative. A step too long for the hair cell's rates
      // could drive them below zero, which a comparison between block sizes alone would not show.
      if (std::string(name) == "haircell" || std::string(name) == "deadtime")
        EXPECT_GE(*std::min_element(m.re.begin(), m.re.end()), 0.0) << name;
      if (first.count(name) == 0) {
        first[name] = std::move(m);
        continue;
      }
      for (std::size_t i = 0; i < m.re.size(); ++i)
        ASSERT_EQ(bits(m.re[i]), bits(first[name].re[i])) << name << " at " << i << ", block " << block;
    }
  }
  // A model rate that low is refused before anything runs, saying what to do.
  const CommandRun low = corti({"chain", dir / "slow.wav", "-o", dir / "low", "--channels", "4", "--model",
                                "meddis1986", "--rate", "9000"});
  // Status 2 as for other mistakes in the options, since the rate was asked for on the command
  // line.
  EXPECT_EQ(low.status, 2);
  EXPECT_NE(low.err.find("the hair cell's step is not accurate at 9000 Hz"), std::string::npos) << low.err;
  EXPECT_NE(low.err.find("a model rate of at least 9080 Hz"), std::string::npos) << low.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "low"));
  // The filterbank alone runs at the sound's own rate.
  const CommandRun bank =
      corti({"chain", dir / "slow.wav", "-o", dir / "c", "--channels", "4", "--stop", "phasorfilter"});
  ASSERT_EQ(bank.status, 0) << bank.err;
  EXPECT_EQ(bank.err, "");
  EXPECT_EQ(matfile::read(dir / "c/chain.mat", "fs").re, std::vector<double>{8000});
  EXPECT_EQ(matfile::read(dir / "c/chain.mat", "phasorfilter").rows(), 20000u);
}

TEST(CortiChain, FailuresSayWhyAndLeaveNothingBehind) {
  TempDir dir;
  writeSound(dir / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16000, {});
  {
    std::FILE* f = std::fopen((dir / "noise.wav").c_str(), "w");
    std::fputs("not a sound at all", f);
    std::fclose(f);
  }
  writeSound(dir / "short.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, {0.1, -0.2, 0.3, 0.1, 0});

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string out = dir / "out";
  std::vector<double> withNaN(2000, 0.1);
  // Index 1000 is the sample that the message counts as 1001, at 1000 / 16000 = 0.0625 s.
  withNaN[1000] = std::nan("");
  writeSound(dir / "nan.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, withNaN);
  writeSound(dir / "one.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, {0.5});
  const std::string data = std::string(CORTI_TEST_SOURCE_DIR) + "/tests/data/sound/";
  // Status 1 goes with sounds and values that are found unusable when the run looks at them,
  // status 2 with arguments that can be rejected as they stand. The frequency limits depend on the
  // sample rate, which is why they belong to the first kind: half of the built-in 16000 Hz is 8000
  // Hz.
  const std::vector<Case> cases = {
      {{dir / "missing.wav"}, 1, "cannot read sound " + (dir / "missing.wav")},
      {{dir / "noise.wav"}, 1, "cannot read sound " + (dir / "noise.wav")},
      {{dir.path().string()}, 1, "it is a folder"},
      {{dir / "empty.wav"}, 1, "empty.wav holds no samples"},
      {{"--high", "8000"},
       1,
       "frequency range 100 to 8000 Hz: low and high must satisfy 0 < low <= high < fs/2 = 8000 Hz"},
      {{"--low", "0"}, 1, "frequency range 0 to 6400 Hz: "},
      {{"--low", "3000", "--high", "1000"}, 1, "frequency range 3000 to 1000 Hz: "},
      {{"--low", "nan"}, 2, "low takes a number"},
      {{dir / "short.wav"}, 1, "sound short.wav has 5 samples, fewer than its 64 channels"},
      {{dir / "one.wav"}, 1, "sound one.wav has 1 sample, fewer than its 64 channels"},
      // One NaN would make every output NaN through the level: refused, saying where.
      {{dir / "nan.wav"},
       1,
       "sound nan.wav has 1 sample that is NaN or infinite, the first at sample 1001 (0.0625 s): "
       "give non_finite zero to take them as 0"},
      {{"--non-finite", "skip"}, 2, "non_finite takes zero, got 'skip'"},
      {{"--ear", "open"}, 2, "ear takes none or ansi2007, got 'open'"},
      {{data + "rate-0.wav"},
       1,
       "cannot read sound " + data + "rate-0.wav: its header gives a sample rate of 0 Hz"},
      {{""}, 2, "SOUND is an empty name"},
      {{"--save", "adaptstage,bogus"},
       2,
       "save takes x, gammachirp_level, chirpcascade_level, stage names or none, got 'bogus'"},
      {{"--save", "chirpcascade"}, 2, "save chirpcascade names an output that this chain does not make"},
      {{"--block", "0"}, 2, "block takes a whole number of samples from 1 to 1048576"},
      {{"--threads", "0"}, 2, "threads takes a whole number from 1 to 1024"},
      {{"--threads", "2.5"}, 2, "threads takes a whole number from 1 to 1024"},
      {{"--threads", "1025"}, 2, "threads takes a whole number from 1 to 1024"},
      {{"--bogus"}, 2, "unknown option '--bogus'"},
      {{"--channels", "0"}, 2, "channels takes a whole number"},
      {{"--channels", "2.5"}, 2, "channels takes a whole number"},
      {{"--level", "loud"}, 2, "level takes a number"},
      {{"--loops", "5,0"},
       2,
       "loops takes time constants in ms (milliseconds), from 1 to 86400000 ms (one day), got '0'"},
      {{"--skip", "haircell"}, 2, "skip takes adaptstage, deadtime or softclip"},
      {{"--stop", "nosuch"},
       2,
       "stop takes a stage name (phasorfilter, chirpcascade, gammachirp, ihclowpass, haircell, halfwave, "
       "lowpass, floor, "
       "adaptstage, deadtime or softclip), "
       "got 'nosuch'"},
      {{"--stop", "chirpcascade"}, 2, "stop chirpcascade names a stage that does not run"},
      {{"--skip", "deadtime", "--stop", "deadtime"}, 2, "stop deadtime names a stage that does not run"},
      {{"a.wav", "b.wav"}, 2, "one SOUND only"},
      {{"--level"}, 2, "--level needs a value"},
      {{"-o", ""}, 2, "-o needs a folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"chain", "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandRun run = corti(args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The cases share one output folder that must not exist yet, so a case that left it behind
    // would make the following ones fail as well.
    EXPECT_FALSE(fs::exists(out)) << c.args[0];
  }

  // An output folder that exists keeps what it held and gets nothing of a run that fails
  // when its picture cannot be put in place (a folder is in the way).
  fs::create_directories(out + "/neurogram.png");
  {
    // A file that has nothing to do with the command, to show that a failing run leaves the user's
    // own files in the folder alone.
    std::FILE* f = std::fopen((dir / "out/keep.txt").c_str(), "w");
    std::fclose(f);
  }
  const CommandRun blocked = corti({"chain", "-o", out, "--channels", "4"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("cannot write " + out + "/neurogram.png"), std::string::npos) << blocked.err;
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(out)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"keep.txt", "neurogram.png"}));

  // A folder that cannot be made or written.
  const CommandRun under = corti({"chain", "-o", dir / "noise.wav/out"});
  EXPECT_EQ(under.status, 1);
  EXPECT_NE(under.err.find("cannot write to " + (dir / "noise.wav/out")), std::string::npos) << under.err;
  // A folder that is there but takes no file says why, as root too: /proc/self takes none.
  std::vector<std::pair<std::string, std::string>> unwritable = {{"/proc/self", "No such file or directory"}};
  // Root may write regardless of the permission bits, so the case of a locked folder only works
  // for other users.
  if (::geteuid() != 0) {
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    unwritable.emplace_back(dir / "locked", "Permission denied");
  }
  for (const auto& [folder, reason] : unwritable) {
    const CommandRun locked = corti({"chain", "-o", folder});
    EXPECT_EQ(locked.status, 1);
    EXPECT_NE(locked.err.find("cannot create " + folder + "/chain.mat: " + reason), std::string::npos)
        << locked.err;
  }
  if (::geteuid() != 0) fs::permissions(dir / "locked", fs::perms::owner_all);
}

// The files of a folder, by name.
std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.insert(e.path().filename().string());
  return files;
}

// The private folders of runs into `folder` that are still there.
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> found;
  // With an error code a folder that does not exist yet gives an empty list instead of an
  // exception. The tests poll this function while a run is still on its way to making the folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().find(".corti-tmp-") != std::string::npos)
      found.push_back(e.path().string());
  return found;
}

TEST(CortiChain, AFailedRunLeavesTheEarlierRunsOutputs) {
  // The picture cannot go into place (a folder is in the way): nothing of the failed run
  // goes in, and the earlier chain.mat stays as it was.
  TempDir dir;
  const std::string out = dir / "out";
  ASSERT_EQ(corti({"chain", "-o", out, "--channels", "4"}).status, 0);
  const std::string earlier = fileBytes(out + "/chain.mat");
  fs::remove(out + "/neurogram.png");
  fs::create_directories(out + "/neurogram.png");
  // Five channels instead of four, so the MAT-file of this run would differ from the earlier one
  // if any of it got into place.
  const CommandRun run = corti({"chain", "-o", out, "--channels", "5"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot write " + out + "/neurogram.png: it is a folder"), std::string::npos)
      << run.err;
  EXPECT_TRUE(fileBytes(out + "/chain.mat") == earlier);
  EXPECT_EQ(filesIn(out), (std::set<std::string>{"chain.mat", "neurogram.png"}));
}

TEST(CortiChain, LinksOfTheUserAreKeptAndTheirTargetsWritten) {
  TempDir dir;
  // The output folder a dangling link: refused, and the link stays.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const CommandRun dangling = corti({"chain", "-o", dir / "dangling", "--channels", "4"});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_NE(dangling.err.find("cannot write to " + (dir / "dangling") + ": " + (dir / "dangling") +
                              " is a symbolic link to something that does not exist"),
            std::string::npos)
      << dangling.err;
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  // The run must not have created the target "nowhere" through the link either.
  EXPECT_EQ(filesIn(dir.path().string()), std::set<std::string>{"dangling"});

  // The outputs links, to a file and to one still to be made: the targets are written.
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "kept");
  {
    std::FILE* f = std::fopen((dir / "kept/chain.mat").c_str(), "w");
    std::fputs("earlier", f);
    std::fclose(f);
  }
  // A relative target is resolved from the folder that holds the link, so this leads from "out" to
  // "kept" beside it. The second link has an absolute target that does not exist yet.
  fs::create_symlink("../kept/chain.mat", dir / "out/chain.mat");
  fs::create_symlink(dir / "kept/picture.png", dir / "out/neurogram.png");
  const CommandRun run = corti({"chain", "-o", dir / "out", "--channels", "4"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(dir / "out/chain.mat"));
  EXPECT_TRUE(fs::is_symlink(dir / "out/neurogram.png"));
  // Four columns show that the old text in the target was replaced by a real MAT-file and not just
  // left where it was.
  EXPECT_EQ(matfile::read(dir / "kept/chain.mat", "adaptstage").cols(), 4u);
  EXPECT_EQ(filesIn(dir / "kept"), (std::set<std::string>{"chain.mat", "picture.png"}));
  EXPECT_EQ(filesIn(dir / "out"), (std::set<std::string>{"chain.mat", "neurogram.png"}));
}

TEST(CortiChain, ARunStoppedBySignalLeavesNothingAndAKilledOnesLeftoversGo) {
  TempDir dir;
  // Twenty seconds of sound keep the run busy long enough for the signal to arrive while it works.
  writeSound(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, tone(1000, 16000, 20, 0.01));
  auto stopped = [&](const std::string& out, int signal) {
    Background run({"chain", dir / "long.wav", "-o", out});
    // Its outputs' private folder is made once the sound's level is known.
    EXPECT_TRUE(eventually([&] { return !temporaries(out).empty() || !run.running(); }));
    run.signal(signal);
    return run.wait();
  };
  // Into folders the run makes: all of them gone again.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // Two levels of folders are missing here, and after the signal both must be gone, which the
    // check of "made" covers.
    const CommandRun run = stopped(dir / "made/out", signal);
    EXPECT_EQ(run.signal, signal) << run.err;
    EXPECT_NE(run.err.find("corti: stopped by SIG"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "made")) << signal;
  }
  // Into a folder with an earlier run's outputs: those stay as they were.
  const std::string out = dir / "out";
  ASSERT_EQ(corti({"chain", "-o", out, "--channels", "4"}).status, 0);
  const std::string earlier = fileBytes(out + "/chain.mat");
  EXPECT_EQ(stopped(out, SIGTERM).signal, SIGTERM);
  EXPECT_EQ(filesIn(out), (std::set<std::string>{"chain.mat", "neurogram.png"}));
  EXPECT_TRUE(fileBytes(out + "/chain.mat") == earlier);

  // Killed outright, a run leaves its private folder under its temporary name; the next
  // run into the folder removes it.
  EXPECT_EQ(stopped(out, SIGKILL).signal, SIGKILL);
  const auto left = temporaries(out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::path(left[0]).filename().string().rfind("chain.mat.corti-tmp-", 0), 0u) << left[0];
  ASSERT_EQ(corti({"chain", "-o", out, "--channels", "4"}).status, 0);
  EXPECT_EQ(filesIn(out), (std::set<std::string>{"chain.mat", "neurogram.png"}));
}

TEST(CortiChain, TwoRunsIntoOneFolderTakeTurns) {
  // While the folder is held, two runs finish their outputs and wait; then each puts its
  // pair in place in turn, so that chain.mat and neurogram.png come from the same run.
  TempDir dir;
  // The channel count tells the runs apart afterwards: the number of columns in chain.mat says
  // which run wrote it.
  const std::vector<std::string> a = {"--channels", "4"}, b = {"--channels", "5", "--level", "50"};
  std::map<std::size_t, std::string> pictures;
  // Each run first has a folder to itself, which gives the picture that belongs to its channel
  // count.
  for (const auto& options : {a, b}) {
    std::vector<std::string> args = {"chain", "-o", dir / "alone"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(corti(args).status, 0);
    pictures[matfile::read(dir / "alone/chain.mat", "adaptstage").cols()] =
        fileBytes(dir / "alone/neurogram.png");
  }
  const std::string out = dir / "out";
  fs::create_directories(out);
  // The lock belongs to the open file description, which forked children share through an
  // inherited descriptor. Without O_CLOEXEC the background runs would keep it open, and closing it
  // here would not release the lock that they wait for.
  const int held = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<std::unique_ptr<Background>> runs;
  for (const auto& options : {a, b}) {
    std::vector<std::string> args = {"chain", "-o", out};
    args.insert(args.end(), options.begin(), options.end());
    runs.push_back(std::make_unique<Background>(args));
  }
  // Both outputs of both runs written, waiting in their private folders.
  EXPECT_TRUE(eventually([&] {
    const auto t = temporaries(out);
    return t.size() == 2 && std::all_of(t.begin(), t.end(), [](const std::string& p) {
             return fs::exists(p + "/chain.mat") && fs::exists(p + "/neurogram.png");
           });
  }));
  ::usleep(200000);
  // After a further 0.2 s the folder still has as many entries as private folders, so neither run
  // has put an output in place while the lock was held.
  EXPECT_EQ(temporaries(out).size(), filesIn(out).size());
  ::close(held);
  // The descriptor has been closed, which releases the lock, and both runs must now finish.
  for (auto& run : runs) EXPECT_EQ(run->wait().status, 0);
  ASSERT_EQ(filesIn(out), (std::set<std::string>{"chain.mat", "neurogram.png"}));
  // Either run may have been the last, so the expected picture is looked up by the channel count
  // found in chain.mat. A mixed pair would show one run's data beside the other's picture.
  const std::size_t channels = matfile::read(out + "/chain.mat", "adaptstage").cols();
  ASSERT_TRUE(pictures.count(channels));
  EXPECT_TRUE(fileBytes(out + "/neurogram.png") == pictures[channels])
      << "chain.mat of " << channels << " channels";
}

// The corti command under strace, which records its system calls into `log` and makes
// the ones `inject` names stop it with a signal; the run's result. -1 without strace.
CommandRun traced(const std::vector<std::string>& options, const std::vector<std::string>& args) {
  // Callers recognise this result by its status of -1 together with its error text, and skip the
  // test.
  if (::access("/usr/bin/strace", X_OK) != 0) return {-1, "", "no strace", 0};
  TempDir dir;
  // With -f the threads of the command are followed too, and each line of the log then begins with
  // the number of its thread. -qq keeps strace's own messages out of the captured error output.
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.push_back(CORTI_TEST_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  // execv takes an array of char pointers that ends in a null pointer. They point into the strings
  // of `argv`, which must not be changed or moved from here on.
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const std::string out = dir / "out", err = dir / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // LeakSanitizer cannot run under a tracer; the other runs look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    // Output goes to files and not into pipes, so the parent can simply wait; a child with much to
    // say can never block on a full pipe.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status and signal exclude each other: -1 as the status if the process did not exit by itself,
  // and 0 as the signal if it did.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileBytes(out), fileBytes(err),
          WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

TEST(CortiChain, ThePairGoesIntoPlaceDurablyAndAKillBetweenItsRenamesIsUndone) {
  TempDir dir;
  const std::string out = fs::absolute(dir / "out").string();
  ASSERT_EQ(corti({"chain", "-o", out, "--channels", "4"}).status, 0);
  // A run over that pair, every rename and fsync recorded, each descriptor with its file.
  const std::string log = dir / "log";
  // Option -y prints the path behind each descriptor. This is what lets an fsync, which takes only
  // a number, be matched with the file or folder it was for.
  const CommandRun recorded = traced({"-y", "-e", "trace=fsync,rename,renameat,renameat2", "-o", log},
                                     {"chain", "-o", out, "--channels", "5"});
  // Where the system forbids tracing, strace is there but fails, and its message names ptrace.
  // That is a reason to skip, while any other failure is a real one.
  if (recorded.status != 0 && recorded.err.find("ptrace") != std::string::npos) GTEST_SKIP() << recorded.err;
  if (recorded.status == -1 && recorded.err == "no strace") GTEST_SKIP() << "no /usr/bin/strace";
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  // Taken after the recorded run, so the earlier pair is the one with five channels.
  const std::string earlierMat = fileBytes(out + "/chain.mat"),
                    earlierPng = fileBytes(out + "/neurogram.png");
  // strace counts a call for its injections in each thread apart: the calls of the thread
  // that puts the picture in place (the MAT-file is finished on a thread of its own).
  std::vector<std::string> calls;
  {
    std::vector<std::string> all;
    std::string placing;  // that thread's number
    std::istringstream lines(fileBytes(log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("fsync(") == std::string::npos && line.find("rename") == std::string::npos) continue;
      all.push_back(line);
      // The thread that renames something to neurogram.png in the output folder is the one whose
      // calls are counted below. The text before the first space of its line is its number.
      if (line.find("rename") != std::string::npos &&
          line.find("\"" + out + "/neurogram.png\"") != std::string::npos)
        placing = line.substr(0, line.find(' '));
    }
    for (const std::string& line : all)
      if (line.substr(0, line.find(' ')) == placing) calls.push_back(line);
  }
  // Each output on the disk before it is renamed into place, the folder after; and which
  // of the renames puts each in place.
  std::string renameCall;
  std::map<std::string, std::size_t> nthRename, placedAt;
  for (const std::string name : {"chain.mat", "neurogram.png"}) {
    std::size_t renames = 0;
    for (std::size_t k = 0; k < calls.size(); ++k) {
      // A log line looks like "123 rename(": the name of the call lies between the last space
      // before the parenthesis and the parenthesis itself.
      const std::size_t open = calls[k].find('(');
      const std::size_t begin = calls[k].find_last_of(" ", open) + 1;  // after the process id
      const std::string call = calls[k].substr(begin, open - begin);
      if (call.rfind("rename", 0) != 0) continue;
      // Which of the rename calls the program uses depends on the library and the platform, so the
      // name is taken from the log for the injections further down.
      renameCall = call;
      // Counts from 1, as strace's "when" does, and starts again for each of the two outputs, so
      // both numbers refer to the same sequence.
      ++renames;
      const std::string target = "\"" + out + "/" + name + "\"";
      if (calls[k].find(target) == std::string::npos) continue;
      // The first quoted string after the parenthesis is the source path of the rename.
      const std::size_t from = calls[k].find('"', open) + 1;
      const std::string source = calls[k].substr(from, calls[k].find('"', from) - from);
      // An fsync of the source must come earlier in the log. Otherwise a power failure could leave
      // the new name pointing at a file whose data never reached the disk.
      EXPECT_TRUE(std::any_of(calls.begin(), calls.begin() + static_cast<long>(k),
                              [&](const std::string& c) {
                                return c.find("fsync") != std::string::npos &&
                                       c.find("<" + source + ">") != std::string::npos;
                              }))
          << name << " renamed from " << source << " unsynced";
      // The rename itself is an entry in the folder, and it lasts only once the folder has been
      // synced too.
      EXPECT_TRUE(std::any_of(calls.begin() + static_cast<long>(k), calls.end(),
                              [&](const std::string& c) {
                                return c.find("fsync") != std::string::npos &&
                                       c.find("<" + out + ">") != std::string::npos;
                              }))
          << out << " not synced after " << name << " went into place";
      nthRename[name] = renames;
      placedAt[name] = k;
    }
  }
  ASSERT_EQ(nthRename.size(), 2u) << fileBytes(log);
  // No other rename lies between the two, so a kill at the picture's rename hits exactly the state
  // with a new chain.mat and an old picture.
  ASSERT_EQ(nthRename["neurogram.png"], nthRename["chain.mat"] + 1);
  std::size_t fsyncsBefore = 0;  // the first fsync after the last rename
  // Includes the index of the picture's rename, so one more than this count is the first fsync
  // after both outputs are in place.
  for (std::size_t k = 0; k <= placedAt["neurogram.png"]; ++k)
    fsyncsBefore += calls[k].find("fsync(") != std::string::npos;
  auto stopped = [&](const std::string& call, std::size_t when, const char* signal) {
    // Only the call in question is traced, because strace counts its occurrences for "when". The
    // run has six channels, which tells its outputs from the five of the pair it meets.
    return traced({"-o", "/dev/null", "-e", "trace=" + call, "-e",
                   "inject=" + call + ":signal=" + signal + ":when=" + std::to_string(when)},
                  {"chain", "-o", out, "--channels", "6"});
  };
  auto nextRun = [&] {
    // Into the folder, without a chain.mat of its own.
    ASSERT_EQ(corti({"chain", "-o", out, "--channels", "7", "--save", "none"}).status, 0);
    EXPECT_EQ(filesIn(out), (std::set<std::string>{"chain.mat", "neurogram.png"}));
  };

  // Killed with chain.mat in place and the picture not yet: the next run puts the
  // earlier chain.mat back.
  stopped(renameCall, nthRename["neurogram.png"], "SIGKILL");
  // These two make sure that the kill hit the gap between the renames; otherwise the check after
  // the next run would prove nothing.
  ASSERT_FALSE(fileBytes(out + "/chain.mat") == earlierMat) << "the kill came too early";
  ASSERT_TRUE(fileBytes(out + "/neurogram.png") == earlierPng) << "the kill came too late";
  nextRun();
  EXPECT_TRUE(fileBytes(out + "/chain.mat") == earlierMat);

  // Killed once both were in place: the next run keeps them.
  ASSERT_EQ(corti({"chain", "-o", out, "--channels", "5"}).status, 0);
  const std::string png = fileBytes(out + "/neurogram.png");
  stopped("fsync", fsyncsBefore + 1, "SIGKILL");
  const std::string mat = fileBytes(out + "/chain.mat");
  // A changed picture shows that the killed run had finished both renames.
  ASSERT_FALSE(fileBytes(out + "/neurogram.png") == png) << "the kill came too early";
  nextRun();
  EXPECT_TRUE(fileBytes(out + "/chain.mat") == mat);
  // Six columns identify the killed run's own output, which has become the valid pair and is not
  // rolled back.
  EXPECT_EQ(matfile::read(out + "/chain.mat", "adaptstage").cols(), 6u);

  // A hangup as the picture goes into place stops nothing: the run is done, and says so.
  const CommandRun hungUp = stopped(renameCall, nthRename["neurogram.png"], "SIGHUP");
  EXPECT_EQ(hungUp.status, 0) << hungUp.err;
  EXPECT_EQ(hungUp.signal, 0);
  EXPECT_NE(oneLine(hungUp.out).find("Wrote " + out + "/chain.mat"), std::string::npos) << hungUp.out;
  EXPECT_NE(hungUp.err.find("corti chain: SIGHUP came as the outputs went into place; they are complete"),
            std::string::npos)
      << hungUp.err;
  EXPECT_EQ(filesIn(out), (std::set<std::string>{"chain.mat", "neurogram.png"}));
}

TEST(CortiChain, ASoundOfAnyLevelIsScaledToTheLevelAsked) {
  // Samples whose squares overflow or vanish give the same scaled sound as ordinary ones.
  TempDir dir;
  const auto x = tone(1000, 16000, 0.3, 0.01);
  std::map<double, std::vector<double>> scaled;
  // A sample near 1e160 has a square near 1e320, above the double range. At 1e-160 it is near
  // 1e-320, where doubles have lost most of their digits, and smaller samples of the tone vanish
  // altogether.
  for (const double size : {1.0, 1e160, 1e-160}) {
    std::vector<double> v(x);
    for (double& e : v) e *= size;
    // Stored as doubles, since a 32-bit float could hold neither 1e160 nor 1e-160.
    writeSound(dir / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 16000, v);
    const CommandRun run =
        corti({"chain", dir / "tone.wav", "-o", dir / "out", "--channels", "4", "--level", "70"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << size;
    scaled[size] = values(matfile::read(dir / "out/chain.mat", "x"));
  }
  // The comparison allows a relative error of 1e-12, because multiplying by these sizes rounds
  // each sample. The added 1e-300 keeps the bound above zero where the sample itself is 0.
  for (const double size : {1e160, 1e-160})
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_NEAR(scaled[size][i], scaled[1.0][i], 1e-12 * std::fabs(scaled[1.0][i]) + 1e-300)
          << size << " at " << i;

  // Silence stays silent, and is said to be.
  writeSound(dir / "silence.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, std::vector<double>(4000, 0.0));
  const CommandRun run = corti({"chain", dir / "silence.wav", "-o", dir / "out", "--channels", "4"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string text = run.out;
  std::replace(text.begin(), text.end(), '\n', ' ');
  EXPECT_NE(
      text.find("silence.wav, 0.25 s at 16000 Hz, silent (every sample is 0), so not scaled; 4 channels"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(text.find("scaled to"), std::string::npos) << run.out;
}

TEST(CortiChain, NonFiniteSamplesAreTakenAsSilenceWhenAskedFor) {
  TempDir dir;
  auto x = tone(1000, 16000, 0.3, 0.01);
  x[1000] = std::nan("");
  x[2000] = -INFINITY;
  writeSound(dir / "gaps.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, x);
  const CommandRun run =
      corti({"chain", dir / "gaps.wav", "-o", dir / "out", "--channels", "4", "--non-finite", "zero"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The whole error output is compared, so the two samples must give one warning and no other
  // message may appear.
  EXPECT_EQ(run.err,
            "corti chain: warning: 2 samples of gaps.wav were NaN or infinite and taken as 0, "
            "the first at sample 1001 (0.0625 s)\n");
  const auto scaled = values(matfile::read(dir / "out/chain.mat", "x"));
  // A sample taken as 0 stays exactly 0 when scaled, whatever gain the rest of the sound needs.
  EXPECT_EQ(bits(scaled[1000]), 0u);
  EXPECT_EQ(bits(scaled[2000]), 0u);
  // The stages carry state from sample to sample, so a single NaN let through would spoil what
  // follows it in its channel. This is why the complete output is checked and not only the two
  // places.
  for (double e : values(matfile::read(dir / "out/chain.mat", "adaptstage"))) ASSERT_TRUE(std::isfinite(e));
}

TEST(CortiChain, ASoundClaimingBillionsOfSamplesTakesTheMemoryOfWhatItHolds) {
  // A 3.9 kB FLAC whose header claims 2^31 - 1 samples holds 8000.
  TempDir dir;
  const std::string file =
      std::string(CORTI_TEST_SOURCE_DIR) + "/tests/data/sound/claims-2147483647-samples.flac";
  const CommandRun run = corti({"chain", file, "-o", dir / "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.err.find(
          "ends before the 2147483647 samples its header declares; processed up to its end, 8000 samples"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(matfile::read(dir / "out/chain.mat", "adaptstage").rows(), 8000u);
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // Linux gives this peak in kB, so the bound is 1 GiB. Room for the declared samples as doubles
  // would take 2147483647 * 8 bytes, about 16 GiB. The figure is the largest among all children
  // that this process has waited for, not only the run above.
  EXPECT_LT(usage.ru_maxrss, 1L << 20) << "kB at most in one run";
}

TEST(CortiChain, OptionsEndAtTheDoubleDash) {
  TempDir dir;
  writeSound(dir / "-x.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, tone(1000, 16000, 0.1, 0.01));
  const fs::path here = fs::current_path();
  // The sound has to be given by a bare name that begins with a dash, which works only from inside
  // its folder. The old folder is restored right after the run, before an assertion can end the
  // test.
  fs::current_path(dir.path());
  const CommandRun run = corti({"chain", "-o", "out", "--channels", "4", "--", "-x.wav"});
  fs::current_path(here);
  ASSERT_EQ(run.status, 0) << run.err;
  // A search limited to position 0 tests whether the output begins with this text.
  EXPECT_EQ(run.out.rfind("corti chain: -x.wav, 0.10 s", 0), 0u) << run.out;
}

TEST(CortiChain, HelpListsEveryOption) {
  const CommandRun run = corti({"chain", "--help"});
  EXPECT_EQ(run.status, 0);
  // Besides the options the list has units, stored names and file names, so the help must explain
  // the outputs as well as the command line.
  for (const char* option : {"-o DIR",           "--level DB",        "--channels N",  "--low HZ",
                             "--high HZ",        "--chirp",           "--loops MS",    "--skip STAGE",
                             "--stop STAGE",     "--save NAME",       "--block N",     "--threads N",
                             "--fast-maths",     "--non-finite zero", "--  ",          "--plugins DIR",
                             "--help",           "version 7.3",       "--model NAME",  "--full-scale DB",
                             "--frames MS",      "--hop MS",          "--float32",     "--compress",
                             "--range LOW,HIGH", "spikes per second", "dimensionless", "frame_rate",
                             "NAME_units",       "10 dB SPL",         "chain.mat",     "neurogram.png"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  EXPECT_NE(corti({"--help"}).out.find("chain [SOUND]"), std::string::npos);
}

TEST(CortiChain, ModelListNamesEveryPresetWithItsStagesUnitsAndModel) {
  TempDir dir;
  const CommandRun run = corti({"chain", "--model", "list", "-o", dir / "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out")) << "the list runs nothing";
  // The batch command has to give the very same list, so the two descriptions of the models cannot
  // drift apart.
  const CommandRun batch = corti({"batch", "--model", "list"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.out, run.out);
  // Most of the texts run over several lines with their line breaks and indentation, so each also
  // fixes that the stages and the output stand under the right model.
  for (const char* text :
       {"nerve\n  stages: gammatonedesign, phasorfilter, ihclowpass (7 first-order low-passes at 7500 Hz), "
        "haircell (fibre high), deadtime\n  output: firing probability",
        "meddis1990\n  stages: gammatonedesign, phasorfilter, ihclowpass (7 first-order low-passes at 7500 "
        "Hz), "
        "haircell (fibre high), deadtime\n  output: firing probability",
        "Meddis, Hewitt and Shackleton (1990)",
        "fibre: high (spontaneous rate above 18 spikes per second), medium (spontaneous rate 0.5 to 18 "
        "spikes "
        "per second), low (spontaneous rate below 0.5 spikes per second)",
        "meddis1986\n  stages: gammatonedesign, phasorfilter, haircell, deadtime\n  output: firing "
        "probability",
        "perception\n  the same as dau1996: the adaptation-loop model (the default)\n",
        "dau1996\n  stages: gammatonedesign, phasorfilter, halfwave, lowpass (1000 Hz), floor (1e-05), "
        "adaptstage "
        "(5,50,129,253,500 ms)\n  output: model units (MU)",
        "Dau, Puschel and Kohlrausch (1996)"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
}

}  // namespace
}  // namespace corti::test
