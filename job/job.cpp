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

#include "chain/engine.h"
#include "chain/resample.h"
#include "io/matfile.h"
#include "io/sound.h"
#include "job/spiketrains.h"
#include "job/stimulus.h"
#include "transduction/haircell.h"

namespace corti::job {
namespace {

using chain::Output;
using chain::Stage;
// Samples the chain reads from the sound at a time, and its progress step: whole blocks of
// the engine up to this many (one when a block is longer), so that no call of the engine
// ends in a short block.
constexpr std::size_t kReadFrames = 16384;
// The most samples of a sound kept in memory from its first read for its second (64 MiB,
// about three minutes at 44.1 kHz); a longer sound is read again.
constexpr std::size_t kKeptSamples = std::size_t{1} << 23;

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
      builtIn_ = stimulus::builtIn();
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
    const NonFiniteSamples bad = zero_ ? job::zeroNonFinite(mono, n) : job::nonFiniteSamples(mono, n);
    if (bad.count && nonFinite_ == 0) firstNonFinite_ = position_ + bad.first;
    nonFinite_ += bad.count;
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

}  // namespace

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
  Level level;
  level.silent = s.silent;
  level.fullScale = s.fullScale;
  level.level = s.level;
  level.calibration = s.calibration;
  return levelText(level);
}

const char* version() { return CORTI_VERSION; }

void writeSpikes(matfile::StreamWriter& mat, const Summary& summary, double fs) {
  const std::size_t n = summary.spikes.size();
  std::vector<double> times(n), channels(n), fibres(n);
  for (std::size_t k = 0; k < n; ++k) {
    const spikes::Spike& spike = summary.spikes[k];
    times[k] = static_cast<double>(spike.sample) / fs;
    channels[k] = spike.channel + 1;
    fibres[k] = spike.fibre + 1;
  }
  mat.add("spike_times", {n, 1, times.data()});
  mat.add("spike_channel", {n, 1, channels.data()});
  mat.add("spike_fibre", {n, 1, fibres.data()});
  const double perChannel = summary.fibres;
  mat.add("spike_fibres", {1, 1, &perChannel});
  mat.addText("spike_class", summary.fibreClass);
}

