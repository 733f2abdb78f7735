// The model chain run through the stand-in host as a script would: each stage a plug-in
// call, the output of one the input of the next, joined by the chain library's conventions.
// The engine (chain/engine.h) makes the same bits without the host; this form is what it
// is checked against, and what the chain benchmark compares it with.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain.h"
#include "host/host.h"

namespace corti::chain {

// The filterbank: b, a and fc as gammatonedesign returns them.
struct Filterbank {
  host::Array b, a, fc;
  std::vector<double> centres() const;
};

class Runner {
 public:
  // Runs the plug-ins of `folder`.
  explicit Runner(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Filterbank design(double fs, const Settings& settings) const;

  // Called with each stage's name before it runs, with its position and the count.
  using Progress = std::function<void(const char* stage, int position, int count)>;
  // Called with every output as soon as it is made, under its variable name: the stage's
  // name, and "chirpcascade_level" for the chirp's level track. What a plug-in prints goes
  // to `console`.
  using Sink = std::function<void(const std::string& variable, const mxArray* output)>;

  // Runs the chain on `sound` (already calibrated) and returns the last stage's output.
  host::Array run(const std::vector<double>& sound, double fs, const Settings& settings,
                  const Filterbank& bank, const Sink& sink, const Progress& progress,
                  const std::function<void(const std::string&)>& console) const;

 private:
  host::CallResult call(const char* plugin, int nlhs, const std::vector<const mxArray*>& inputs,
                        const std::function<void(const std::string&)>& console) const;
  std::filesystem::path folder_;
};

}  // namespace corti::chain
