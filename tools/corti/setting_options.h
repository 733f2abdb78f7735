// The settings' table (job/settings.h) as options of a command: one option a setting,
// --NAME with the name's underscores as dashes, its text handed to the settings' parser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "job/settings.h"
#include "tools/corti/options.h"

namespace corti::cli {

// One option's help as the commands' help shows it: "  --OPTION VALUE  " and the help in
// lines of at most 86 characters under it.
std::string optionHelp(const std::string& option, const std::string& value, const std::string& help);

class SettingOptions {
 public:
  // `all`: every setting (corti chain), else those of a batch (not a run's threads);
  // `without` names settings the command does not take.
  SettingOptions(std::string command, bool all, std::vector<std::string> without = {});
  void declare(Parser& parser);
  // The settings given, parsed; a refusal as a UsageError "COMMAND: MESSAGE".
  job::Options finish(const Parser& parser) const;
  // Whether the command asks for the list of presets (--model list), which it prints in
  // place of running.
  bool modelList(const Parser& parser) const;
  // The options' help, for a command's --help.
  std::string help() const;

 private:
  bool takes(const job::Setting& s) const;
  std::string command_;
  bool all_;
  std::vector<std::string> without_;
  std::vector<std::string> texts_;
  std::unique_ptr<bool[]> flags_;
};

}  // namespace corti::cli
