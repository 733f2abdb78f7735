// corti call PLUGIN IN...: one plug-in call through the stand-in host.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "io/matfile.h"
#include "io/outputs.h"
#include "tools/corti/commands.h"
#include "tools/corti/host_matrix.h"
#include "tools/corti/options.h"

namespace corti::cli {
namespace {

std::string number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}
// A matrix as text: its size and class on one line, then one line per row.
std::string display(const std::string& name, const mxArray* m) {
  const std::size_t rows = mxGetM(m), cols = mxGetN(m);
  const bool complex = mxIsComplex(m);
  std::string text = name + " = " + std::to_string(rows) + "-by-" + std::to_string(cols) +
                     (complex ? " complex\n" : " real\n");
  const double* re = mxGetPr(m);
  const double* im = mxGetPi(m);
  for (std::size_t i = 0; i < rows && cols > 0; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      const std::size_t k = i + rows * j;
      text += "  " + number(re[k]);
      if (complex) text += (std::signbit(im[k]) ? " - " : " + ") + number(std::fabs(im[k])) + "i";
    }
    text += '\n';
  }
  return text;
}

const char* const kHelp =
    "usage: corti call [OPTIONS] PLUGIN IN... [OPTIONS]\n"
    "\n"
    "Calls PLUGIN through the stand-in host with one input per IN, in order, as the\n"
    "script call PLUGIN(IN, ...) would. An IN is\n"
    "  a number            16000, -5, 1e-3, NaN, Inf, -Inf (a 1-by-1 real matrix)\n"
    "  FILE.mat:VAR        variable VAR of a MAT-file (a double matrix, real or complex,\n"
    "                      of any shape, empty ones included)\n"
    "PLUGIN is a plain name (letters, digits, underscores); the plug-in is the file\n"
    "PLUGIN.so in the plug-in folder.\n"
    "\n"
    "options:\n"
    "  -o FILE.mat         write the outputs to FILE.mat as out1, out2, ... (complex where\n"
    "                      an output is complex); without -o they are shown on stdout\n"
    "  --nargout N         pass N as the number of outputs asked for and keep only the\n"
    "                      first N outputs (at least one, as y = f(...) does); without it\n"
    "                      one output is asked for and every output created is kept\n"
    "  --plugins DIR       the plug-in folder\n"
    "  --                  every later argument is an IN\n"
    "\n"
    "What the plug-in prints goes to stdout unchanged (a line end is added if it did not\n"
    "end with one). Exit status: 0 when the plug-in returned normally (a printed guard\n"
    "message included), 1 when the call was refused or an input could not be read, 2 for\n"
    "a mistake in the command line. Nothing is written when the call fails.\n"
    "\n"
    "FILE.mat is of version 5, or 7.3 when an output is too large for version 5 (over\n"
    "2 GiB); it is read back before it replaces FILE.mat, whole. A link is followed, and\n"
    "its target replaced; a folder, a device or a FIFO is refused.\n";

host::Array readInput(const std::string& in) {
  if (auto value = parseNumber(in)) return host::makeReal(1, 1, {*value});
  const auto colon = in.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == in.size())
    throw UsageError("'" + in + "' is neither a number nor FILE.mat:VAR");
  return hostMatrix(matfile::read(in.substr(0, colon), in.substr(colon + 1)));
}

void printConsole(const std::string& text) {
  if (text.empty()) return;
  std::fputs(text.c_str(), stdout);
  if (text.back() != '\n') std::fputc('\n', stdout);
}

}  // namespace

int call(const std::vector<std::string>& args) {
  std::string output, folder, nargoutText;
  Parser parser("call", kHelp);
  parser.option("-o", output);
  parser.option("--nargout", nargoutText);
  parser.option("--plugins", folder);
  parser.numbersAreArguments();
  std::vector<std::string> arguments;
  if (!parser.parse(args, arguments)) return 0;
  if (parser.given("-o") && output.empty()) throw UsageError("call: -o needs a file name");
  int nargout = -1;
  if (parser.given("--nargout")) nargout = wholeNumber("call", "--nargout", nargoutText, 0, 1000);
  std::optional<std::string> plugin;
  if (!arguments.empty()) plugin = arguments.front();
  const std::vector<std::string> ins(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  if (!plugin) throw UsageError("call: which plug-in?");
  // Refuse a name with a path separator or a dot before any file is opened.
  if (!host::isPluginName(*plugin))
    throw UsageError("call: '" + *plugin + "' is not a plug-in name (letters, digits, underscores)");
  // A folder, a device or a FIFO is refused before the call, not after it.
  if (!output.empty()) files::destinationOf(output);

  const auto loaded = host::Plugin::open(pluginFolder(folder), *plugin);
  std::vector<host::Array> inputs;
  for (const auto& in : ins) inputs.push_back(readInput(in));
  std::vector<const mxArray*> prhs;
  for (const auto& m : inputs) prhs.push_back(m.get());

  host::CallResult result;
  try {
    result = loaded.call(nargout < 0 ? 1 : nargout, prhs);
  } catch (const host::CallError& e) {
    printConsole(e.console());
    std::fflush(stdout);
    std::fprintf(stderr, "corti: %s refused the call: %s%s%s\n", plugin->c_str(), e.what(),
                 e.id().empty() ? "" : " [", e.id().empty() ? "" : (e.id() + "]").c_str());
    return 1;
  }
  printConsole(result.console);

  auto& outputs = result.outputs;
  if (nargout >= 0 && outputs.size() > static_cast<std::size_t>(std::max(nargout, 1)))
    outputs.resize(static_cast<std::size_t>(std::max(nargout, 1)));
  std::vector<std::pair<std::string, const mxArray*>> named;
  for (std::size_t k = 0; k < outputs.size(); ++k)
    if (outputs[k]) named.emplace_back("out" + std::to_string(k + 1), outputs[k].get());

  if (!output.empty()) {
    matfile::Named views;
    for (const auto& [name, m] : named) views.emplace_back(name, matrixView(m));
    matfile::write(output, views);
  } else {
    for (const auto& [name, m] : named) std::fputs(display(name, m).c_str(), stdout);
  }
  return 0;
}

}  // namespace corti::cli
