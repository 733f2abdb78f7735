// corti: runs the toolbox's plug-ins through the stand-in host, as a script would.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/host.h"
#include "tools/corti/commands.h"
#include "tools/corti/options.h"
#include "tools/corti/outputs.h"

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
    "  list                list the plug-ins found and their version text\n"
    "  demo [-o DIR]       run the hair-cell model on a built-in tone burst and write\n"
    "                      DIR/demo.mat (default DIR: corti-out)\n"
    "\n"
    "options of every command:\n"
    "  --plugins DIR       the plug-in folder (default: the one beside this program)\n"
    "  -h, --help          this text\n";

int list(const std::vector<std::string>& args) {
  std::string folder;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--plugins" && k + 1 < args.size())
      folder = args[++k];
    else if (args[k] == "-h" || args[k] == "--help") {
      std::fputs("usage: corti list [--plugins DIR]\n", stdout);
      return 0;
    } else
      throw corti::cli::UsageError("list: unexpected argument '" + args[k] + "'");
  }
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
  const std::vector<std::string> all(argv + 1, argv + argc);
  if (all.empty() || all[0] == "-h" || all[0] == "--help") {
    std::fputs(kHelp, all.empty() ? stderr : stdout);
    return all.empty() ? 2 : 0;
  }
  const std::string command = all[0];
  const std::vector<std::string> args(all.begin() + 1, all.end());
  try {
    if (command == "call") return corti::cli::call(args);
    if (command == "list") return list(args);
    if (command == "demo") return corti::cli::demo(args);
    if (command == "chain") return corti::cli::chain(args);
    throw corti::cli::UsageError("unknown command '" + command + "'");
  } catch (const corti::files::Interrupted& e) {
    // Everything the run wrote is gone; the signal then ends corti as it would have.
    std::fprintf(stderr, "corti: %s\n", e.what());
    std::signal(e.signal(), SIG_DFL);
    std::raise(e.signal());
    return 128 + e.signal();
  } catch (const corti::cli::UsageError& e) {
    std::fprintf(stderr, "corti: %s (see corti --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corti: %s\n", e.what());
    return 1;
  }
}
