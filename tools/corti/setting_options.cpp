#include "tools/corti/setting_options.h"

#include <algorithm>

namespace corti::cli {

SettingOptions::SettingOptions(std::string command, bool all, std::vector<std::string> without)
    : command_(std::move(command)),
      all_(all),
      without_(std::move(without)),
      texts_(job::settingTable().size()),
      flags_(new bool[job::settingTable().size()]()) {}

void SettingOptions::declare(Parser& parser) {
  const auto& table = job::settingTable();
  for (std::size_t k = 0; k < table.size(); ++k) {
    if (!takes(table[k])) continue;
    if (table[k].kind == job::Kind::flag)
      parser.flag(job::optionName(table[k].name), flags_[k]);
    else
      parser.option(job::optionName(table[k].name), texts_[k]);
  }
}

bool SettingOptions::takes(const job::Setting& s) const {
  if (std::find(without_.begin(), without_.end(), s.name) != without_.end()) return false;
  return s.scope == job::Scope::every || (s.scope == job::Scope::chain && all_);
}

job::Options SettingOptions::finish(const Parser& parser) const {
  const auto& table = job::settingTable();
  job::Given given;
  for (std::size_t k = 0; k < table.size(); ++k) {
    if (!takes(table[k]) || !parser.given(job::optionName(table[k].name))) continue;
    given.emplace_back(table[k].name, table[k].kind == job::Kind::flag ? job::Value::of(flags_[k])
                                                                       : job::Value::commandLine(texts_[k]));
  }
  try {
    return job::parse(given);
  } catch (const job::Refusal& refusal) {
    throw UsageError(command_ + ": " + refusal.what());
  }
}

bool SettingOptions::modelList(const Parser& parser) const {
  const auto& table = job::settingTable();
  for (std::size_t k = 0; k < table.size(); ++k)
    if (std::string(table[k].name) == "model") return parser.given("--model") && texts_[k] == "list";
  return false;
}

std::string optionHelp(const std::string& option, const std::string& value, const std::string& help) {
  // "  --OPTION VALUE  " and the help in lines of at most 86 characters under it.
  constexpr std::size_t kColumn = 18, kWidth = 86;
  std::string text;
  std::string line = "  " + option + (value.empty() ? "" : " " + value);
  line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ') : "  ";
  std::size_t start = 0;
  bool first = true;
  while (start < help.size()) {
    std::size_t end = help.find(' ', start);
    if (end == std::string::npos) end = help.size();
    const std::string word = help.substr(start, end - start);
    if (!first && line.size() + 1 + word.size() > kWidth) {
      text += line + '\n';
      line = std::string(kColumn, ' ');
      first = true;
    }
    line += (first ? "" : " ") + word;
    first = false;
    start = end + 1;
  }
  return text + line + '\n';
}

std::string SettingOptions::help() const {
  std::string text;
  for (const job::Setting& s : job::settingTable())
    if (takes(s)) text += optionHelp(job::optionName(s.name), s.value, s.help);
  return text;
}

}  // namespace corti::cli
