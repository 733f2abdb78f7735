// corti batch INPUTS... -o DIR: a corpus of sounds into one MAT-file each, several at once.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/corti/batch.h"
#include "tools/corti/commands.h"
#include "tools/corti/options.h"
#include "tools/corti/outputs.h"

namespace corti::cli {
namespace {

const char* const kHelp =
    "usage: corti batch INPUTS... -o DIR [-j N] [OPTIONS]\n"
    "\n"
    "Runs every sound of INPUTS through the model chain, as corti chain does, into one\n"
    "MAT-file (version 7.3) each under DIR, several sounds at once. An input is\n"
    "  a sound         any file libsndfile reads; its output is DIR/NAME.mat (NAME with\n"
    "                  its extension: a.wav gives DIR/a.wav.mat)\n"
    "  a folder        searched through for sounds (by their extensions: wav, flac, aiff,\n"
    "                  ogg, ...); DIR mirrors the folders under it\n"
    "  a list          a text file (.txt, .lst, .list) naming one sound a line, relative\n"
    "                  to the list's own folder ('#' starts a comment)\n"
    "\n"
    "options:\n"
    "  -o DIR          the output folder (needed), made when missing\n"
    "  -j N            sounds at once (default: the machine's cores)\n"
    "%s"
    "  --plugins DIR   accepted for the other commands' sake\n"
    "  -h, --help      this text\n"
    "  --              every later argument is an input\n"
    "\n"
    "Each file holds what corti chain's chain.mat holds: fs, fc, b, a, t0, duration, level\n"
    "and calibration, model, settings, source and version as text, NAME_units for each\n"
    "saved output, and the outputs (with --frames: frame_rate, frame_length and hop too).\n"
    "Give --frames, --save and --float32 for features of a corpus: every stage at every\n"
    "sample in double precision is 8 bytes x channels x samples for each stage.\n"
    "\n"
    "A run can be stopped and run again: an output that exists is complete (each is\n"
    "written as OUTPUT.corti-tmp-XXXXXX and renamed when it is), and is skipped. A sound\n"
    "that fails is recorded and the others go on. At the end DIR/manifest.jsonl has one\n"
    "JSON object a line per sound: input, output, status (done, skipped, failed,\n"
    "interrupted, not started), error, duration (s), fs (Hz), calibration, level (dB SPL\n"
    "RMS) and seconds (the time it took). SIGINT (Ctrl-C), SIGTERM and SIGHUP stop it\n"
    "between blocks: the files being written are removed and the manifest says what\n"
    "finished. A progress line goes to standard error when it is a terminal.\n"
    "\n"
    "Exit status: 0 when every sound was done or skipped, 1 when one failed, 2 for a\n"
    "mistake in the command line.\n";

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

}  // namespace

int batch(const std::vector<std::string>& args) {
  std::string dir, jobs, plugins;
  static const std::string text = [] {
    std::string t = kHelp;
    return t.replace(t.find("%s"), 2, job::SharedOptions::help());
  }();
  Parser parser("batch", text);
  job::SharedOptions shared("batch");
  parser.option("-o", dir);
  parser.option("-j,--jobs", jobs);
  parser.option("--plugins", plugins);
  shared.declare(parser);
  std::vector<std::string> inputs;
  if (!parser.parse(args, inputs)) return 0;
  const job::Options options = shared.finish(parser);
  if (dir.empty()) throw UsageError(parser.given("-o") ? "batch: -o needs a folder" : "batch: -o DIR is needed");
  if (inputs.empty()) throw UsageError("batch: which sounds? give sounds, folders or lists of sounds");
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (parser.given("-j")) {
    const double n = number("batch", "-j", jobs);
    if (n < 1 || n > 1024 || n != std::floor(n)) throw UsageError("batch: -j takes a whole number from 1 to 1024");
    threads = static_cast<unsigned>(n);
  }

  const auto start = std::chrono::steady_clock::now();
  const std::vector<batch::Item> items = batch::expand(inputs, dir);
  double declared = 0;
  for (const auto& item : items) declared += item.declared;
  std::vector<batch::Record> records(items.size());
  for (std::size_t k = 0; k < items.size(); ++k)
    records[k] = batch::Record{items[k].input, items[k].output, "not started", "", -1, -1, "", 0, 0};

  files::SignalHold hold;
  std::mutex lock;
  std::condition_variable changed;
  std::size_t finished = 0;
  double soundDone = 0, soundRun = 0;  // seconds of sound finished, and of those run here
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    while (!files::SignalHold::pending()) {
      const std::size_t k = next++;
      if (k >= items.size()) return;
      batch::Record record;
      try {
        record = batch::run(items[k], options, [] { files::SignalHold::check(); });
      } catch (const files::Interrupted&) {
        record = records[k];
        record.status = "interrupted";
      }
      std::lock_guard<std::mutex> guard(lock);
      if (record.status == "done" || record.status == "skipped") soundDone += std::max(0.0, record.duration);
      if (record.status == "done") soundRun += record.duration;
      records[k] = std::move(record);
      ++finished;
      changed.notify_all();
    }
  };
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(items.size(), 1)));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

  // One progress line for the corpus.
  const bool terminal = ::isatty(STDERR_FILENO);
  {
    std::unique_lock<std::mutex> guard(lock);
    while (finished < items.size() && !files::SignalHold::pending()) {
      changed.wait_for(guard, std::chrono::milliseconds(500));
      if (!terminal) continue;
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double rate = soundRun / elapsed;
      std::string line = "\rcorti batch: " + std::to_string(finished) + " of " + std::to_string(items.size()) +
                         " sounds, " + format("%.1f", soundDone) + " s of sound";
      if (rate > 0) {
        line += ", " + format("%.3g", rate) + " s of sound per second";
        if (declared > soundDone) line += ", about " + format("%.0f", (declared - soundDone) / rate) + " s left";
      }
      std::fputs((line + "\033[K").c_str(), stderr);
    }
  }
  for (auto& t : pool) t.join();
  if (terminal) std::fputs("\r\033[K", stderr);

  batch::writeManifest(dir, records);
  std::size_t done = 0, skipped = 0, failed = 0;
  for (const auto& r : records) {
    done += r.status == "done";
    skipped += r.status == "skipped";
    failed += r.status == "failed";
    if (r.status == "failed") std::fprintf(stderr, "corti batch: %s: %s\n", r.input.c_str(), r.error.c_str());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (const int signal = files::SignalHold::pending()) {
    std::fflush(stdout);
    throw files::Interrupted(signal, "batch stopped by a signal after " + std::to_string(done + skipped) + " of " +
                                         std::to_string(items.size()) + " sounds; their outputs are complete, the " +
                                         "others' removed, and " + batch::manifestFile(dir) + " says which");
  }
  std::printf("corti batch: %zu sound%s: %zu done, %zu skipped (done before), %zu failed; %s s of sound in %s s "
              "(%s s of sound per second, %u at once). Wrote %s.\n",
              items.size(), items.size() == 1 ? "" : "s", done, skipped, failed, format("%.1f", soundRun).c_str(),
              format("%.2f", seconds).c_str(), format("%.3g", soundRun / seconds).c_str(), threads,
              batch::manifestFile(dir).c_str());
  return failed ? 1 : 0;
}

}  // namespace corti::cli
