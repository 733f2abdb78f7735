#include "tools/corti/options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "job/settings.h"

namespace corti::cli {

const char* version() { return CORTI_VERSION; }

struct Parser::Impl {
  std::string command, help;
  CLI::App app;
  bool numbers = false, prefix = false;
};

Parser::Parser(std::string command, std::string help) : impl_(std::make_unique<Impl>()) {
  impl_->command = std::move(command);
  impl_->help = std::move(help);
  impl_->app.set_help_flag("-h,--help");
  // Whatever is not an option comes back in order, to be told from a mistaken option here.
  impl_->app.allow_extras();
}

Parser::~Parser() = default;

void Parser::option(const std::string& names, std::string& value) {
  impl_->app.add_option(names, value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void Parser::flag(const std::string& names, bool& value) { impl_->app.add_flag(names, value); }

void Parser::numbersAreArguments() { impl_->numbers = true; }

void Parser::stopAtFirstArgument() {
  impl_->prefix = true;
  impl_->app.prefix_command();
}

bool Parser::parse(const std::vector<std::string>& args, std::vector<std::string>& arguments) {
  const std::string command = impl_->command.empty() ? "" : impl_->command + ": ";
  // "--" ends the options here, before the library sees it (it keeps or drops it by
  // where it stands).
  auto end = std::find(args.begin(), args.end(), std::string("--"));
  if (impl_->prefix)
    end = std::find_if(args.begin(), end, [](const std::string& a) { return a.size() < 2 || a[0] != '-'; });
  std::vector<std::string> reversed(std::make_reverse_iterator(end), args.rend());
  try {
    impl_->app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fputs(impl_->help.c_str(), stdout);
    return false;
  } catch (const CLI::ArgumentMismatch& e) {
    // "--level: 1 required TEXT missing": an option given without its value.
    const std::string what = e.what();
    const auto colon = what.find(':');
    throw UsageError(command +
                     (colon == std::string::npos ? what : what.substr(0, colon) + " needs a value"));
  } catch (const CLI::ParseError& e) {
    throw UsageError(command + e.what());
  }
  arguments.clear();
  for (const std::string& a : impl_->app.remaining()) {
    const bool optionLike = a.size() > 1 && a[0] == '-' && !(impl_->numbers && parseNumber(a));
    if (optionLike) {
      const auto equals = a.find('=');
      throw UsageError(command + "unknown option '" + a.substr(0, a[1] == '-' ? equals : std::string::npos) +
                       "'");
    }
    arguments.push_back(a);
  }
  if (end != args.end()) {
    const bool dashes = *end == "--" && !impl_->prefix;
    arguments.insert(arguments.end(), end + (dashes ? 1 : 0), args.end());
  }
  return true;
}

bool Parser::given(const std::string& name) const { return impl_->app.count(name) > 0; }

// The settings' own reading and words, with the command before them.
template <typename F>
auto refusedAsUsage(const std::string& command, F f) {
  try {
    return f();
  } catch (const job::Refusal& refusal) {
    throw UsageError(command + ": " + refusal.what());
  }
}

double number(const std::string& command, const std::string& option, const std::string& text) {
  return refusedAsUsage(command, [&] { return job::number(option, job::Value::commandLine(text)); });
}

double numberIn(const std::string& command, const std::string& option, const std::string& text, double low,
                double high, const std::string& takes) {
  return refusedAsUsage(
      command, [&] { return job::numberIn(option, job::Value::commandLine(text), low, high, takes); });
}

int wholeNumber(const std::string& command, const std::string& option, const std::string& text, int low,
                int high, const std::string& unit) {
  return refusedAsUsage(
      command, [&] { return job::wholeNumber(option, job::Value::commandLine(text), low, high, unit); });
}

std::vector<std::string> split(const std::string& list) { return job::split(list); }

std::filesystem::path pluginFolder(const std::string& given) {
  std::error_code ec;
  if (!given.empty()) {
    if (!std::filesystem::is_directory(given, ec))
      throw std::runtime_error("no plug-in folder " + given + ": " +
                               (ec                                   ? ec.message()
                                : std::filesystem::exists(given, ec) ? "not a folder"
                                                                     : "it does not exist"));
    return given;
  }
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot locate the corti executable; pass --plugins DIR");
  const auto prefix = exe.parent_path().parent_path();
  for (const auto& candidate : {prefix / "plugins", prefix / "lib" / "corti" / "plugins"})
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  throw std::runtime_error("no plug-in folder found beside " + exe.string() + "; pass --plugins DIR");
}

std::optional<double> parseNumber(const std::string& text) {
  double value;
  if (!job::readNumber(text, value)) return std::nullopt;
  return value;
}

}  // namespace corti::cli
