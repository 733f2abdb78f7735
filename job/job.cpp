#include "job/job.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "io/matfile.h"
#include "io/sound.h"
#include "transduction/haircell.h"

namespace corti::job {
namespace {

using chain::Output;
using chain::Stage;
using cli::UsageError;

// The largest --block: 2^20 samples, 512 MB of buffers at 64 channels.
constexpr int kMaxBlock = 1 << 20;
// The most --channels: the bank's memory and time grow with them, and 4096 channels are
// already far denser than the ears' own filters.
constexpr int kMaxChannels = 4096;
// The levels --level and --full-scale take, in dB SPL: from far below hearing to beyond
// the loudest sound air carries, so that every gain is a finite number.
constexpr double kMinDb = -100, kMaxDb = 200;
// The longest frame, hop and adaptation-loop time constant: one day, in ms.
constexpr double kMaxMs = 86400000;
// The most adaptation loops --loops sets.
constexpr std::size_t kMaxLoops = 32;
// Samples the chain reads from the sound at a time, and its progress step: whole blocks of
// the engine up to this many (one when a block is longer), so that no call of the engine
// ends in a short block.
constexpr std::size_t kReadFrames = 16384;

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// The sound, read block by block: a file through libsndfile, or the built-in stimulus.
// Samples that are NaN or infinite are counted as they are read, and given as 0 once
// zeroNonFinite() is set.
class Source {
 public:
  explicit Source(const std::string& file) {
    if (file.empty()) {
      builtIn_ = io::builtInStimulus();
      fs_ = builtIn_.fs;
      name_ = builtIn_.name;
    } else {
      reader_ = std::make_unique<io::SoundReader>(file);
      fs_ = reader_->fs();
      name_ = reader_->name();
      fileChannels_ = reader_->fileChannels();
    }
  }
  double fs() const { return fs_; }
  const std::string& name() const { return name_; }
  int fileChannels() const { return fileChannels_; }
  std::int64_t declared() const {
    return reader_ ? reader_->declaredFrames() : static_cast<std::int64_t>(builtIn_.samples.size());
  }
  bool failed() const { return reader_ && reader_->failed(); }
  std::string headerMismatch() const { return reader_ ? reader_->headerMismatch() : std::string(); }

  std::size_t read(double* mono, std::size_t max) {
    std::size_t n = 0;
    if (reader_) {
      n = reader_->read(mono, max);
    } else {
      n = std::min(max, builtIn_.samples.size() - position_);
      std::copy_n(builtIn_.samples.data() + position_, n, mono);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isfinite(mono[i])) continue;
      if (nonFinite_++ == 0) firstNonFinite_ = position_ + i;
      if (zero_) mono[i] = 0;
    }
    position_ += n;
    return n;
  }
  void rewind() {
    if (reader_) reader_->rewind();
    position_ = 0;
    nonFinite_ = 0;
  }
  void zeroNonFinite() { zero_ = true; }
  std::size_t nonFinite() const { return nonFinite_; }
  std::size_t firstNonFinite() const { return firstNonFinite_; }