Summary run(const std::string& file, const Options& o, matfile::StreamWriter* mat, const Hooks& hooks) {
  const auto started = std::chrono::steady_clock::now();
  Source sound(file);
  const Rates rate = rates(o, sound.fs(), sound.name());
  const chain::Settings s = settingsAt(o, rate, sound.name());
  const double fs = rate.model;

  // First pass: the sound's length and RMS, for its level, and its samples kept for the
  // second when they fit.
  const std::size_t block = static_cast<std::size_t>(o.block);
  std::vector<double> buffer(block * std::max<std::size_t>(1, kReadFrames / block));
  chain::Meter meter;
  if (o.zeroNonFinite) sound.zeroNonFinite();
  std::vector<double> samples;
  bool keeping = true;
  if (sound.declared() > 0 && static_cast<std::uint64_t>(sound.declared()) <= kKeptSamples)
    samples.reserve(static_cast<std::size_t>(sound.declared()));
  for (std::size_t got; (got = sound.read(buffer.data(), buffer.size())) > 0;) {
    meter.add(buffer.data(), got);
    if (!keeping) continue;
    if (samples.size() + got <= kKeptSamples) {
      samples.insert(samples.end(), buffer.data(), buffer.data() + got);
    } else {
      keeping = false;
      std::vector<double>().swap(samples);
    }
  }
  const std::size_t nSamples = meter.count();  // the sound's
  const std::string takenAsZero =
      checkSamples(sound.name(), sound.fs(), nSamples, sound.nonFinite(), sound.firstNonFinite(), o);
  checkModelSamples(sound.name(), rate, nSamples, o);
  // The samples of the outputs, at the model rate.
  const std::size_t nModel = rate.samples(nSamples);
  Summary summary;
  summary.name = sound.name();
  summary.fileChannels = sound.fileChannels();
  summary.fs = fs;
  summary.fsSound = rate.sound;
  summary.nSamples = nModel;
  summary.duration = static_cast<double>(nModel) / fs;
  summary.settings = s;
  if (!rate.warning.empty()) summary.warnings.push_back(rate.warning);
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
  if (!takenAsZero.empty()) summary.warnings.push_back(takenAsZero);
  const Level level = calibrate(o.calibration, meter.rms(), sound.name());
  summary.silent = level.silent;
  summary.fullScale = level.fullScale;
  summary.calibration = level.calibration;
  summary.gain = level.gain;
  summary.level = level.level;

  Options asRun = o;
  asRun.settings = s;
  summary.saved = savedOutputs(asRun);
  // Before anything is written: room for the outputs.
  if (mat) {
    std::string folder = hooks.folder;
    if (folder.empty()) folder = std::filesystem::path(mat->file()).parent_path().string();
    const std::string warning =
        checkSpace(outputBytes(asRun, nModel, fs, static_cast<std::size_t>(s.nChannels)),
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
  SpikeTrains trains(asRun, fs, s.nChannels);
  made = trains.with(made);
  std::unique_ptr<chain::Engine> running;
  try {
    running = std::make_unique<chain::Engine>(fs, s, summary.gain, made, o.block);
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
  const Rows rows = rowsOf(o, fs, nModel);
  const std::size_t length = rows.length, hop = rows.hop;
  if (frames) summary.frames = rows.count;
  if (mat) {
    if (o.compress) mat->compress();
    const auto scalar = [&](const char* name, double v) { mat->add(name, {1, 1, &v}); };
    scalar("fs", fs);
    scalar("fs_sound", rate.sound);
    mat->add("fc", {nChannels, 1, bank.fc.data()});
    mat->add("b", {nChannels, 1, bank.bRe.data(), bank.bIm.data(), true});
    mat->add("a", {nChannels, 5, bank.aRe.data(), bank.aIm.data(), true});
    if (frames) {
      scalar("frame_rate", fs / static_cast<double>(hop));
      scalar("frame_length", static_cast<double>(length) / fs);
      scalar("hop", static_cast<double>(hop) / fs);
    }
    scalar("t0", rows.t0);
    scalar("duration", summary.duration);
    scalar("level", summary.level);
    scalar("gain", summary.gain);
    mat->addText("calibration", summary.calibration);
    mat->addText("model", o.model);
    mat->addText("settings", settingsText(asRun, fs, rate.sound));
    mat->addText("version", std::string("corti ") + version());
    mat->addText("source", file.empty() ? sound.name() : file);
    for (Output output : summary.saved) {
      mat->addText(std::string(chain::name(output)) + "_units", units(output, s, frames));
      const std::size_t cols = output == Output::x ? 1 : nChannels;
      variables[output] = mat->declare(chain::name(output), cols, o.float32);
      if (frames) framed.emplace(output, chain::FrameReducer(nModel, cols, length, hop, waveform(output)));
    }
  }

  const Extra extra = hooks.extra ? hooks.extra(Prepared{fs, nModel, bank, last, rate.sound}) : Extra();
  const std::set<Output> extraOutputs(hooks.extraOutputs.begin(), hooks.extraOutputs.end());
  auto channels = [&](const chain::Block& b) {
    // The frames of an output but x summed on the threads, and handed on as they complete.
    const auto reducer = framed.find(b.output);
    if (reducer != framed.end())
      reducer->second.addChannels(b.data, static_cast<std::size_t>(b.first),
                                  static_cast<std::size_t>(b.nSamples), static_cast<std::size_t>(b.channel),
                                  static_cast<std::size_t>(b.nChannels));
    if (extra.channels && extraOutputs.count(b.output)) extra.channels(b);
  };
  auto sink = [&](const chain::Block& b) {
    const std::size_t n = static_cast<std::size_t>(b.nSamples);
    trains.add(b);
    const auto variable = variables.find(b.output);
    if (variable != variables.end()) {
      const auto reducer = framed.find(b.output);
      const chain::FrameReducer::Emit write = [&](const double* f, std::size_t m) {
        mat->append(variable->second, f, m);
      };
      if (reducer == framed.end())
        mat->append(variable->second, b.data, n);
      else if (b.output == Output::x)
        reducer->second.add(b.data, n, write);
      else
        reducer->second.advance(n, write);
    }
    if (extra.blocks && extraOutputs.count(b.output)) extra.blocks(b);
  };

  // Second pass: the same samples, at the model rate, through the chain, each block written
  // as it is made; from memory when they were samples, read again otherwise.
  if (!keeping) sound.rewind();
  // In pieces of about a second of sound, or kReadFrames when that is more, in whole blocks:
  // each piece is one call of the engine, whose threads wait for one another at its end.
  // 64 channels at 44.1 kHz on 3 threads ran 1.2 times as fast in pieces of 44000 samples
  // as in 16000.
  const std::size_t second = std::max(kReadFrames, static_cast<std::size_t>(sound.fs()));
  buffer.resize(block * std::max<std::size_t>(1, second / block));
  resample::State resampler({rate.sound, fs, nSamples});
  const resample::Emit toChain = [&](const double* v, std::size_t n) {
    engine.process(v, n, sink, channels);
    checkStages(engine, sound.name(), o);
  };
  std::size_t done = 0;
  while (done < nSamples) {
    if (hooks.between) hooks.between(done, nSamples);
    const std::size_t wanted = std::min(buffer.size(), nSamples - done);
    const std::size_t got = keeping ? wanted : sound.read(buffer.data(), wanted);
    if (got == 0)
      throw std::runtime_error("sound " + sound.name() + " changed while it was read: it ended after " +
                               std::to_string(done) + " of " + std::to_string(nSamples) + " samples");
    resampler.process(keeping ? samples.data() + done : buffer.data(), got, toChain);
    done += got;
  }
  // Kept when asked: said, and marked in the file.
  const std::string kept = checkStages(engine, sound.name(), o);
  if (!kept.empty()) {
    summary.warnings.push_back(kept);
    if (mat) mat->addText("non_finite", kept);
  }
  // Each output's values as the engine looked at them.
  for (Output output : made)
    if (engine.nonFinite(output)) summary.notFinite.push_back(output);
  if (trains.on()) {
    summary.spikes = trains.spikes();
    summary.fibres = trains.fibres();
    summary.fibreClass = trains.fibreClass();
    if (mat) writeSpikes(*mat, summary, fs);
  }
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return summary;
}

}  // namespace corti::job
