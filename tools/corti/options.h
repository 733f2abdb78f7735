// What the corti subcommands share: the plug-in folder, number parsing, output display.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/host.h"

namespace corti::cli {

// A mistake in the command line: reported with a pointer to --help, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The plug-in folder: `given` when not empty, else the one installed or built beside the
// executable (plugins/ next to bin/, or lib/corti/plugins/ under the installation).
std::filesystem::path pluginFolder(const std::string& given);

// A whole argument as a double (16000, -5, 1e-3, NaN, Inf, -Inf), or nothing.
std::optional<double> parseNumber(const std::string& text);

// A matrix as text: its size and class on one line, then one line per row.
std::string display(const std::string& name, const mxArray* m);

}  // namespace corti::cli