 private:
  std::unique_ptr<io::SoundReader> reader_;
  io::Sound builtIn_;
  std::size_t position_ = 0;
  std::size_t nonFinite_ = 0, firstNonFinite_ = 0;
  bool zero_ = false;
  double fs_ = 0;
  std::string name_;
  int fileChannels_ = 1;
};

bool waveform(Output output) {
  return output == Output::x || output == Output::phasorfilter || output == Output::chirpcascade;
}

// The settings in one line, as the file keeps them.
std::string settingsText(const Options& o, double fs) {
  const chain::Settings& s = o.settings;
  std::string loops;
  for (double tau : s.loops) loops += (loops.empty() ? "" : ",") + format("%g", tau * 1000);
  std::string saved;
  for (Output output : savedOutputs(o))
    saved += (saved.empty() ? "" : ",") + std::string(chain::name(output));
  std::string text = "model=" + o.model + " channels=" + std::to_string(s.nChannels) +
                     " low=" + format("%g", s.fLow) + " high=" + format("%g", s.fHigh) +
                     " chirp=" + (s.chirp ? "yes" : "no") + " loops=" + (loops.empty() ? "none" : loops) +
                     " deadtime=" + (s.deadtime ? "yes" : "no") + " softclip=" + (s.softclip ? "yes" : "no") +
                     " stop=" + chain::name(chain::stages(s).back()) +
                     (o.calibration.fullScale ? " full-scale=" : " level=") + format("%g", o.calibration.db) +
                     " save=" + saved + " fs=" + format("%g", fs);
  if (o.frameMs > 0)
    text += " frames=" + format("%g", o.frameMs) + " hop=" + format("%g", o.hopMs > 0 ? o.hopMs : o.frameMs);
  if (o.float32) text += " float32";
  if (o.zeroNonFinite) text += " non-finite=zero";
  return text;
}

}  // namespace

std::size_t samplesIn(double ms, double fs) {
  constexpr double kMost = 0x1p53;
  const double n = std::round(ms / 1000 * fs);
  return static_cast<std::size_t>(n >= 1 ? std::min(n, kMost) : 1.0);
}

bool applyModel(const std::string& name, chain::Settings& settings) {
  if (name == "nerve") {
    settings.loops.clear();
    settings.deadtime = true;
    settings.softclip = false;
  } else if (name == "perception") {
    settings.loops = chain::kLoopTimeConstants;
    settings.deadtime = true;
    settings.softclip = true;
  } else {
    return false;
  }
  settings.last = Stage::softclip;
  return true;
}

std::string units(Output output, std::size_t loops) {
  switch (output) {
    case Output::x:
      return "hair-cell input units: an RMS of 1 is 10 dB SPL";
    case Output::phasorfilter:
    case Output::chirpcascade:
      return "hair-cell input units (an RMS of 1 is 10 dB SPL), 0 dB gain at each fc";
    case Output::chirpcascade_level:
      return "dB";
    case Output::haircell:
      return "cleft contents, " + format("%.6g", haircell::c0) + " at rest";
    case Output::adaptstage:
      return "activity relative to rest after " + std::to_string(loops) + " adaptation loop" +
             (loops == 1 ? "" : "s") + ", 1 at rest";
    case Output::deadtime:
      return "firing probability per sample (times fs: spikes per second)";
    case Output::softclip:
      return "dimensionless: tanh(firing rate x 1 ms), 0 to 1";
  }
  return "";
}

std::vector<Output> savedOutputs(const Options& o) {
  const std::vector<Output> made = chain::outputs(o.settings);
  if (!o.saveGiven) return made;
  std::vector<Output> saved;
  for (Output output : made)
    if (std::find(o.save.begin(), o.save.end(), chain::name(output)) != o.save.end()) saved.push_back(output);
  return saved;
}

// --- Options ---

