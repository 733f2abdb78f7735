// corti chain [SOUND] [-o DIR]: a sound through the whole model chain, to a MAT-file of
// every stage and a picture of the last.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "tools/corti/commands.h"
#include "tools/corti/matfile.h"
#include "tools/corti/neurogram.h"
#include "tools/corti/options.h"
#include "tools/corti/plugin_chain.h"
#include "tools/corti/sound.h"

namespace corti::cli {
namespace {

namespace fs = std::filesystem;
using chain::Stage;

const char* const kHelp =
    "usage: corti chain [SOUND] [-o DIR] [OPTIONS]\n"
    "\n"
    "Runs SOUND through the auditory-periphery model chain, each stage a plug-in call:\n"
    "gammatonedesign, phasorfilter, [chirpcascade], haircell, adaptstage (one call per\n"
    "loop), deadtime, softclip. SOUND is any file libsndfile reads (WAV, FLAC, AIFF, OGG,\n"
    "...); a file of several channels is mixed to mono (their mean). Without SOUND the\n"
    "chain runs on a built-in stimulus: a vowel-like harmonic complex, then a 1 kHz tone\n"
    "burst, at 16000 Hz.\n"
    "\n"
    "It writes into DIR:\n"
    "  chain.mat       x (the sound as scaled), fs, fc (centre frequencies, Hz), b and a\n"
    "                  (the filterbank), and the output of every stage that ran under the\n"
    "                  stage's name (chirpcascade also as chirpcascade_level, its level\n"
    "                  track; adaptstage is the output of the last loop), each\n"
    "                  nSamples-by-nChannels\n"
    "  neurogram.png   the last stage's output: time across, channels up by centre\n"
    "                  frequency, with a colour scale\n"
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
    "  --plugins DIR   the plug-in folder\n"
    "  -h, --help      this text\n"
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
    "Exit status: 0 when both files were written, 1 when the sound cannot be read or\n"
    "used or DIR cannot be written (nothing is left behind), 2 for a mistake in the\n"
    "command line. A progress line goes to standard error when it is a terminal and the\n"
    "sound is longer than 3 s.\n";

struct Options {
  std::string sound, dir = "corti-out", folder;
  double level = 60;
  chain::Settings settings;
  bool highGiven = false;
};

double number(const std::string& option, const std::string& text) {
  const auto v = parseNumber(text);
  if (!v || !std::isfinite(*v)) throw UsageError("chain: " + option + " takes a number, got '" + text + "'");
  return *v;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

Options parse(const std::vector<std::string>& args, bool& help) {
  Options o;
  Stage stop = Stage::softclip;
  bool stopGiven = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "-h" || a == "--help") {
      help = true;
      return o;
    }
    if (a == "--chirp") {
      o.settings.chirp = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      static const std::set<std::string> withValue = {"-o", "--level", "--channels", "--low", "--high",
                                                      "--loops", "--skip", "--stop", "--plugins"};
      if (!withValue.count(a)) throw UsageError("chain: unknown option '" + a + "'");
      if (k + 1 >= args.size()) throw UsageError("chain: " + a + " needs a value");
      const std::string& v = args[++k];
      if (a == "-o") {
        if (v.empty()) throw UsageError("chain: -o needs a folder");
        o.dir = v;
      } else if (a == "--plugins") {
        o.folder = v;
      } else if (a == "--level") {
        o.level = number(a, v);
      } else if (a == "--channels") {
        const double n = number(a, v);
        if (n < 1 || n > INT_MAX || n != std::floor(n))
          throw UsageError("chain: --channels takes a whole number of at least 1");
        o.settings.nChannels = static_cast<int>(n);
      } else if (a == "--low") {
        o.settings.fLow = number(a, v);
      } else if (a == "--high") {
        o.settings.fHigh = number(a, v);
        o.highGiven = true;
      } else if (a == "--loops") {
        o.settings.loops.clear();
        for (const auto& item : split(v)) {
          const double ms = number(a, item);
          if (!(ms > 0)) throw UsageError("chain: --loops takes time constants above 0 ms");
          o.settings.loops.push_back(ms / 1000);
        }
      } else if (a == "--skip") {
        for (const auto& item : split(v)) {
          if (item == "adaptstage")
            o.settings.loops.clear();
          else if (item == "deadtime")
            o.settings.deadtime = false;
          else if (item == "softclip")
            o.settings.softclip = false;
          else
            throw UsageError("chain: --skip takes adaptstage, deadtime or softclip, got '" + item + "'");
        }
      } else if (a == "--stop") {
        if (!chain::stageNamed(v, stop)) throw UsageError("chain: --stop takes a stage name, got '" + v + "'");
        stopGiven = true;
      }
      continue;
    }
    if (!o.sound.empty()) throw UsageError("chain: one SOUND only, got '" + o.sound + "' and '" + a + "'");
    o.sound = a;
  }
  if (!stopGiven) return o;
  const auto run = chain::stages(o.settings);
  if (std::find(run.begin(), run.end(), stop) == run.end())
    throw UsageError(std::string("chain: --stop ") + chain::name(stop) + " names a stage that does not run");
  o.settings.last = stop;
  return o;
}

// The folders a run makes, removed again (when empty) if it fails.
class Folder {
 public:
  explicit Folder(const fs::path& dir) {
    std::error_code ec;
    for (fs::path p = fs::absolute(dir, ec); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      made_.push_back(p);
      if (p == p.parent_path()) break;
    }
    fs::create_directories(dir, ec);
    if (ec) {
      release();
      throw std::runtime_error("cannot write to " + dir.string() + ": " + ec.message());
    }
  }
  ~Folder() { release(); }
  void keep() { made_.clear(); }

