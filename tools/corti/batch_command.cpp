// corti batch INPUTS... -o DIR: a corpus of sounds into one MAT-file each, several at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <cstdio>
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
    "  a folder        searched through for sounds (by their extensions: wav, flac, ogg,\n"
    "                  opus, mp3, aiff, au, caf, ...); DIR mirrors the folders under it\n"
    "  a list          a text file (.txt, .lst, .list) naming one sound a line, relative\n"
    "                  to the list's own folder ('#' starts a comment)\n"
    "\n"
    "options:\n"
    "  -o DIR          the output folder (needed), made when missing\n"
    "  -j N            sounds at once, each in a worker process (default: the machine's\n"
    "                  cores); a worker that dies fails only the sound it was running\n"
    "%s"
    "  --plugins DIR   accepted for the other commands' sake\n"
    "  -h, --help      this text\n"
    "  --              every later argument is an input\n"
    "\n"
    "Each file holds what corti chain's chain.mat holds: fs, fc, b, a, t0, duration, level\n"
    "and calibration, model, settings, source and version as text, NAME_units for each\n"
    "saved output, and the outputs (with --frames: frame_rate, frame_length and hop too).\n"
    "The last stages' units: deadtime is the firing probability per sample (times fs:\n"
    "spikes per second; --model nerve ends there), softclip is dimensionless, tanh of the\n"
    "firing rate times 1 ms, from 0 to 1 (--model perception, the default, ends there).\n"
    "Give --frames, --save and --float32 for features of a corpus: every stage at every\n"
    "sample in double precision is 8 bytes x channels x samples for each stage.\n"
    "\n"
    "A run can be stopped and run again: each output is written as OUTPUT.corti-tmp-XXXXXX,\n"
    "synced to the disk and renamed when it is complete. An output that exists and reads\n"
    "back complete is skipped; one that does not (empty, cut short, a variable missing or\n"
    "of another size) is redone, and its record's error says why. Runs into one DIR at once\n"
    "share the work: one that finds an output being written by another waits for it, then\n"
    "skips it. A sound that fails is recorded and the others go on. At the end\n"
    "DIR/manifest.jsonl has one JSON object a line per sound: input, output, status (done,\n"
    "skipped, failed, interrupted, not started), error, duration (s), fs (Hz),\n"
    "calibration, level (dB SPL RMS) and seconds (the time it took); a byte of a name that\n"
    "is not UTF-8 is the escape \\udcXX (XX its hex), as Python's os.fsdecode gives it.\n"
    "SIGINT (Ctrl-C), SIGTERM and SIGHUP stop it between blocks: the files being written\n"
    "are removed and the manifest says what finished. A progress line goes to standard\n"
    "error when it is a terminal.\n"
    "\n"
    "Exit status: 0 when every sound was done or skipped, 1 when one failed, 2 for a\n"
    "mistake in the command line.\n";

// What the workers share: the next sound to take, and the sound each is running.
struct Shared {
  std::atomic<std::size_t> next{0};
  std::atomic<long> current[1];  // one per worker, -1 when between sounds

  static std::size_t bytes(std::size_t workers) { return sizeof(Shared) + sizeof(std::atomic<long>) * workers; }
  static Shared* make(std::size_t workers) {
    static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<long>::is_always_lock_free);
    void* memory = ::mmap(nullptr, bytes(workers), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error(std::string("cannot start the workers: ") + std::strerror(errno));
    Shared* shared = new (memory) Shared;
    for (std::size_t w = 0; w < workers; ++w) new (&shared->current[w]) std::atomic<long>(-1);
    return shared;
  }
};

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // what came through the pipe, up to a record's end
  bool open = false;
};

// A record as one line through a pipe: its index, then its fields, tab-separated, with
// tabs, line ends and backslashes escaped.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

std::string encode(std::size_t k, const batch::Record& r) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%zu\t%.17g\t%.17g\t%.17g\t%.17g", k, r.duration, r.fs, r.level, r.seconds);
  return std::string(numbers) + "\t" + escape(r.status) + "\t" + escape(r.calibration) + "\t" + escape(r.error) + "\n";
}

batch::Record decode(const std::string& line, const std::vector<batch::Record>& records, std::size_t& k) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  k = fields.size() == 8 ? std::strtoull(fields[0].c_str(), nullptr, 10) : records.size();
  if (k >= records.size()) return {};
  batch::Record r = records[k];
  r.duration = std::strtod(fields[1].c_str(), nullptr);
  r.fs = std::strtod(fields[2].c_str(), nullptr);
  r.level = std::strtod(fields[3].c_str(), nullptr);
  r.seconds = std::strtod(fields[4].c_str(), nullptr);
  r.status = unescape(fields[5]);
  r.calibration = unescape(fields[6]);
  r.error = unescape(fields[7]);
  return r;
}

void writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A worker: sounds until there are none left or a signal came, then it ends (without
// running the parent's destructors).
[[noreturn]] void work(const std::vector<batch::Item>& items, const job::Options& options, Shared& shared,
                       std::size_t w, int fd) {
  while (!files::SignalHold::pending()) {
    const std::size_t k = shared.next++;
    if (k >= items.size()) break;
    shared.current[w] = static_cast<long>(k);
    batch::Record record;
    try {
      record = batch::run(items[k], options, [] { files::SignalHold::check(); });
    } catch (const files::Interrupted&) {
      record = batch::Record{items[k].input, items[k].output, "interrupted", "", -1, -1, "", 0, 0};
    } catch (const std::exception& e) {
      record = batch::Record{items[k].input, items[k].output, "failed", e.what(), -1, -1, "", 0, 0};
    }
    writeAll(fd, encode(k, record));
    shared.current[w] = -1;
  }
  ::close(fd);
  std::fflush(nullptr);
  ::_exit(0);
}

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
  if (parser.given("-j")) threads = static_cast<unsigned>(wholeNumber("batch", "-j", jobs, 1, 1024));

  const auto start = std::chrono::steady_clock::now();
  const std::vector<batch::Item> items = batch::expand(inputs, dir);
  if (items.empty()) throw std::runtime_error("batch: no sounds in " + inputs.front() + (inputs.size() > 1 ? " and the rest" : ""));
  double declared = 0;
  for (const auto& item : items) declared += item.declared;
  std::vector<batch::Record> records(items.size());
  for (std::size_t k = 0; k < items.size(); ++k)
    records[k] = batch::Record{items[k].input, items[k].output, "not started", "", -1, -1, "", 0, 0};

  // N worker processes, each taking the next sound as it finishes one: each has a library
  // state of its own (HDF5 serialises the calls of a process's threads), and a worker
  // that dies takes only its sound with it. Each reports its records through a pipe.
  files::SignalHold hold;
  const std::size_t workers = std::min<std::size_t>(threads, std::max<std::size_t>(items.size(), 1));
  threads = static_cast<unsigned>(workers);
  Shared* board = Shared::make(workers);
  std::vector<Worker> pool(workers);
  std::fflush(nullptr);
  for (std::size_t w = 0; w < workers; ++w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
    if (pid == 0) {
      ::close(fds[0]);
      for (std::size_t v = 0; v < w; ++v) ::close(pool[v].fd);
      work(items, options, *board, w, fds[1]);  // does not return
    }
    ::close(fds[1]);
    pool[w] = Worker{pid, fds[0], "", true};
  }

  std::size_t finished = 0;
  double soundDone = 0, soundRun = 0;  // seconds of sound finished, and of those run here
  const bool terminal = ::isatty(STDERR_FILENO);
  bool stopping = false;
  auto shown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (std::size_t open = workers; open > 0;) {
    if (files::SignalHold::pending() && !stopping) {
      // The workers stop between blocks; the signal may have come to this process only.
      stopping = true;
      for (const Worker& worker : pool) ::kill(worker.pid, SIGTERM);
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t w = 0; w < workers; ++w)
      if (pool[w].open) {
        fds.push_back(pollfd{pool[w].fd, POLLIN, 0});
        which.push_back(w);
      }
    if (::poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
    for (std::size_t f = 0; f < fds.size(); ++f) {
      if (!(fds[f].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Worker& worker = pool[which[f]];
      char buffer[4096];
      const ssize_t got = ::read(worker.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(worker.fd);
        worker.open = false;
        --open;
        continue;
      }
      worker.pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = worker.pending.find('\n')) != std::string::npos;) {
        std::size_t k = 0;
        batch::Record record = decode(worker.pending.substr(0, end), records, k);
        worker.pending.erase(0, end + 1);
        if (k >= records.size()) continue;
        if (record.status == "done" || record.status == "skipped") soundDone += std::max(0.0, record.duration);
        if (record.status == "done") soundRun += record.duration;
        records[k] = std::move(record);
        ++finished;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (terminal && now - shown > std::chrono::milliseconds(400)) {
      shown = now;
      const double elapsed = std::chrono::duration<double>(now - start).count();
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
  if (terminal) std::fputs("\r\033[K", stderr);
  // A worker that died took the sound it ran with it: that sound failed, and says why.
  for (std::size_t w = 0; w < workers; ++w) {
    int status = 0;
    while (::waitpid(pool[w].pid, &status, 0) < 0 && errno == EINTR) {
    }
    const long k = board->current[w].load();
    if (k >= 0 && static_cast<std::size_t>(k) < records.size() && records[static_cast<std::size_t>(k)].status == "not started") {
      batch::removeLeftovers(items[static_cast<std::size_t>(k)].output);
      records[static_cast<std::size_t>(k)].status = "failed";
      records[static_cast<std::size_t>(k)].error = WIFSIGNALED(status) ? "its worker was ended by signal " + std::to_string(WTERMSIG(status))
                                             : "its worker ended while it ran";
    }
  }
  ::munmap(board, Shared::bytes(workers));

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
    // Taken as seen (check() throws it), so that the signal ends corti once this is said.
    try {
      files::SignalHold::check();
    } catch (const files::Interrupted&) {
    }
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
