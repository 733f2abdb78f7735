// The command line of corti chain, parsed and checked without running anything: what the
// command runs, and what the options' fuzz target takes apart.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/job.h"

namespace corti::cli {

struct ChainOptions {
  std::string sound, dir = "corti-out";
  job::Options job;
  std::optional<std::pair<double, double>> range;
  std::string picture;  // as given; DIR/neurogram.png when empty
};

// The options of `args` (the words after "chain"); throws UsageError for one that cannot be
// used. Sets `help` and returns at once when -h or --help was given (the help is printed).
ChainOptions parseChain(const std::vector<std::string>& args, bool& help);

}  // namespace corti::cli
