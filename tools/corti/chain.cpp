// corti chain [SOUND] [-o DIR]: a sound through the whole model chain on the streaming
// engine, to a MAT-file of the stages asked for and a picture of the last, in memory that
// does not grow with the sound's length.
#include "tools/corti/chain.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain/engine.h"
#include "chain/workers.h"
#include "io/ahead.h"
#include "io/matfile.h"
#include "io/neurogram.h"
#include "io/outputs.h"
#include "io/sound.h"
#include "job/job.h"
#include "simd/highway.h"
#include "tools/corti/commands.h"
#include "tools/corti/options.h"
#include "tools/corti/setting_options.h"

namespace corti::cli {
namespace {

namespace fs = std::filesystem;
using chain::Stage;

const char* const kHelp =
    "usage: corti chain [SOUND] [-o DIR] [OPTIONS]\n"
    "\n"
    "Runs SOUND through the auditory-periphery model chain: the filterbank design of\n"
    "gammatonedesign, phasorfilter, [gammachirp], haircell, adaptstage (one loop per\n"
    "time constant), deadtime, softclip, the same bits as calling those plug-ins one after\n"
    "another (gammachirp, the chirp's compensation filter, is the chain's own; with\n"
    "--chirp-filter chirpcascade the chirp is the plug-in's). SOUND is any file libsndfile reads (WAV, FLAC, "
    "AIFF, OGG, ...); a file of\n"
    "several channels is mixed to mono (their mean). It is read block by block: once for its\n"
    "level, and again through the chain (from memory when it has up to 2^23 samples, about\n"
    "three minutes at 44.1 kHz), so memory does not grow with its length beyond that.\n"
    "Without SOUND the chain runs on a built-in stimulus: a vowel-like harmonic complex,\n"
    "then a 1 kHz tone burst, at 16000 Hz.\n"
    "\n"
    "It writes into DIR:\n"
    "  chain.mat       a MAT-file of version 7.3 (HDF5; Octave's load reads it): fs, fc\n"
    "                  (centre frequencies, Hz), b and a (the filterbank), t0 (the time\n"
    "                  of the first row, s), duration (s), level (the sound's RMS level\n"
    "                  as taken, dB SPL) and gain; as text: calibration, model, settings,\n"
    "                  source, version and NAME_units (what each output's values mean);\n"
    "                  with --frames also frame_rate (Hz), frame_length and hop (s); then\n"
    "                  each saved output under its name: x (the sound as scaled) and the\n"
    "                  output of every stage that ran (the chirp also as gammachirp_level,\n"
    "                  its level track in dB SPL, or chirpcascade_level; adaptstage is the output\n"
    "                  of the last loop), each nSamples-by-nChannels (nFrames with --frames).\n"
    "                  In Octave load it as a struct, s = load (\"chain.mat\"): its\n"
    "                  variables are named after the functions\n"
    "  neurogram.png   the last stage's output: time across, channels up by centre\n"
    "                  frequency, with a colour scale (or the file --picture names);\n"
    "                  with --spikes, their raster: each channel's spikes per second\n"
    "                  per fibre\n"
    "\n"
    "options:\n"
    "  -o DIR          the output folder, made when missing (default: corti-out)\n"
    "%s"
    "  --range LOW,HIGH  the picture's colour scale, in the pictured stage's units (for\n"
    "                  deadtime spikes per second), the same for every sound\n"
    "  --picture FILE  the picture in FILE instead of DIR/neurogram.png: PNG, SVG or PDF\n"
    "                  by its name's ending (.png, .svg, .pdf)\n"
    "  --plugins DIR   accepted for the other commands' sake; the chain calls the model\n"
    "                  code directly\n"
    "  -h, --help      this text\n"
    "  --              every later argument is SOUND\n"
    "\n"
    "How the stages meet:\n"
    "  level       the sound is scaled to its RMS level (--level), or digital full scale\n"
    "              is put at --full-scale, in the hair cell's input units,\n"
    "              in which an RMS of 1 is 10 dB SPL; each channel has 0 dB gain at its\n"
    "              centre frequency. The hair cell responds to a tone at its centre\n"
    "              frequency from 20 to 25 dB SPL on and saturates at about 80 dB SPL.\n"
    "  adaptstage  after the hair cell takes the cleft contents relative to rest\n"
    "              (c / c0, 1 at rest)\n"
    "  deadtime    takes the firing probability per sample, h c / fs with h = 50000/s\n"
    "              (about 65 spikes/s at rest); its output is the firing probability per\n"
    "              sample after the 1 ms dead time (times fs: spikes per second, about\n"
    "              61 at rest; the picture shows spikes per second)\n"
    "  softclip    takes the firing rate times the 1 ms dead time: the share of the\n"
    "              highest rate the dead time allows, 1000 spikes/s; its output is\n"
    "              dimensionless, tanh of that, from 0 to 1\n"
    "  --model dau1996 (the default; perception is the same) takes halfwave,\n"
    "              lowpass and floor in the hair cell's place, in envelope units (an RMS of\n"
    "              1 is 100 dB SPL, the hair cell's input units times 10^-4.5), and ends at\n"
    "              adaptstage in model units (MU: 0 at the floor); --limit 10 bounds its\n"
    "              onsets. --model nerve (meddis1990) takes ihclowpass, the inner hair\n"
    "              cell's low-pass, and the hair cell with the published constants of one\n"
    "              fibre type (--fibre), and ends at deadtime (spikes per second);\n"
    "              --model meddis1986 is the fixed-constant hair cell and deadtime, and\n"
    "              with --loops 5,50,129,253,500 --softclip the hair cell's chain of\n"
    "              earlier releases, ending at softclip (dimensionless). --model list\n"
    "              lists them; corti validate holds them to their papers' numbers.\n"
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
    "removed by the next run into DIR, which first puts the earlier pair back (or keeps\n"
    "the new one, when it was already in place). Once they go into place a signal\n"
    "stops nothing: the run ends as one that is done. A link in DIR is followed and\n"
    "its target replaced.\n"
    "\n"
    "Before writing, the size of chain.mat (each saved output at 8 bytes a value, 4 with\n"
    "--float32, with --compress as without) is checked against the free space of its\n"
    "folder: a run whose outputs do not fit is refused, and one over 1 GB said to be.\n";

}  // namespace

ChainOptions parseChain(const std::vector<std::string>& args, bool& help) {
  ChainOptions o;
  std::string plugins, range;
  SettingOptions shared("chain", true);
  static const std::string text = [&] {
    std::string t = kHelp;
    const auto at = t.find("%s");
    return t.replace(at, 2, shared.help());
  }();
  Parser parser("chain", text);
  parser.option("-o", o.dir);
  shared.declare(parser);
  parser.option("--range", range);
  parser.option("--picture", o.picture);
  // The chain calls the model code directly; the option stays valid for scripts.
  parser.option("--plugins", plugins);
  std::vector<std::string> arguments;
  if (!parser.parse(args, arguments)) {
    help = true;
    return o;
  }
  if (parser.given("-o") && o.dir.empty()) throw UsageError("chain: -o needs a folder");
  if (parser.given("--picture") && !io::pictureFormat(o.picture))
    throw UsageError("chain: --picture takes a file name ending in .png, .svg or .pdf, got '" + o.picture +
                     "'");
  if (shared.modelList(parser)) {
    std::fputs(job::presetList().c_str(), stdout);
    help = true;
    return o;
  }
  o.job = shared.finish(parser);
  // Blocks of channels on one thread per core unless --threads says otherwise.
  if (!o.job.threadsGiven) o.job.settings.threads = 0;
  if (parser.given("--range")) {
    const auto ends = split(range);
    if (ends.size() != 2) throw UsageError("chain: --range takes LOW,HIGH, got '" + range + "'");
    const double low = number("chain", "--range", ends[0]), high = number("chain", "--range", ends[1]);
    if (!(low < high)) throw UsageError("chain: --range takes LOW below HIGH, got '" + range + "'");
    o.range = std::make_pair(low, high);
  }
  if (arguments.size() > 1)
    throw UsageError("chain: one SOUND only, got '" + arguments[0] + "' and '" + arguments[1] + "'");
  if (!arguments.empty()) {
    if (arguments[0].empty()) throw UsageError("chain: SOUND is an empty name");
    o.sound = arguments[0];
  }
  return o;
}

namespace {

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

std::string scaleLabel(Stage stage, const chain::Settings& s) {
  const std::size_t loops = s.loops.size();
  const std::string envelope = "envelope units (1 is " + format("%g", chain::kEnvelopeLevel) + " dB SPL)";
  switch (stage) {
    case Stage::phasorfilter:
      return "filterbank output, RMS level in dB SPL";
    case Stage::chirpcascade:
      return "chirpcascade output, RMS level in dB SPL";
    case Stage::gammachirp:
      return "gammachirp output, RMS level in dB SPL";
    case Stage::ihclowpass:
      return "ihclowpass output, RMS level in dB SPL";
    case Stage::haircell:
      return "haircell: cleft contents (" + format("%.2g", chain::restingCleft(s)) + " at rest)";
    case Stage::halfwave:
      return "halfwave: " + envelope;
    case Stage::lowpass:
      return "lowpass: " + envelope;
    case Stage::floor:
      return "floor: " + envelope;
    case Stage::adaptstage:
      if (!s.haircell) return "adaptstage: model units (MU, 0 at the floor)";
      return "adaptstage: activity after " + std::to_string(loops) + " loop" + (loops == 1 ? "" : "s") +
             " (1 at rest)";
    case Stage::deadtime:
      return "deadtime: firing probability per sample";
    case Stage::softclip:
      return "softclip: tanh(firing rate x 1 ms)";
  }
  return "";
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
  const ChainOptions o = parseChain(args, help);
  if (help) return 0;
  // More threads than the cores this process may run on take turns on them: a slower run,
  // said once, not refused.
  if (o.job.settings.threads > 0) {
    const int cores = chain::cores();
    const int running = chain::threadsFor(o.job.settings.threads, o.job.settings.nChannels);
    if (cores > 0 && running > cores)
      std::fprintf(
          stderr,
          "corti chain: warning: --threads %d is more than the %d core%s this process may run on: its "
          "threads take turns, and the chain runs slower\n",
          o.job.settings.threads, cores, cores == 1 ? "" : "s");
  }
  const auto start = std::chrono::steady_clock::now();

  // The folder and the outputs' private folder first: a folder that cannot be written,
  // or an output in the way, fails before any work.
  // The spikes go to chain.mat with or without outputs.
  const bool anySaved = !(o.job.saveGiven && o.job.save.empty()) || o.job.spikes > 0;
  const std::string matFile = (fs::path(o.dir) / "chain.mat").string();
  const std::string pngFile = o.picture.empty() ? (fs::path(o.dir) / "neurogram.png").string() : o.picture;
  std::vector<std::string> files{pngFile};
  if (anySaved) files.insert(files.begin(), matFile);
  // The chain's threads started first, then Highway's library, the MAT-file's and the
  // picture's fonts loaded on a thread of their own while the sound is read and run: a
  // thread cannot start while a library is being loaded, and one that reaches a library's
  // thread-local storage then waits too (the picture's drawing did, for HDF5's).
  chain::Workers::startAhead(chain::threadsFor(o.job.settings.threads, o.job.settings.nChannels));
  const io::Ahead ahead{simd::loadHighway, anySaved ? matfile::openLibrary : nullptr, io::loadText};
  corti::files::Outputs outputs(files, true);
  const std::string& pngTemp = outputs.temporary(files.size() - 1);
  // The MAT-file written on a thread of its own, so that the chain never waits for it.
  std::unique_ptr<matfile::StreamWriter> mat;
  if (anySaved)
    mat = std::make_unique<matfile::StreamWriter>(outputs.temporary(0), matfile::Writing::onItsThread);

  // The picture: the last stage's output, reduced on the fly; deadtime's in spikes per
  // second.
  const Stage lastStage = chain::stages(o.job.settings).back();
  const bool waveform = job::waveform(chain::outputOf(lastStage));
  std::unique_ptr<io::ColumnReducer> picture;
  std::vector<double> fc;
  double fsOfSound = 0;
  bool showProgress = false;
  auto shown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  job::Hooks hooks;
  hooks.extraOutputs = {chain::outputOf(lastStage)};
  hooks.extra = [&](const job::Prepared& p) -> job::Extra {
    picture = std::make_unique<io::ColumnReducer>(p.nSamples, static_cast<std::size_t>(p.design.nChannels),
                                                  waveform, chain::kUnitLevel);
    fc = p.design.fc;
    fsOfSound = p.fsSound;
    showProgress = ::isatty(STDERR_FILENO) && static_cast<double>(p.nSamples) / p.fs > 3;
    // Each channel's columns on the thread that made it; their weights once a block is in.
    return {[&](const chain::Block& b) { picture->advance(static_cast<std::size_t>(b.nSamples)); },
            [&](const chain::Block& b) {
              picture->addChannels(b.data, static_cast<std::size_t>(b.first),
                                   static_cast<std::size_t>(b.nSamples), static_cast<std::size_t>(b.channel),
                                   static_cast<std::size_t>(b.nChannels));
            }};
  };
  hooks.between = [&](std::size_t done, std::size_t total) {
    outputs.checkInterrupted();
    const auto now = std::chrono::steady_clock::now();
    if (showProgress && done > 0 && now - shown > std::chrono::milliseconds(200)) {
      shown = now;
      std::fprintf(stderr, "\rcorti chain: %.1f of %.1f s of sound...\033[K",
                   static_cast<double>(done) / fsOfSound, static_cast<double>(total) / fsOfSound);
    }
  };
  if (anySaved) hooks.folder = fs::path(outputs.destination(0)).parent_path().string();
  hooks.warn = [](const std::string& text) {
    std::fprintf(stderr, "corti chain: warning: %s\n", text.c_str());
  };
  const job::Summary summary = job::run(o.sound, o.job, mat.get(), hooks);
  if (showProgress) std::fputs("\r\033[K", stderr);
  const chain::Settings& s = o.job.settings;

  // The picture beside the MAT-file, which is finished meanwhile (its last rows written, then
  // closed, read back and synced), then both into place.
  std::future<void> matDone;
  if (mat) matDone = std::async(std::launch::async | std::launch::deferred, [&] { mat->commit(); });
  std::vector<double> values = picture->values();
  std::string label = scaleLabel(lastStage, s);
  if (lastStage == Stage::deadtime) {
    for (double& v : values) v = v * summary.fs;
    label = "deadtime: firing rate, spikes per second";
  }
  std::string pictured = std::string(chain::name(lastStage)) + " output";
  if (summary.fibres > 0) {
    // With spikes, the picture is their raster: each channel's spikes in each pixel column,
    // as spikes per second per fibre.
    const std::size_t nChannels = fc.size(), nColumns = static_cast<std::size_t>(io::kNeurogramColumns);
    values.assign(nChannels * nColumns, 0.0);
    const double perColumn = static_cast<double>(summary.nSamples) / static_cast<double>(nColumns);
    for (const corti::spikes::Spike& spike : summary.spikes) {
      const std::size_t x =
          std::min(nColumns - 1, static_cast<std::size_t>(static_cast<double>(spike.sample) / perColumn));
      values[static_cast<std::size_t>(spike.channel) * nColumns + x] += 1;
    }
    const double toRate = summary.fs / (perColumn * summary.fibres);
    for (double& v : values) v *= toRate;
    label = "spikes per second per fibre";
    pictured = "spikes of " + std::to_string(summary.fibres) + " " + summary.fibreClass + " fibres a channel";
  }
  const std::string level = summary.silent      ? "silent"
                            : summary.fullScale ? format("%.1f", summary.level) + " dB SPL"
                                                : format("%g", summary.level) + " dB SPL";
  io::NeurogramColumns columns{
      values, summary.nSamples, fc, summary.fs, summary.name + ": " + pictured + ", " + level,
      label,  waveform};
  columns.range = o.range;
  io::writeNeurogram(pngTemp, *io::pictureFormat(pngFile), columns);
  if (matDone.valid()) matDone.get();
  outputs.checkInterrupted();
  outputs.commit();

  for (const auto& text : summary.warnings) std::fprintf(stderr, "corti chain: warning: %s\n", text.c_str());
  for (chain::Output output : summary.notFinite)
    std::fprintf(stderr, "corti chain: warning: the %s output holds NaN or infinite values\n",
                 chain::name(output));

  // One paragraph: what ran on what, how long it took, what was written.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const chain::Settings& ran = summary.settings;
  std::string stageList;
  for (Stage stage : chain::stages(ran)) {
    stageList += stageList.empty() ? "" : ", ";
    stageList += chain::name(stage);
    if (stage == Stage::adaptstage) {
      stageList += " (" + std::to_string(ran.loops.size()) + (ran.loops.size() == 1 ? " loop:" : " loops:");
      for (std::size_t k = 0; k < ran.loops.size(); ++k)
        stageList += (k ? ", " : " ") + format("%g", ran.loops[k] * 1000);
      stageList += " ms)";
    }
  }
  std::string savedList;
  for (chain::Output output : summary.saved)
    savedList += (savedList.empty() ? "" : ", ") + std::string(chain::name(output));
  if (summary.saved.size() == chain::outputs(ran).size()) savedList = "every stage";
  if (summary.frames) savedList += ", in " + std::to_string(summary.frames) + " frames";
  if (summary.fibres > 0) {
    const std::string spikes = std::to_string(summary.spikes.size()) + " spikes of " +
                               std::to_string(summary.fibres) + " fibres a channel";
    savedList = savedList.empty() ? spikes : savedList + "; " + spikes;
  }
  std::string text = "corti chain: " + summary.name;
  if (summary.fileChannels > 1)
    text += " (" + std::to_string(summary.fileChannels) + " channels mixed to mono)";
  text += ", " + format("%.2f", summary.duration) + " s at " + format("%g", summary.fsSound) + " Hz" +
          (summary.fsSound != summary.fs ? " run at " + format("%g", summary.fs) + " Hz" : std::string()) +
          ", " + job::levelText(summary) + "; " + std::to_string(ran.nChannels) + " channel" +
          (ran.nChannels == 1 ? "" : "s") + " from " + format("%g", ran.fLow) + " to " +
          format("%g", ran.fHigh) + " Hz through " + stageList + " in " + format("%.2f", seconds) + " s (" +
          format("%.3g", summary.duration / seconds) + " s of sound per second). Wrote " +
          (mat ? matFile + " (" + savedList + ") and " : std::string()) + pngFile +
          (summary.fibres > 0 ? std::string(" (the spikes' raster)")
                              : " (the " + std::string(chain::name(lastStage)) + " output" +
                                    (lastStage == Stage::deadtime ? ", in spikes per second" : "") + ")") +
          ".";
  std::fputs(wrap(text, 90).c_str(), stdout);
  // A signal that came as the outputs went into place stopped nothing: they are there.
  if (const int late = corti::files::SignalHold::pending())
    std::fprintf(stderr, "corti chain: %s came as the outputs went into place; they are complete\n",
                 corti::files::signalName(late).c_str());
  return 0;
}

}  // namespace corti::cli
