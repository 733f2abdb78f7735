// corti batch INPUTS... -o DIR: a corpus of sounds into one MAT-file each, several at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain/workers.h"
#include "io/ahead.h"
#include "io/outputs.h"
#include "job/batch.h"
#include "simd/highway.h"
#include "tools/corti/commands.h"
#include "tools/corti/options.h"
#include "tools/corti/setting_options.h"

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
    "  -j N            sounds at once, each in a worker process (default: one for each\n"
    "                  core the process may run on); a worker that dies fails only the\n"
    "                  sound it was running\n"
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
    "firing rate times 1 ms, from 0 to 1 (--model meddis1986 --loops 5,50,129,253,500\n"
    "--softclip ends there); --model dau1996, the default, ends at adaptstage in model\n"
    "units (MU). --model list lists them.\n"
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
    "A worker that dies (killed, out of memory) fails the sound it ran, and another takes\n"
    "its place; after 3 x N in a row end with no sound finished, no more are started and\n"
    "the sounds left are not run. Should corti batch itself be killed, its workers stop\n"
    "as on SIGTERM: what they were writing is removed.\n"
    "\n"
    "Exit status: 0 when every sound was done or skipped, 1 when one failed or was not\n"
    "run, 2 for a mistake in the command line; stopped by a signal, it ends by that signal.\n";

// A worker and its channel, a socket pair: the parent sends the index of the sound to run,
// one line each; the worker answers with the index alone when it takes it, then with the
// record when it is done. Nothing more to run: the parent shuts its sending half.
struct Worker {
  pid_t pid = -1;
  int fd = -1;          // -1: none in this slot
  std::string pending;  // what came through the channel, up to a line's end
  long given = -1;      // the sound sent to it and not yet taken
  long running = -1;    // the sound it took, whose record has not come
  bool told = false;    // told there is nothing more for it
};

// A record as one line through the channel: its index, then its fields, tab-separated,
// with tabs, line ends and backslashes escaped.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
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
  std::snprintf(numbers, sizeof numbers, "%zu\t%.17g\t%.17g\t%.17g\t%.17g", k, r.duration, r.fs, r.level,
                r.seconds);
  return std::string(numbers) + "\t" + escape(r.status) + "\t" + escape(r.calibration) + "\t" +
         escape(r.error) + "\n";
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