const char* SharedOptions::help() {
  return "  --model NAME    a preset of stages: perception (default: the adaptation loops\n"
         "                  after the hair cell, then deadtime and softclip) or nerve\n"
         "                  (haircell and deadtime: firing, in spikes per second); --loops\n"
         "                  and --skip change it further\n"
         "  --level DB      scale the sound so that its RMS is at DB dB SPL (default: 60),\n"
         "                  each sound at the same level; DB from -100 to 200\n"
         "  --full-scale DB  a full-scale sine (digital amplitude 1) is at DB dB SPL: the\n"
         "                  sound keeps its own level, so a quieter recording stays quieter;\n"
         "                  DB from -100 to 200\n"
         "  --channels N    filterbank channels, from 1 to 4096 (default: 64)\n"
         "  --low HZ        lowest centre frequency (default: 100)\n"
         "  --high HZ       highest centre frequency (default: 8000, or 0.4 fs when lower);\n"
         "                  the range must lie within (0, fs/2). Give it for sounds of\n"
         "                  several rates, so that their channels are the same\n"
         "  --chirp         run chirpcascade on every channel at its centre frequency\n"
         "  --loops MS,...  time constants of the adaptation loops in ms, one loop each, at\n"
         "                  most 32 of them, each above 0 and at most 86400000 (one day)\n"
         "                  (default: 5,50,129,253,500); loop coefficient exp(-1/(tau fs))\n"
         "  --skip STAGE,.. leave out adaptstage, deadtime or softclip\n"
         "  --stop STAGE    the last stage to run: phasorfilter, chirpcascade, haircell,\n"
         "                  adaptstage, deadtime or softclip (default: the last of them)\n"
         "  --save NAME,... the outputs written: x, chirpcascade_level and the names of\n"
         "                  stages that run (default: all of them); none: none\n"
         "  --frames MS     save each output's per-channel mean over frames of MS ms (the\n"
         "                  RMS for x and the filterbank stages), computed as the sound\n"
         "                  streams, in place of every sample; MS above 0 and at most\n"
         "                  86400000 (one day)\n"
         "  --hop MS        the step from one frame to the next (default: the frame length),\n"
         "                  above 0 and at most 86400000 ms\n"
         "  --float32       save the outputs in single precision\n"
         "  --compress      deflate the saved outputs (HDF5's zlib filter)\n"
         "  --block N       samples per block of the engine, from 1 to 1048576 (default:\n"
         "                  4000); the results do not depend on it, memory grows with it\n"
         "  --non-finite zero  take samples that are NaN or infinite as 0 (silence); without\n"
         "                  it a sound holding any is refused, with where the first one is\n";
}

void SharedOptions::declare(cli::Parser& parser) {
  parser.option("--model", model_);
  parser.option("--level", level_);
  parser.option("--full-scale", fullScale_);
  parser.option("--channels", channels_);
  parser.option("--low", low_);
  parser.option("--high", high_);
  parser.flag("--chirp", chirp_);
  parser.option("--loops", loops_);
  parser.option("--skip", skip_);
  parser.option("--stop", stop_);
  parser.option("--save", save_);
  parser.option("--frames", frames_);
  parser.option("--hop", hop_);
  parser.flag("--float32", float32_);
  parser.flag("--compress", compress_);
  parser.option("--block", block_);
  parser.option("--non-finite", nonFinite_);
}