 private:
  void release() {
    std::error_code ec;
    for (const auto& p : made_) fs::remove(p, ec);  // deepest first; only empty ones go
    made_.clear();
  }
  std::vector<fs::path> made_;
};

bool allFinite(const mxArray* m) {
  const double* v = mxGetPr(m);
  return std::all_of(v, v + mxGetNumberOfElements(m), [](double e) { return std::isfinite(e); });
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
  const fs::path plugins = pluginFolder(o.folder);
  const Sound sound = o.sound.empty() ? builtInStimulus() : readSound(o.sound);
  chain::Settings& s = o.settings;
  if (!o.highGiven) s.fHigh = std::min(s.fHigh, 0.4 * sound.fs);
  if (!(s.fLow > 0 && s.fLow <= s.fHigh && s.fHigh < sound.fs / 2))
    throw std::runtime_error("frequency range " + format("%g", s.fLow) + " to " + format("%g", s.fHigh) +
                             " Hz: --low and --high must satisfy 0 < low <= high < fs/2 = " +
                             format("%g", sound.fs / 2) + " Hz of " + sound.name);

  // The folder and the MAT-file first: a folder that cannot be written fails before any work.
  Folder folder(o.dir);
  const std::string matFile = (fs::path(o.dir) / "chain.mat").string();
  const std::string pngFile = (fs::path(o.dir) / "neurogram.png").string();
  matfile::Writer mat(matFile);

  const double duration = static_cast<double>(sound.samples.size()) / sound.fs;
  const bool showProgress = ::isatty(STDERR_FILENO) && duration > 3;
  auto progress = [&](const char* stage, int position, int count) {
    if (showProgress)
      std::fprintf(stderr, "\rcorti chain: %s (stage %d of %d)...\033[K", stage, position + 1, count);
  };
  std::vector<std::string> notFinite;
  auto sink = [&](const std::string& variable, const mxArray* m) {
    mat.add(variable, m);
    if (!allFinite(m)) notFinite.push_back(variable);
  };
  auto console = [&](const std::string& text) {
    std::fprintf(stderr, "%scorti chain: %s\n", showProgress ? "\r\033[K" : "", text.c_str());
  };

  const std::vector<double> x = chain::calibrate(sound.samples, o.level);
  const chain::Runner runner(plugins);
  const chain::Filterbank bank = runner.design(sound.fs, s);
  const host::Array xm = host::makeReal(x.size(), 1, x);
  const host::Array rate = host::makeReal(1, 1, {sound.fs});
  mat.add("x", xm.get());
  mat.add("fs", rate.get());
  mat.add("fc", bank.fc.get());
  mat.add("b", bank.b.get());
  mat.add("a", bank.a.get());
  const host::Array last = runner.run(x, sound.fs, s, bank, sink, progress, console);
  if (showProgress) std::fputs("\r\033[K", stderr);

  // The picture beside the MAT-file, then both into place.
  const Stage lastStage = chain::stages(s).back();
  const std::string pngTemp = pngFile + ".part" + std::to_string(::getpid());
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } removeTemp{pngTemp};
  const bool waveform = lastStage == Stage::phasorfilter || lastStage == Stage::chirpcascade;
  writeNeurogram(pngTemp, {last.get(), bank.centres(), sound.fs,
                           sound.name + ": " + chain::name(lastStage) + " output, " +
                               format("%g", o.level) + " dB SPL",
                           scaleLabel(lastStage, s.loops.size()), waveform, chain::kUnitLevel});
  mat.commit();
  std::error_code ec;
  fs::rename(pngTemp, pngFile, ec);
  if (ec) {
    const std::string reason = ec.message();
    fs::remove(matFile, ec);
    throw std::runtime_error("cannot write " + pngFile + ": " + reason);
  }
  folder.keep();

  for (const auto& variable : notFinite)
    std::fprintf(stderr, "corti chain: warning: the %s output holds NaN or infinite values\n",
                 variable.c_str());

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
  std::string text = "corti chain: " + sound.name;
  if (sound.fileChannels > 1) text += " (" + std::to_string(sound.fileChannels) + " channels mixed to mono)";
  text += ", " + format("%.2f", duration) + " s at " + format("%g", sound.fs) + " Hz, scaled to " +
          format("%g", o.level) + " dB SPL RMS; " + std::to_string(s.nChannels) + " channel" +
          (s.nChannels == 1 ? "" : "s") + " from " + format("%g", s.fLow) + " to " +
          format("%g", s.fHigh) + " Hz through " + stageList + " in " + format("%.2f", seconds) +
          " s (" + format("%.3g", duration / seconds) + " s of sound per second). Wrote " + matFile +
          " (every stage) and " + pngFile + " (the " + chain::name(lastStage) + " output).";
  std::fputs(wrap(text, 90).c_str(), stdout);
  return 0;
}

}  // namespace corti::cli
