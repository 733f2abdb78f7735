// corti: runs the toolbox's plug-ins through the stand-in host, as a script would.
#include <climits>
#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "host/host.h"
#include "io/outputs.h"
#include "job/job.h"
#include "tools/corti/commands.h"
#include "tools/corti/options.h"

namespace {

const char* const kHelp =
    "usage: corti COMMAND [ARGS]\n"
    "\n"
    "Runs the auditory-periphery model plug-ins through corti's stand-in host.\n"
    "\n"
    "commands:\n"
    "  call PLUGIN IN...   call one plug-in with one input per IN (corti call --help)\n"
    "  chain [SOUND]       run a sound (or a built-in one) through the whole model chain\n"
    "                      and write DIR/chain.mat and DIR/neurogram.png (corti chain --help)\n"
    "  batch INPUTS... -o DIR  run a corpus of sounds (files, folders, lists) through the\n"
    "                      chain into one MAT-file each, several at once (corti batch --help)\n"
    "  validate [-o DIR]   hold the presets to their papers' numbers: a table, and with -o\n"
    "                      DIR/report.md and its figures (corti validate --help)\n"
    "  stimulus KIND -o FILE  write a calibrated stimulus (tone, noise, click, sam, harmonic)\n"
    "                      in pascals to a WAV file of doubles (corti stimulus --help)\n"
    "  analyze KIND        the chain's response to tones: rate-level, tuning, excitation,\n"
    "                      psth or period, a table and a figure (corti analyze --help)\n"
    "  list                list the plug-ins found and their version text\n"
    "  demo [-o DIR]       run the hair-cell model on a built-in tone burst and write\n"
    "                      DIR/demo.mat (default DIR: corti-out)\n"
    "\n"
    "options of every command:\n"
    "  --plugins DIR       the plug-in folder (default: the one beside this program)\n"
    "  -h, --help          the command's help (corti COMMAND --help), or this text\n"
    "\n"
    "  --version           corti's version\n"
    "\n"
    "Every command reads its options the same way: --OPT VALUE or --OPT=VALUE, options\n"
    "before or after the other arguments, -- ending them. Results go to standard output,\n"
    "errors to standard error. Exit status 2 is a mistake in the command line (an unknown\n"
    "option, a missing value), 1 a run that failed, 0 success.\n";

int list(const std::vector<std::string>& args) {
  std::string folder;
  corti::cli::Parser parser(
      "list", "usage: corti list [--plugins DIR]\nLists the plug-ins found and their version text.\n");
  parser.option("--plugins", folder);
  std::vector<std::string> arguments;
  if (!parser.parse(args, arguments)) return 0;
  if (!arguments.empty())
    throw corti::cli::UsageError("list: unexpected argument '" + arguments.front() + "'");
  const auto dir = corti::cli::pluginFolder(folder);
  // A plug-in that cannot be loaded or says no version is reported, and the rest listed.
  int status = 0;
  for (const auto& name : corti::host::listPlugins(dir)) {
    try {
      const auto plugin = corti::host::Plugin::open(dir, name);
      std::printf("%-16s %s\n", name.c_str(), plugin.version().c_str());
    } catch (const corti::host::LoadError& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "corti: %s\n", e.what());
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A command is one short process: the memory it frees stays with it until it ends, to be
  // taken again without faulting its pages in anew. Blocks up to 32 MiB (glibc's most)
  // come from the heap rather than mappings of their own, and the heap is not trimmed:
  // freeing the engine's buffers otherwise unmaps each, and each unmapping interrupts
  // every core its threads ran on (some 5 ms on 3 threads, more on more).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
  const std::vector<std::string> all(argv + 1, argv + argc);
  if (all.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  std::string command;
  try {
    bool showVersion = false;
    corti::cli::Parser parser("", kHelp);
    parser.flag("--version", showVersion);
    parser.stopAtFirstArgument();
    std::vector<std::string> rest;
    if (!parser.parse(all, rest)) return 0;
    if (showVersion) {
      std::printf("corti %s\n", corti::cli::version());
      return 0;
    }
    if (rest.empty()) throw corti::cli::UsageError("which command?");
    command = rest[0];
    const std::vector<std::string> args(rest.begin() + 1, rest.end());
    if (command == "call") return corti::cli::call(args);
    if (command == "list") return list(args);
    if (command == "demo") return corti::cli::demo(args);
    if (command == "chain") return corti::cli::chain(args);
    if (command == "batch") return corti::cli::batch(args);
    if (command == "validate") return corti::cli::validate(args);
    if (command == "stimulus") return corti::cli::stimulus(args);
    if (command == "analyze") return corti::cli::analyze(args);
    const std::string unknown = command;
    command.clear();
    throw corti::cli::UsageError("unknown command '" + unknown + "'");
  } catch (const corti::files::Interrupted& e) {
    // Everything the run wrote is gone; the signal then ends corti as it would have.
    std::fprintf(stderr, "corti: %s\n", e.what());
    std::signal(e.signal(), SIG_DFL);
    std::raise(e.signal());
    return 128 + e.signal();
  } catch (const corti::cli::UsageError& e) {
    std::fprintf(stderr, "corti: %s (see corti %s--help)\n", e.what(),
                 command.empty() ? "" : (command + " ").c_str());
    return 2;
  } catch (const std::bad_alloc&) {
    // What ran out is gone with the unwinding; the message takes no memory to say.
    if (command == "chain")
      std::fprintf(stderr, "corti chain: %s\n", corti::job::kOutOfMemory);
    else
      std::fprintf(stderr, "corti%s%s: out of memory\n", command.empty() ? "" : " ", command.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corti: %s\n", e.what());
    return 1;
  }
}