Options SharedOptions::finish(const cli::Parser& parser) const {
  const std::string& c = command_;
  auto given = [&](const char* name) { return parser.given(name); };
  auto number = [&](const char* option, const std::string& text) { return cli::number(c, option, text); };
  Options o;
  o.settings.chirp = chirp_;
  o.float32 = float32_;
  o.compress = compress_;
  if (given("--model")) {
    if (!applyModel(model_, o.settings))
      throw UsageError(c + ": --model takes nerve or perception, got '" + model_ + "'");
    o.model = model_;
  }
  if (given("--level") && given("--full-scale"))
    throw UsageError(c + ": --level and --full-scale are two calibrations: give one of them");
  auto level = [&](const char* option, const std::string& text) {
    return cli::numberIn(c, option, text, kMinDb, kMaxDb,
                         "a level from " + format("%g", kMinDb) + " to " + format("%g", kMaxDb) + " dB SPL");
  };
  if (given("--level")) o.calibration.db = level("--level", level_);
  if (given("--full-scale")) o.calibration = Calibration{true, level("--full-scale", fullScale_)};
  if (given("--save")) {
    o.save = save_ == "none" ? std::vector<std::string>{} : cli::split(save_);
    o.saveGiven = true;
  }
  if (given("--block")) o.block = cli::wholeNumber(c, "--block", block_, 1, kMaxBlock, "samples");
  if (given("--non-finite")) {
    if (nonFinite_ != "zero") throw UsageError(c + ": --non-finite takes zero, got '" + nonFinite_ + "'");
    o.zeroNonFinite = true;
  }
  // Durations in ms: above 0, at most a day.
  auto ms = [&](const char* option, const std::string& text, const char* what) {
    return cli::numberIn(
        c, option, text, std::numeric_limits<double>::denorm_min(), kMaxMs,
        std::string(what) + " above 0 ms and at most " + format("%.0f", kMaxMs) + " ms (one day)");
  };
  if (given("--frames")) o.frameMs = ms("--frames", frames_, "a frame length");
  if (given("--hop")) {
    if (!given("--frames")) throw UsageError(c + ": --hop needs --frames");
    o.hopMs = ms("--hop", hop_, "a step");
  }
  if (given("--channels"))
    o.settings.nChannels = cli::wholeNumber(c, "--channels", channels_, 1, kMaxChannels);
  if (given("--low")) o.settings.fLow = number("--low", low_);
  if (given("--high")) {
    o.settings.fHigh = number("--high", high_);
    o.highGiven = true;
  }
  if (given("--loops")) {
    o.settings.loops.clear();
    const std::vector<std::string> items = cli::split(loops_);
    if (items.size() > kMaxLoops)
      throw UsageError(c + ": --loops takes at most " + std::to_string(kMaxLoops) + " time constants, got " +
                       std::to_string(items.size()));
    for (const auto& item : items) o.settings.loops.push_back(ms("--loops", item, "time constants") / 1000);
  }
  if (given("--skip")) {
    for (const auto& item : cli::split(skip_)) {
      if (item == "adaptstage")
        o.settings.loops.clear();
      else if (item == "deadtime")
        o.settings.deadtime = false;
      else if (item == "softclip")
        o.settings.softclip = false;
      else
        throw UsageError(c + ": --skip takes adaptstage, deadtime or softclip, got '" + item + "'");
    }
  }
  if (given("--stop")) {
    Stage stop;
    if (!chain::stageNamed(stop_, stop))
      throw UsageError(c + ": --stop takes a stage name, got '" + stop_ + "'");
    const auto run = chain::stages(o.settings);
    if (std::find(run.begin(), run.end(), stop) == run.end())
      throw UsageError(c + ": --stop " + chain::name(stop) + " names a stage that does not run");
    o.settings.last = stop;
  }
  const std::vector<Output> made = chain::outputs(o.settings);
  for (const std::string& item : o.save) {
    Output output;
    if (!chain::outputNamed(item, output))
      throw UsageError(c + ": --save takes x, chirpcascade_level, stage names or none, got '" + item + "'");
    if (std::find(made.begin(), made.end(), output) == made.end())
      throw UsageError(c + ": --save " + item + " names an output that this chain does not make");
  }
  return o;
}

// --- The size of the outputs ---

std::uint64_t outputBytes(const Options& o, std::size_t nSamples, double fs, std::size_t nChannels) {
  std::size_t rows = nSamples;
  if (o.frameMs > 0)
    rows = chain::frameCount(nSamples, samplesIn(o.frameMs, fs),
                             samplesIn(o.hopMs > 0 ? o.hopMs : o.frameMs, fs));
  double columns = 0;
  for (Output output : savedOutputs(o)) columns += output == Output::x ? 1 : static_cast<double>(nChannels);
  // fc, b and a (13 numbers a channel), the scalars, the texts and the file's own
  // structures: a few hundred kilobytes, and the index of its chunks, under 0.4 %.
  const double data = columns * static_cast<double>(rows) * (o.float32 ? 4 : 8);
  const double bytes =
      columns > 0 ? data + data / 256 + 13.0 * 8 * static_cast<double>(nChannels) + 262144 : 0;
  const double most = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  return bytes >= most ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
}

namespace {

std::string sizeText(double bytes) {
  if (bytes >= 1e9) return format("%.1f", bytes / 1e9) + " GB";
  if (bytes >= 1e6) return format("%.1f", bytes / 1e6) + " MB";
  if (bytes >= 1e3) return format("%.1f", bytes / 1e3) + " kB";
  return format("%.0f", bytes) + " bytes";
}

}  // namespace

