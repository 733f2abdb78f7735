// The corti subcommands. Each takes the arguments after its name and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace corti::cli {

int call(const std::vector<std::string>& args);
int demo(const std::vector<std::string>& args);
int chain(const std::vector<std::string>& args);
int batch(const std::vector<std::string>& args);
int validate(const std::vector<std::string>& args);
int stimulus(const std::vector<std::string>& args);
int analyze(const std::vector<std::string>& args);

}  // namespace corti::cli
