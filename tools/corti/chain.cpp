// corti chain [SOUND] [-o DIR]: a sound through the whole model chain on the streaming
// engine, to a MAT-file of the stages asked for and a picture of the last, in memory that
// does not grow with the sound's length.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "host/host.h"
#include "tools/corti/commands.h"
#include "tools/corti/matfile.h"
#include "tools/corti/neurogram.h"
#include "tools/corti/options.h"
#include "tools/corti/outputs.h"
#include "tools/corti/sound.h"

namespace corti::cli {
namespace {

namespace fs = std::filesystem;
using chain::Stage;

const char* const kHelp =
    "usage: corti chain [SOUND] [-o DIR] [OPTIONS]\n"
    "\n"
    "Runs SOUND through the auditory-periphery model chain: the filterbank design of\n"
    "gammatonedesign, phasorfilter, [chirpcascade], haircell, adaptstage (one loop per\n"
    "time constant), deadtime, softclip, the same bits as calling those plug-ins one after\n"
    "another. SOUND is any file libsndfile reads (WAV, FLAC, AIFF, OGG, ...); a file of\n"
    "several channels is mixed to mono (their mean). It is read twice, block by block: once\n"
    "for its level, once through the chain, so memory does not grow with its length.\n"
    "Without SOUND the chain runs on a built-in stimulus: a vowel-like harmonic complex,\n"
    "then a 1 kHz tone burst, at 16000 Hz.\n"
    "\n"
    "It writes into DIR:\n"
    "  chain.mat       a MAT-file of version 7.3 (HDF5; Octave's load reads it): fs, fc\n"
    "                  (centre frequencies, Hz), b and a (the filterbank), then each saved\n"
    "                  output under its name: x (the sound as scaled) and the output of\n"
    "                  every stage that ran (chirpcascade also as chirpcascade_level, its\n"
    "                  level track in dB; adaptstage is the output of the last loop), each\n"
    "                  nSamples-by-nChannels. In Octave load it as a struct,\n"
    "                  s = load (\"chain.mat\"): its variables are named after the functions\n"
    "  neurogram.png   the last stage's output: time across, channels up by centre\n"
    "                  frequency, with a colour scale (or the file --picture names)\n"
    "\n"
    "options:\n"
    "  -o DIR          the output folder, made when missing (default: corti-out)\n"
    "  --level DB      the RMS level of the sound, in dB SPL (default: 60)\n"
    "  --channels N    filterbank channels (default: 64)\n"
    "  --low HZ        lowest centre frequency (default: 100)\n"
    "  --high HZ       highest centre frequency (default: 8000, or 0.4 fs when lower);\n"
    "                  the range must lie within (0, fs/2)\n"
    "  --chirp         run chirpcascade on every channel at its centre frequency\n"
    "  --loops MS,...  time constants of the adaptation loops in ms, one loop each\n"
    "                  (default: 5,50,129,253,500); loop coefficient exp(-1/(tau fs))\n"
    "  --skip STAGE,.. leave out adaptstage, deadtime or softclip\n"
    "  --stop STAGE    the last stage to run: phasorfilter, chirpcascade, haircell,\n"
    "                  adaptstage, deadtime or softclip (default: the last of them)\n"
    "  --save NAME,... what goes into chain.mat: x, chirpcascade_level and the names of\n"
    "                  stages that run (default: all of them); none: no chain.mat\n"
    "  --block N       samples per block of the engine (default: 4000); the results do\n"
    "                  not depend on it, memory grows with it\n"
    "  --non-finite zero  take samples that are NaN or infinite as 0 (silence); without\n"
    "                  it a sound holding any is refused, with where the first one is\n"
    "  --picture FILE  the picture in FILE instead of DIR/neurogram.png: PNG, SVG or PDF\n"
    "                  by its name's ending (.png, .svg, .pdf)\n"
    "  --plugins DIR   accepted for the other commands' sake; the chain calls the model\n"
    "                  code directly\n"
    "  -h, --help      this text\n"
    "  --              every later argument is SOUND\n"
    "\n"
    "How the stages meet:\n"
    "  level       the sound is scaled to its RMS level in the hair cell's input units,\n"
    "              in which an RMS of 1 is 10 dB SPL; each channel has 0 dB gain at its\n"
    "              centre frequency. The hair cell responds to a tone at its centre\n"
    "              frequency from 20 to 25 dB SPL on and saturates at about 80 dB SPL.\n"
    "  adaptstage  takes the cleft contents relative to rest (c / c0, 1 at rest)\n"
    "  deadtime    takes the firing probability per sample, h c / fs with h = 50000/s\n"
    "              (about 65 spikes/s at rest)\n"
    "  softclip    takes the firing rate times the 1 ms dead time: the share of the\n"
    "              highest rate the dead time allows, 1000 spikes/s\n"
    "\n"
    "Exit status: 0 when the files were written, 1 when the sound cannot be read or used\n"
    "or DIR cannot be written (nothing is left behind), 2 for a mistake in the command\n"
    "line. A sound that ends before its header says is processed up to where it ends, with\n"
    "a warning. A progress line goes to standard error when it is a terminal and the\n"
    "sound is longer than 3 s.\n"
    "\n"
    "chain.mat and neurogram.png are written in a folder of their own in DIR\n"
    "(chain.mat.corti-tmp-XXXXXX) and go into place together, both or neither, over\n"
    "those of an earlier run; two runs into one DIR take turns. A run stopped by SIGINT,\n"
    "SIGTERM or SIGHUP leaves nothing behind; the folder of one killed outright is\n"
    "removed by the next run into DIR. A link in DIR is followed and its target\n"
    "replaced.\n";

struct Options {
  std::string sound, dir = "corti-out";
  double level = 60;
  chain::Settings settings;
  bool highGiven = false;
  bool saveGiven = false;
  std::vector<std::string> save;  // as given; checked against what runs
  int block = chain::kDefaultBlock;
  bool zeroNonFinite = false;
  std::string picture;  // as given; DIR/neurogram.png when empty
};

// The largest --block: 2^20 samples, 512 MB of buffers at 64 channels.
constexpr int kMaxBlock = 1 << 20;

Options parse(const std::vector<std::string>& args, bool& help) {
  Options o;
  Stage stop = Stage::softclip;
  std::string level, channels, low, high, loops, skip, stopName, plugins, save, block, nonFinite;
  Parser parser("chain", kHelp);
  parser.option("-o", o.dir);
  parser.option("--level", level);
  parser.option("--channels", channels);
  parser.option("--low", low);
  parser.option("--high", high);
  parser.flag("--chirp", o.settings.chirp);
  parser.option("--loops", loops);
  parser.option("--skip", skip);
  parser.option("--stop", stopName);
  parser.option("--save", save);
  parser.option("--block", block);
  parser.option("--non-finite", nonFinite);
  parser.option("--picture", o.picture);
  // The chain calls the model code directly; the option stays valid for scripts.
  parser.option("--plugins", plugins);
  std::vector<std::string> arguments;
  if (!parser.parse(args, arguments)) {
    help = true;
    return o;
  }
  const auto given = [&](const char* name) { return parser.given(name); };
  if (given("-o") && o.dir.empty()) throw UsageError("chain: -o needs a folder");
  if (given("--picture") && !pictureFormat(o.picture))
    throw UsageError("chain: --picture takes a file name ending in .png, .svg or .pdf, got '" + o.picture + "'");
  if (given("--save")) {
    o.save = save == "none" ? std::vector<std::string>{} : split(save);
    o.saveGiven = true;
  }
  if (given("--block")) {
    const double n = number("chain", "--block", block);
    if (n < 1 || n > kMaxBlock || n != std::floor(n))
      throw UsageError("chain: --block takes a whole number of samples from 1 to " + std::to_string(kMaxBlock));
    o.block = static_cast<int>(n);
  }
  if (given("--non-finite")) {
    if (nonFinite != "zero") throw UsageError("chain: --non-finite takes zero, got '" + nonFinite + "'");
    o.zeroNonFinite = true;
  }
  if (given("--level")) o.level = number("chain", "--level", level);
  if (given("--channels")) {
    const double n = number("chain", "--channels", channels);
    if (n < 1 || n > INT_MAX || n != std::floor(n)) throw UsageError("chain: --channels takes a whole number of at least 1");
    o.settings.nChannels = static_cast<int>(n);
  }
  if (given("--low")) o.settings.fLow = number("chain", "--low", low);
  if (given("--high")) {
    o.settings.fHigh = number("chain", "--high", high);
    o.highGiven = true;
  }
  if (given("--loops")) {
    o.settings.loops.clear();
    for (const auto& item : split(loops)) {
      const double ms = number("chain", "--loops", item);
      if (!(ms > 0)) throw UsageError("chain: --loops takes time constants above 0 ms");
      o.settings.loops.push_back(ms / 1000);
    }
  }
  if (given("--skip")) {
    for (const auto& item : split(skip)) {
      if (item == "adaptstage")
        o.settings.loops.clear();
      else if (item == "deadtime")
        o.settings.deadtime = false;
      else if (item == "softclip")
        o.settings.softclip = false;
      else
        throw UsageError("chain: --skip takes adaptstage, deadtime or softclip, got '" + item + "'");
    }
  }
  const bool stopGiven = given("--stop");
  if (stopGiven && !chain::stageNamed(stopName, stop))
    throw UsageError("chain: --stop takes a stage name, got '" + stopName + "'");
  if (arguments.size() > 1)
    throw UsageError("chain: one SOUND only, got '" + arguments[0] + "' and '" + arguments[1] + "'");
  if (!arguments.empty()) {
    if (arguments[0].empty()) throw UsageError("chain: SOUND is an empty name");
    o.sound = arguments[0];
  }
  if (stopGiven) {
    const auto run = chain::stages(o.settings);
    if (std::find(run.begin(), run.end(), stop) == run.end())
      throw UsageError(std::string("chain: --stop ") + chain::name(stop) + " names a stage that does not run");
    o.settings.last = stop;
  }
  const std::vector<chain::Output> made = chain::outputs(o.settings);
  for (const std::string& item : o.save) {
    chain::Output output;
    if (!chain::outputNamed(item, output))
      throw UsageError("chain: --save takes x, chirpcascade_level, stage names or none, got '" + item + "'");
    if (std::find(made.begin(), made.end(), output) == made.end())
      throw UsageError("chain: --save " + item + " names an output that this chain does not make");
  }
  return o;
}

// What goes into chain.mat, in the chain's order.
std::vector<chain::Output> savedOutputs(const Options& o) {
  const std::vector<chain::Output> made = chain::outputs(o.settings);
  if (!o.saveGiven) return made;
  std::vector<chain::Output> saved;
  for (chain::Output output : made)
    if (std::find(o.save.begin(), o.save.end(), chain::name(output)) != o.save.end()) saved.push_back(output);
  return saved;
}

// The sound, read block by block: a file through libsndfile, or the built-in stimulus.
// Samples that are NaN or infinite are counted as they are read, and given as 0 once
// zeroNonFinite() is set.
class Source {
 public:
  explicit Source(const std::string& file) {
    if (file.empty()) {
      builtIn_ = builtInStimulus();
      fs_ = builtIn_.fs;
      name_ = builtIn_.name;
      fileChannels_ = 1;
    } else {
      reader_ = std::make_unique<SoundReader>(file);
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
  // The samples read since the start that were NaN or infinite, and the first of them.
  std::size_t nonFinite() const { return nonFinite_; }
  std::size_t firstNonFinite() const { return firstNonFinite_; }

 private:
  std::unique_ptr<SoundReader> reader_;
  Sound builtIn_;
  std::size_t position_ = 0;
  std::size_t nonFinite_ = 0, firstNonFinite_ = 0;
  bool zero_ = false;
  double fs_ = 0;
  std::string name_;
  int fileChannels_ = 1;
};

// Samples the chain reads from the sound at a time, whatever the engine's block.
constexpr std::size_t kReadFrames = 16384;

host::Array complexMatrix(std::size_t rows, std::size_t cols, const std::vector<double>& re,
                          const std::vector<double>& im) {
  host::Array m = host::makeComplex(rows, cols);
  std::copy(re.begin(), re.end(), mxGetPr(m.get()));
  std::copy(im.begin(), im.end(), mxGetPi(m.get()));
  return m;
}

std::string scaleLabel(Stage stage, std::size_t loops) {
  switch (stage) {
    case Stage::phasorfilter: return "filterbank output, RMS level in dB SPL";
    case Stage::chirpcascade: return "chirpcascade output, RMS level in dB SPL";
    case Stage::haircell: return "haircell: cleft contents (0.0013 at rest)";
    case Stage::adaptstage:
      return "adaptstage: activity after " + std::to_string(loops) + " loop" + (loops == 1 ? "" : "s") +
             " (1 at rest)";
    case Stage::deadtime: return "deadtime: firing probability per sample";
    case Stage::softclip: return "softclip: tanh(firing rate x 1 ms)";
  }
  return "";
}

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// Words joined into lines of at most `width` characters.
std::string wrap(const std::string& text, std::size_t width) {
  std::string out, line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + '\n';
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out + line + '\n';
}

}  // namespace

int chain(const std::vector<std::string>& args) {
  bool help = false;
  Options o = parse(args, help);
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  Source sound(o.sound);
  chain::Settings& s = o.settings;
  if (!o.highGiven) s.fHigh = chain::defaultHigh(sound.fs());
  if (!(s.fLow > 0 && s.fLow <= s.fHigh && s.fHigh < sound.fs() / 2))
    throw std::runtime_error("frequency range " + format("%g", s.fLow) + " to " + format("%g", s.fHigh) +
                             " Hz: --low and --high must satisfy 0 < low <= high < fs/2 = " +
                             format("%g", sound.fs() / 2) + " Hz of " + sound.name());

  // First pass: the sound's length and RMS, for its level.
  std::vector<double> buffer(kReadFrames);
  chain::Meter meter;
  if (o.zeroNonFinite) sound.zeroNonFinite();
  for (std::size_t got; (got = sound.read(buffer.data(), buffer.size())) > 0;) meter.add(buffer.data(), got);
  const std::size_t nSamples = meter.count();
  if (nSamples == 0) throw std::runtime_error("sound " + sound.name() + " holds no samples");
  // One NaN would make the level, and so every output, NaN: such samples are refused, or
  // taken as silence when asked for.
  const std::size_t nonFinite = sound.nonFinite();
  const std::string firstNonFinite = "the first at sample " + std::to_string(sound.firstNonFinite() + 1) + " (" +
                                     format("%.6g", static_cast<double>(sound.firstNonFinite()) / sound.fs()) + " s)";
  if (nonFinite && !o.zeroNonFinite)
    throw std::runtime_error("sound " + sound.name() + " has " + std::to_string(nonFinite) + " sample" +
                             (nonFinite == 1 ? "" : "s") + " that " + (nonFinite == 1 ? "is" : "are") +
                             " NaN or infinite, " + firstNonFinite + ": give --non-finite zero to take them as 0");
  if (nSamples < static_cast<std::size_t>(s.nChannels))
    throw std::runtime_error("sound " + sound.name() + " has " + std::to_string(nSamples) + " sample" +
                             (nSamples == 1 ? "" : "s") + ", fewer than its " + std::to_string(s.nChannels) +
                             " channels: give a longer sound or fewer --channels");
  std::vector<std::string> warnings;
  // A sound cut short is processed up to where it ends, and said to be.
  const std::string ends = "; processed up to its end, " + std::to_string(nSamples) + " samples";
  if (sound.failed())
    warnings.push_back("reading sound " + sound.name() + " stopped at a read error" + ends);
  else if (sound.declared() > static_cast<std::int64_t>(nSamples))
    warnings.push_back("sound " + sound.name() + " ends before the " + std::to_string(sound.declared()) +
                       " samples its header declares" + ends);
  else if (!sound.headerMismatch().empty())
    warnings.push_back("sound " + sound.name() + " is shorter than its header says (" + sound.headerMismatch() +
                       ")" + ends);
  if (nonFinite)
    warnings.push_back(std::to_string(nonFinite) + " sample" + (nonFinite == 1 ? "" : "s") + " of " + sound.name() +
                       (nonFinite == 1 ? " was" : " were") + " NaN or infinite and taken as 0, " + firstNonFinite);
  const double rms = meter.rms();
  const bool silent = rms == 0;
  const double gain = chain::levelGain(rms, o.level);
  if (!std::isfinite(gain))
    throw std::runtime_error("sound " + sound.name() + " is too quiet to be scaled to " + format("%g", o.level) +
                             " dB SPL: its RMS is " + format("%g", rms));

  const std::vector<chain::Output> saved = savedOutputs(o);
  const Stage lastStage = chain::stages(s).back();
  const chain::Output pictured = chain::outputOf(lastStage);
  std::vector<chain::Output> made = saved;
  if (std::find(made.begin(), made.end(), pictured) == made.end()) made.push_back(pictured);
  std::unique_ptr<chain::Engine> running;
  try {
    running = std::make_unique<chain::Engine>(sound.fs(), s, gain, made, o.block);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("not enough memory for " + std::to_string(s.nChannels) + " channels in blocks of " +
                             std::to_string(o.block) + " samples: give fewer --channels or a smaller --block");
  }
  chain::Engine& engine = *running;
  const chain::Design& bank = engine.design();
  const std::size_t nChannels = static_cast<std::size_t>(bank.nChannels);

  // The folder and the outputs' private folder first: a folder that cannot be written,
  // or an output in the way, fails before any work.
  const std::string matFile = (fs::path(o.dir) / "chain.mat").string();
  const std::string pngFile = o.picture.empty() ? (fs::path(o.dir) / "neurogram.png").string() : o.picture;
  std::vector<std::string> files{pngFile};
  if (!saved.empty()) files.insert(files.begin(), matFile);
  corti::files::Outputs outputs(files, true);
  const std::string& pngTemp = outputs.temporary(files.size() - 1);
  std::unique_ptr<matfile::StreamWriter> mat;
  std::map<chain::Output, int> variables;
  if (!saved.empty()) {
    mat = std::make_unique<matfile::StreamWriter>(outputs.temporary(0));
    const host::Array rate = host::makeReal(1, 1, {sound.fs()});
    mat->add("fs", rate.get());
    mat->add("fc", host::makeReal(nChannels, 1, bank.fc).get());
    mat->add("b", complexMatrix(nChannels, 1, bank.bRe, bank.bIm).get());
    mat->add("a", complexMatrix(nChannels, 5, bank.aRe, bank.aIm).get());
    for (chain::Output output : saved)
      variables[output] = mat->declare(chain::name(output), output == chain::Output::x ? 1 : nChannels);
  }

  const bool waveform = lastStage == Stage::phasorfilter || lastStage == Stage::chirpcascade;
  ColumnReducer picture(nSamples, nChannels, waveform, chain::kUnitLevel);
  std::set<chain::Output> notFinite;
  auto sink = [&](const chain::Block& b) {
    const std::size_t count = static_cast<std::size_t>(b.nSamples) * static_cast<std::size_t>(b.nChannels);
    if (b.output != chain::Output::x && !notFinite.count(b.output) &&
        !std::all_of(b.data, b.data + count, [](double e) { return std::isfinite(e); }))
      notFinite.insert(b.output);
    const auto variable = variables.find(b.output);
    if (variable != variables.end()) mat->append(variable->second, b.data, static_cast<std::size_t>(b.nSamples));
    if (b.output == pictured) picture.add(b.data, static_cast<std::size_t>(b.nSamples));
  };

  // Second pass: the same samples through the chain, each block written as it is made.
  const double duration = static_cast<double>(nSamples) / sound.fs();
  const bool showProgress = ::isatty(STDERR_FILENO) && duration > 3;
  auto shown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  sound.rewind();
  std::size_t done = 0;
  while (done < nSamples) {
    outputs.checkInterrupted();
    const std::size_t got = sound.read(buffer.data(), std::min(buffer.size(), nSamples - done));
    if (got == 0)
      throw std::runtime_error("sound " + sound.name() + " changed while it was read: it ended after " +
                               std::to_string(done) + " of " + std::to_string(nSamples) + " samples");
    engine.process(buffer.data(), got, sink);
    done += got;
    const auto now = std::chrono::steady_clock::now();
    if (showProgress && now - shown > std::chrono::milliseconds(200)) {
      shown = now;
      std::fprintf(stderr, "\rcorti chain: %.1f of %.1f s of sound...\033[K",
                   static_cast<double>(done) / sound.fs(), duration);
    }
  }
  if (showProgress) std::fputs("\r\033[K", stderr);

  // The picture beside the MAT-file, then both into place.
  const std::string level = silent ? "silent" : format("%g", o.level) + " dB SPL";
  writeNeurogram(pngTemp, *pictureFormat(pngFile), NeurogramColumns{picture.values(), nSamples, bank.fc, sound.fs(),
                                            sound.name() + ": " + chain::name(lastStage) + " output, " + level,
                                            scaleLabel(lastStage, s.loops.size()), waveform});
  outputs.checkInterrupted();
  if (mat) mat->commit();
  outputs.commit();

  for (const auto& text : warnings) std::fprintf(stderr, "corti chain: warning: %s\n", text.c_str());
  for (chain::Output output : made)
    if (notFinite.count(output))
      std::fprintf(stderr, "corti chain: warning: the %s output holds NaN or infinite values\n", chain::name(output));

  // One paragraph: what ran on what, how long it took, what was written.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string stageList;
  for (Stage stage : chain::stages(s)) {
    stageList += stageList.empty() ? "" : ", ";
    stageList += chain::name(stage);
    if (stage == Stage::adaptstage) {
      stageList += " (" + std::to_string(s.loops.size()) + (s.loops.size() == 1 ? " loop:" : " loops:");
      for (std::size_t k = 0; k < s.loops.size(); ++k)
        stageList += (k ? ", " : " ") + format("%g", s.loops[k] * 1000);
      stageList += " ms)";
    }
  }
  std::string savedList;
  for (chain::Output output : saved) savedList += (savedList.empty() ? "" : ", ") + std::string(chain::name(output));
  if (saved.size() == chain::outputs(s).size()) savedList = "every stage";
  std::string text = "corti chain: " + sound.name();
  if (sound.fileChannels() > 1) text += " (" + std::to_string(sound.fileChannels()) + " channels mixed to mono)";
  text += ", " + format("%.2f", duration) + " s at " + format("%g", sound.fs()) + " Hz, " +
          (silent ? std::string("silent (every sample is 0), so not scaled") : "scaled to " + format("%g", o.level) + " dB SPL RMS") +
          "; " + std::to_string(s.nChannels) + " channel" +
          (s.nChannels == 1 ? "" : "s") + " from " + format("%g", s.fLow) + " to " + format("%g", s.fHigh) +
          " Hz through " + stageList + " in " + format("%.2f", seconds) + " s (" +
          format("%.3g", duration / seconds) + " s of sound per second). Wrote " +
          (mat ? matFile + " (" + savedList + ") and " : std::string()) + pngFile + " (the " +
          chain::name(lastStage) + " output).";
  std::fputs(wrap(text, 90).c_str(), stdout);
  return 0;
}

}  // namespace corti::cli