std::string checkSpace(std::uint64_t bytes, const std::string& folder, const Options& o) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return "";
  const double free = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  const double wanted = static_cast<double>(bytes);
  std::vector<std::string> smaller = {"--save", o.frameMs > 0 ? "a longer --hop" : "--frames MS"};
  if (!o.float32) smaller.push_back("--float32");
  std::string options;
  for (std::size_t k = 0; k < smaller.size(); ++k)
    options += (k == 0 ? "" : k + 1 == smaller.size() ? " and " : ", ") + smaller[k];
  options += " make them smaller";
  if (wanted > free)
    throw std::runtime_error("the outputs would take about " + sizeText(wanted) + " and " + folder + " has " +
                             sizeText(free) + " free; " + options);
  if (bytes > kLargeOutputs)
    return "the outputs will take about " + sizeText(wanted) + " (" + folder + " has " + sizeText(free) +
           " free); " + options;
  return "";
}

// --- A run ---

std::string levelText(const Summary& s) {
  if (s.silent)
    return s.fullScale ? "silent (every sample is 0)" : "silent (every sample is 0), so not scaled";
  if (s.fullScale) return "at " + format("%.1f", s.level) + " dB SPL RMS (" + s.calibration + ")";
  return "scaled to " + format("%g", s.level) + " dB SPL RMS";
}

