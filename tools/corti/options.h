// What the corti subcommands share: one command-line parser, the plug-in folder, number
// parsing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corti::cli {

// corti's version, as the build gives it.
const char* version();

// A mistake in the command line: reported with a pointer to --help, exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line of one subcommand, parsed the same way for all of them: options before,
// between or after the other arguments, "--OPT VALUE" or "--OPT=VALUE" ("-o DIR" or
// "-oDIR"), "--" ending the options, -h and --help. The same mistake gets the same words
// in every subcommand, "COMMAND: --OPT needs a value", "COMMAND: unknown option '--OPT'",
// as a UsageError. A value option given twice keeps the last.
class Parser {
 public:
  // `help` is what -h and --help print on standard output.
  Parser(std::string command, std::string help);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // An option with a value ("-o", "--level", "-j,--jobs"), kept as given.
  void option(const std::string& names, std::string& value);
  // An option without one.
  void flag(const std::string& names, bool& value);
  // Arguments that read as numbers (-5, -Inf, -NaN) are arguments, never options.
  void numbersAreArguments();
  // Only options before the first argument are this parser's; the rest are arguments
  // whatever they look like (the command's own options, for the subcommand).
  void stopAtFirstArgument();

  // Parses `args`: the other arguments, in order, into `arguments`. False when help was
  // asked for, and printed.
  bool parse(const std::vector<std::string>& args, std::vector<std::string>& arguments);
  // Whether the option of that name was on the command line.
  bool given(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The value of `option` of `command` as a finite number, or a UsageError that says so.
double number(const std::string& command, const std::string& option, const std::string& text);
// The value of `option` as a number from `low` to `high`, checked before anything is
// computed from it: a UsageError "COMMAND: OPTION takes a number, got 'TEXT'" for what is
// not a finite number, "COMMAND: OPTION takes TAKES, got 'TEXT'" for one out of range.
double numberIn(const std::string& command, const std::string& option, const std::string& text, double low,
                double high, const std::string& takes);
// The value of `option` as a whole number from `low` to `high`, checked as a double before
// it becomes an int (NaN and 1e300 have none), or a UsageError "COMMAND: OPTION takes a
// whole number[ of UNIT] from LOW to HIGH, got 'TEXT'".
int wholeNumber(const std::string& command, const std::string& option, const std::string& text, int low,
                int high, const std::string& unit = "");
// Items of a comma-separated list, empty ones included.
std::vector<std::string> split(const std::string& list);

// The plug-in folder: `given` when not empty, else the one installed or built beside the
// executable (plugins/ next to bin/, or lib/corti/plugins/ under the installation).
std::filesystem::path pluginFolder(const std::string& given);

// A whole argument as a double (16000, -5, 1e-3, NaN, Inf, -Inf), or nothing.
std::optional<double> parseNumber(const std::string& text);

}  // namespace corti::cli