// Sends all of `text`; false when the other end is gone (no SIGPIPE).
bool sendAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A worker: the sounds the parent sends, until it sends no more, a signal came or the parent
// is gone, then it ends (without running the parent's destructors).
[[noreturn]] void work(const std::vector<batch::Item>& items, const job::Options& options, int fd,
                       pid_t parent) {
  // The parent's end ends the worker too, as a signal that stops it between blocks (its
  // temporary removed, nothing put into place); SIGKILL when that signal is ignored.
  struct sigaction term {};
  ::sigaction(SIGTERM, nullptr, &term);
  ::prctl(PR_SET_PDEATHSIG, term.sa_handler == SIG_IGN ? SIGKILL : SIGTERM);
  if (::getppid() != parent) ::_exit(0);  // the parent ended before that was set
  batch::keepFreedMemory();
  std::string pending;
  while (!files::SignalHold::pending()) {
    const std::size_t end = pending.find('\n');
    if (end == std::string::npos) {
      char buffer[64];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // nothing more to run
      pending.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    const std::size_t k = std::strtoull(pending.substr(0, end).c_str(), nullptr, 10);
    pending.erase(0, end + 1);
    if (k >= items.size() || !sendAll(fd, std::to_string(k) + "\n")) break;
    batch::Record record;
    try {
      record = batch::run(items[k], options, [] { files::SignalHold::check(); });
    } catch (const files::Interrupted&) {
      record = batch::Record{items[k].input, items[k].output, "interrupted", "", -1, -1, "", 0, 0};
    } catch (const std::bad_alloc&) {
      record = batch::Record{items[k].input, items[k].output, "failed", job::kOutOfMemory, -1, -1, "", 0, 0};
    } catch (const std::exception& e) {
      record = batch::Record{items[k].input, items[k].output, "failed", e.what(), -1, -1, "", 0, 0};
    }
    if (!sendAll(fd, encode(k, record))) break;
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
  SettingOptions shared("batch", false);
  static const std::string text = [&] {
    std::string t = kHelp;
    return t.replace(t.find("%s"), 2, shared.help());
  }();
  Parser parser("batch", text);
  parser.option("-o", dir);
  parser.option("-j,--jobs", jobs);
  parser.option("--plugins", plugins);
  shared.declare(parser);
  std::vector<std::string> inputs;
  if (!parser.parse(args, inputs)) return 0;
  if (shared.modelList(parser)) {
    std::fputs(job::presetList().c_str(), stdout);
    return 0;
  }
  const job::Options options = shared.finish(parser);
  if (dir.empty())
    throw UsageError(parser.given("-o") ? "batch: -o needs a folder" : "batch: -o DIR is needed");
  if (inputs.empty()) throw UsageError("batch: which sounds? give sounds, folders or lists of sounds");
  // One worker for each core the process may run on (fewer than the machine's under taskset).
  unsigned threads = static_cast<unsigned>(std::max(1, chain::cores()));
  if (parser.given("-j")) threads = static_cast<unsigned>(wholeNumber("batch", "-j", jobs, 1, 1024));

  const auto start = std::chrono::steady_clock::now();
  const auto begun = std::filesystem::file_time_type::clock::now();  // outputs older are from before
  // Highway's library loaded while the sounds are listed, and loaded before the first worker
  // is forked: every worker has it.
  const std::vector<batch::Item> items = [&] {
    const io::Ahead ahead{simd::loadHighway};
    return batch::expand(inputs, dir);
  }();
  if (items.empty())
    throw std::runtime_error("batch: no sounds in " + inputs.front() +
                             (inputs.size() > 1 ? " and the rest" : ""));
  double declared = 0;
  for (const auto& item : items) declared += item.declared;
  std::vector<batch::Record> records(items.size());
  for (std::size_t k = 0; k < items.size(); ++k)
    records[k] = batch::Record{items[k].input, items[k].output, "not started", "", -1, -1, "", 0, 0};

  // N worker processes, each given the next sound as it finishes one: each has a library
  // state of its own (HDF5 serialises the calls of a process's threads), and a worker
  // that dies takes only its sound with it, and another takes its place.
  files::SignalHold hold;
  const std::size_t workers = std::min<std::size_t>(threads, std::max<std::size_t>(items.size(), 1));
  threads = static_cast<unsigned>(workers);
  std::deque<std::size_t> todo;
  for (std::size_t k = 0; k < items.size(); ++k) todo.push_back(k);
  std::vector<Worker> pool(workers);
  const pid_t self = ::getpid();
  // Workers in a row that ended before they were done, with no sound finished between
  // them: past the bound no more are started (they would only die too).
  const std::size_t bound = 3 * workers;
  std::size_t endedInARow = 0;
  std::string givenUp;  // why no more workers are started, "" while they are

  // The next sound for a worker, or word that there is none.
  auto give = [&](Worker& worker) {
    if (worker.told) return;
    if (todo.empty() || files::SignalHold::pending()) {
      ::shutdown(worker.fd, SHUT_WR);
      worker.told = true;
      return;
    }
    const std::size_t k = todo.front();
    todo.pop_front();
    worker.given = static_cast<long>(k);
    // One that is gone is seen as its channel ends, and its sound goes back then.
    sendAll(worker.fd, std::to_string(k) + "\n");
  };
  // A worker into slot w, with its first sound; false, and why, when none can be started.
  auto startWorker = [&](std::size_t w, std::string& why) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      why = std::string("cannot start a worker: ") + std::strerror(errno);
      return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      why = std::string("cannot start a worker: ") + std::strerror(errno);
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (pid == 0) {
      ::close(fds[0]);
      for (const Worker& other : pool)
        if (other.fd >= 0) ::close(other.fd);
      work(items, options, fds[1], self);  // does not return
    }
    ::close(fds[1]);
    pool[w] = Worker{pid, fds[0], "", -1, -1, false};
    give(pool[w]);
    return true;
  };
  std::size_t open = 0;
  for (std::size_t w = 0; w < workers; ++w) {
    std::string why;
    if (startWorker(w, why)) {
      ++open;
    } else if (open == 0) {
      throw std::runtime_error(why);
    } else {
      givenUp = why;  // the rest go on with fewer
    }
  }

  std::size_t finished = 0;
  double soundDone = 0, soundRun = 0;  // seconds of sound finished, and of those run here
  const bool terminal = ::isatty(STDERR_FILENO);
  bool stopping = false;
  auto shown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // A worker that ended: the sound it ran failed, and says why; the one it was given goes
  // back; and another takes its place while sounds are left.
  auto ended = [&](std::size_t w) {
    Worker& worker = pool[w];
    ::close(worker.fd);
    worker.fd = -1;
    --open;
    int status = 0;
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string how = WIFSIGNALED(status)   ? "by signal " + std::to_string(WTERMSIG(status))
                            : WEXITSTATUS(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                                  : "";
    const std::string why = WIFSIGNALED(status) ? "its worker was ended " + how
                            : how.empty()       ? "its worker ended while it ran"
                                                : "its worker ended " + how;
    if (worker.running >= 0) {
      const std::size_t k = static_cast<std::size_t>(worker.running);
      batch::removeLeftovers(items[k].output);
      if (batch::complete(items[k], options, records[k])) {
        // It died after its output went into place, before it could say so: the sound is
        // there, done by it (or before this run began, when the file is older).
        std::error_code ec;
        const bool older = std::filesystem::last_write_time(items[k].output, ec) < begun;
        records[k].status = !ec && older ? "skipped" : "done";
        records[k].error = "";
        if (records[k].status == "done") soundRun += std::max(0.0, records[k].duration);
        soundDone += std::max(0.0, records[k].duration);
      } else {
        records[k].status = "failed";
        records[k].error = why;
      }
      ++finished;
    }
    if (worker.given >= 0) todo.push_front(static_cast<std::size_t>(worker.given));
    if (worker.told && worker.running < 0) return;  // it was done
    if (++endedInARow >= bound && givenUp.empty())
      givenUp = "no more workers were started after " + std::to_string(endedInARow) +
                " in a row ended with no sound finished" + (how.empty() ? "" : ", the last " + how);
    std::string cannot;
    if (!givenUp.empty() || todo.empty() || files::SignalHold::pending()) return;
    if (startWorker(w, cannot)) {
      ++open;
    } else {
      givenUp = cannot;
    }
  };
  while (open > 0) {
    if (files::SignalHold::pending() && !stopping) {
      // The workers stop between blocks; the signal may have come to this process only.
      stopping = true;
      for (Worker& worker : pool)
        if (worker.fd >= 0) {
          ::kill(worker.pid, SIGTERM);
          give(worker);  // nothing more
        }
    }
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t w = 0; w < workers; ++w)
      if (pool[w].fd >= 0) {
        fds.push_back(pollfd{pool[w].fd, POLLIN, 0});
        which.push_back(w);
      }
    const int ready = ::poll(fds.data(), fds.size(), 500);
    if (ready < 0 && errno != EINTR) throw std::runtime_error(std::strerror(errno));
    bool news = ready == 0;  // a sound finished, a worker ended, or a while passed
    for (std::size_t f = 0; f < fds.size(); ++f) {
      if (!(fds[f].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const std::size_t w = which[f];
      Worker& worker = pool[w];
      char buffer[4096];
      const ssize_t got = ::read(worker.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        news = true;
        ended(w);
        continue;
      }
      worker.pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = worker.pending.find('\n')) != std::string::npos;) {
        const std::string line = worker.pending.substr(0, end);
        worker.pending.erase(0, end + 1);
        if (line.find('\t') == std::string::npos) {  // it took the sound it was given
          worker.running = worker.given;
          worker.given = -1;
          continue;
        }
        std::size_t k = 0;
        batch::Record record = decode(line, records, k);
        if (k >= records.size()) continue;
        if (record.status == "done" || record.status == "skipped")
          soundDone += std::max(0.0, record.duration);
        if (record.status == "done") soundRun += record.duration;
        if (record.status != "interrupted") endedInARow = 0;
        records[k] = std::move(record);
        worker.running = -1;
        ++finished;
        news = true;
        give(worker);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (terminal && news && now - shown > std::chrono::milliseconds(400)) {
      shown = now;
      const double elapsed = std::chrono::duration<double>(now - start).count();
      const double rate = soundRun / elapsed;
      std::string line = "\rcorti batch: " + std::to_string(finished) + " of " +
                         std::to_string(items.size()) + " sounds, " + format("%.1f", soundDone) +
                         " s of sound";
      if (rate > 0) {
        line += ", " + format("%.3g", rate) + " s of sound per second";
        if (declared > soundDone)
          line += ", about " + format("%.0f", (declared - soundDone) / rate) + " s left";
      }
      std::fputs((line + "\033[K").c_str(), stderr);
    }
  }
  if (terminal) std::fputs("\r\033[K", stderr);

  const int signal = files::SignalHold::pending();
  std::size_t notRun = 0;
  for (auto& r : records)
    if (r.status == "not started" && !signal && !givenUp.empty()) {
      r.error = givenUp;
      ++notRun;
    }
  std::map<std::string, std::size_t> count;
  for (const auto& r : records) {
    ++count[r.status];
    if (r.status == "failed") std::fprintf(stderr, "corti batch: %s: %s\n", r.input.c_str(), r.error.c_str());
  }
  if (notRun)
    std::fprintf(stderr, "corti batch: %s; %zu sound%s not run\n", givenUp.c_str(), notRun,
                 notRun == 1 ? "" : "s");
  // Every sound's failure is said first, then whether the manifest could be written.
  std::string unwritten;
  try {
    batch::writeManifest(dir, records);
  } catch (const std::exception& e) {
    unwritten = e.what();
    std::fflush(stdout);
    std::fprintf(stderr, "corti batch: %s\n", unwritten.c_str());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (signal) {
    std::fflush(stdout);
    // Taken as seen (check() throws it), so that the signal ends corti once this is said.
    try {
      files::SignalHold::check();
    } catch (const files::Interrupted&) {
    }
    throw files::Interrupted(
        signal, "batch stopped by a signal after " + std::to_string(count["done"] + count["skipped"]) +
                    " of " + std::to_string(items.size()) +
                    " sounds; their outputs are complete, the others' removed" +
                    (unwritten.empty() ? ", and " + batch::manifestFile(dir) + " says which" : ""));
  }
  // Each status that occurs, in the manifest's words.
  std::string counts = std::to_string(count["done"]) + " done, " + std::to_string(count["skipped"]) +
                       " skipped (done before), " + std::to_string(count["failed"]) + " failed";
  for (const char* status : {"interrupted", "not started"})
    if (count[status]) counts += ", " + std::to_string(count[status]) + " " + status;
  const std::string wrote =
      unwritten.empty() ? "Wrote " + batch::manifestFile(dir) + "." : "The manifest was not written.";
  std::printf(
      "corti batch: %zu sound%s: %s; %s s of sound in %s s (%s s of sound per second, %u at once). %s\n",
      items.size(), items.size() == 1 ? "" : "s", counts.c_str(), format("%.1f", soundRun).c_str(),
      format("%.2f", seconds).c_str(), format("%.3g", soundRun / seconds).c_str(), threads, wrote.c_str());
  return count["done"] + count["skipped"] == items.size() && unwritten.empty() ? 0 : 1;
}

}  // namespace corti::cli