Summary run(const std::string& file, const Options& o, matfile::StreamWriter* mat, const Hooks& hooks) {
  const auto started = std::chrono::steady_clock::now();
  Source sound(file);
  chain::Settings s = o.settings;
  if (!o.highGiven) s.fHigh = chain::defaultHigh(sound.fs());
  if (!(s.fLow > 0 && s.fLow <= s.fHigh && s.fHigh < sound.fs() / 2))
    throw std::runtime_error("frequency range " + format("%g", s.fLow) + " to " + format("%g", s.fHigh) +
                             " Hz: --low and --high must satisfy 0 < low <= high < fs/2 = " +
                             format("%g", sound.fs() / 2) + " Hz of " + sound.name());

  // First pass: the sound's length and RMS, for its level.
  const std::size_t block = static_cast<std::size_t>(o.block);
  std::vector<double> buffer(block * std::max<std::size_t>(1, kReadFrames / block));
  chain::Meter meter;
  if (o.zeroNonFinite) sound.zeroNonFinite();
  for (std::size_t got; (got = sound.read(buffer.data(), buffer.size())) > 0;) meter.add(buffer.data(), got);
  const std::size_t nSamples = meter.count();
  if (nSamples == 0) throw std::runtime_error("sound " + sound.name() + " holds no samples");
  // One NaN would make the level, and so every output, NaN: such samples are refused, or
  // taken as silence when asked for.
  const std::size_t nonFinite = sound.nonFinite();
  const std::string firstNonFinite =
      "the first at sample " + std::to_string(sound.firstNonFinite() + 1) + " (" +
      format("%.6g", static_cast<double>(sound.firstNonFinite()) / sound.fs()) + " s)";
  if (nonFinite && !o.zeroNonFinite)
    throw std::runtime_error("sound " + sound.name() + " has " + std::to_string(nonFinite) + " sample" +
                             (nonFinite == 1 ? "" : "s") + " that " + (nonFinite == 1 ? "is" : "are") +
                             " NaN or infinite, " + firstNonFinite +
                             ": give --non-finite zero to take them as 0");
  if (nSamples < static_cast<std::size_t>(s.nChannels))
    throw std::runtime_error("sound " + sound.name() + " has " + std::to_string(nSamples) + " sample" +
                             (nSamples == 1 ? "" : "s") + ", fewer than its " + std::to_string(s.nChannels) +
                             " channels: give a longer sound or fewer --channels");
  Summary summary;
  summary.name = sound.name();
  summary.fileChannels = sound.fileChannels();
  summary.fs = sound.fs();
  summary.nSamples = nSamples;
  summary.duration = static_cast<double>(nSamples) / sound.fs();
  // A sound cut short is processed up to where it ends, and said to be.
  const std::string ends = "; processed up to its end, " + std::to_string(nSamples) + " samples";
  if (sound.failed())
    summary.warnings.push_back("reading sound " + sound.name() + " stopped at a read error" + ends);
  else if (sound.declared() > static_cast<std::int64_t>(nSamples))
    summary.warnings.push_back("sound " + sound.name() + " ends before the " +
                               std::to_string(sound.declared()) + " samples its header declares" + ends);
  else if (!sound.headerMismatch().empty())
    summary.warnings.push_back("sound " + sound.name() + " is shorter than its header says (" +
                               sound.headerMismatch() + ")" + ends);
  if (nonFinite)
    summary.warnings.push_back(std::to_string(nonFinite) + " sample" + (nonFinite == 1 ? "" : "s") + " of " +
                               sound.name() + (nonFinite == 1 ? " was" : " were") +
                               " NaN or infinite and taken as 0, " + firstNonFinite);
  const double rms = meter.rms();
  summary.silent = rms == 0;
  summary.fullScale = o.calibration.fullScale;
  if (o.calibration.fullScale) {
    summary.calibration = "full scale " + format("%g", o.calibration.db) + " dB SPL";
    summary.gain = chain::fullScaleGain(o.calibration.db);
    summary.level = chain::fullScaleLevel(rms, o.calibration.db);
  } else {
    summary.calibration = "RMS scaled to " + format("%g", o.calibration.db) + " dB SPL";
    summary.gain = chain::levelGain(rms, o.calibration.db);
    summary.level = summary.silent ? -INFINITY : o.calibration.db;
  }
  if (!std::isfinite(summary.gain))
    throw std::runtime_error("sound " + sound.name() + " is too quiet to be scaled to " +
                             format("%g", o.calibration.db) + " dB SPL: its RMS is " + format("%g", rms));
  if (o.calibration.fullScale && !summary.silent && !std::isfinite(summary.level))
    throw std::runtime_error("sound " + sound.name() + " is too loud for full scale at " +
                             format("%g", o.calibration.db) + " dB SPL: its RMS is " + format("%g", rms));

  Options asRun = o;
  asRun.settings = s;
  summary.saved = savedOutputs(asRun);
  // Before anything is written: room for the outputs.
  if (mat) {
    std::string folder = hooks.folder;
    if (folder.empty()) folder = std::filesystem::path(mat->file()).parent_path().string();
    const std::string warning =
        checkSpace(outputBytes(asRun, nSamples, sound.fs(), static_cast<std::size_t>(s.nChannels)),
                   folder.empty() ? "." : folder, asRun);
    if (!warning.empty()) {
      if (hooks.warn)
        hooks.warn(warning);
      else
        summary.warnings.push_back(warning);
    }
  }
  std::vector<Output> made = summary.saved;
  for (Output extra : hooks.extraOutputs)
    if (std::find(made.begin(), made.end(), extra) == made.end()) made.push_back(extra);
  std::unique_ptr<chain::Engine> running;
  try {
    running = std::make_unique<chain::Engine>(sound.fs(), s, summary.gain, made, o.block);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("not enough memory for " + std::to_string(s.nChannels) +
                             " channels in blocks of " + std::to_string(o.block) +
                             " samples: give fewer --channels or a smaller --block");
  }
  chain::Engine& engine = *running;
  const chain::Design& bank = engine.design();
  const std::size_t nChannels = static_cast<std::size_t>(bank.nChannels);
  const Stage last = chain::stages(s).back();

  // What a reader needs, then a variable for each saved output.
  std::map<Output, int> variables;
  std::map<Output, chain::FrameReducer> framed;
  const bool frames = o.frameMs > 0;
  const std::size_t length = frames ? samplesIn(o.frameMs, sound.fs()) : 1;
  const std::size_t hop = frames ? samplesIn(o.hopMs > 0 ? o.hopMs : o.frameMs, sound.fs()) : 1;
  if (frames) summary.frames = chain::frameCount(nSamples, length, hop);
  if (mat) {
    if (o.compress) mat->compress();
    const auto scalar = [&](const char* name, double v) { mat->add(name, {1, 1, &v}); };
    scalar("fs", sound.fs());
    mat->add("fc", {nChannels, 1, bank.fc.data()});
    mat->add("b", {nChannels, 1, bank.bRe.data(), bank.bIm.data(), true});
    mat->add("a", {nChannels, 5, bank.aRe.data(), bank.aIm.data(), true});
    if (frames) {
      scalar("frame_rate", sound.fs() / static_cast<double>(hop));
      scalar("frame_length", static_cast<double>(length) / sound.fs());
      scalar("hop", static_cast<double>(hop) / sound.fs());
      // The centre of the first frame.
      scalar("t0", static_cast<double>(std::min(length, nSamples) - 1) / 2 / sound.fs());
    } else {
      scalar("t0", 0);
    }
    scalar("duration", summary.duration);
    scalar("level", summary.level);
    scalar("gain", summary.gain);
    mat->addText("calibration", summary.calibration);
    mat->addText("model", o.model);
    mat->addText("settings", settingsText(asRun, sound.fs()));
    mat->addText("version", std::string("corti ") + cli::version());
    mat->addText("source", file.empty() ? sound.name() : file);
    for (Output output : summary.saved) {
      mat->addText(
          std::string(chain::name(output)) + "_units",
          std::string(frames ? (waveform(output) ? "RMS over each frame, " : "mean over each frame, ") : "") +
              units(output, s.loops.size()));
      const std::size_t cols = output == Output::x ? 1 : nChannels;
      variables[output] = mat->declare(chain::name(output), cols, o.float32);
      if (frames) framed.emplace(output, chain::FrameReducer(nSamples, cols, length, hop, waveform(output)));
    }
  }

  chain::Sink extra = hooks.extra ? hooks.extra(Prepared{sound.fs(), nSamples, bank, last}) : chain::Sink();
  std::set<Output> notFinite;
  const std::set<Output> extraOutputs(hooks.extraOutputs.begin(), hooks.extraOutputs.end());
  auto sink = [&](const chain::Block& b) {
    const std::size_t rows = static_cast<std::size_t>(b.nSamples);
    const std::size_t count = rows * static_cast<std::size_t>(b.nChannels);
    if (b.output != Output::x && !notFinite.count(b.output) &&
        !std::all_of(b.data, b.data + count, [](double e) { return std::isfinite(e); }))
      notFinite.insert(b.output);
    const auto variable = variables.find(b.output);
    if (variable != variables.end()) {
      const auto reducer = framed.find(b.output);
      if (reducer == framed.end())
        mat->append(variable->second, b.data, rows);
      else
        reducer->second.add(b.data, rows,
                            [&](const double* f, std::size_t n) { mat->append(variable->second, f, n); });
    }
    if (extra && extraOutputs.count(b.output)) extra(b);
  };

  // Second pass: the same samples through the chain, each block written as it is made.
  sound.rewind();
  std::size_t done = 0;
  while (done < nSamples) {
    if (hooks.between) hooks.between(done, nSamples);
    const std::size_t got = sound.read(buffer.data(), std::min(buffer.size(), nSamples - done));
    if (got == 0)
      throw std::runtime_error("sound " + sound.name() + " changed while it was read: it ended after " +
                               std::to_string(done) + " of " + std::to_string(nSamples) + " samples");
    engine.process(buffer.data(), got, sink);
    done += got;
  }
  for (Output output : made)
    if (notFinite.count(output)) summary.notFinite.push_back(output);
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return summary;
}

}  // namespace corti::job
