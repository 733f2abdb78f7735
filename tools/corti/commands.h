// The corti subcommands. Each takes the arguments after its name and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace corti::cli {

int call(const std::vector<std::string>& args);
int demo(const std::vector<std::string>& args);
int chain(const std::vector<std::string>& args);
int batch(const std::vector<std::string>& args);

// What corti says when memory runs out as a sound runs through the chain into its outputs
// (most of it is the buffers of the outputs being written), with the options that shrink
// them; a constant, as there may be no memory left to make a string.
inline constexpr const char* kOutOfMemory =
    "out of memory while running the chain and writing its outputs: fewer outputs (--save), "
    "frames in place of every sample (--frames) or single precision (--float32) need less";

}  // namespace corti::cli
