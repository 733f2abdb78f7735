// The command line of corti chain through its option parsing alone (the parser, the
// settings' checks and the chain's own), and the same words as NAME, VALUE pairs through the
// settings' parser as Python, Octave and the batch call it. Every command line must be taken
// or refused with a UsageError (a Refusal for the pairs); whatever is taken must hold values the run can
// use (counts in their ranges, finite levels and durations, frames of at least one
// sample, whatever number of ms it is), all without undefined behaviour
// (UndefinedBehaviorSanitizer). Nothing runs and nothing is written.
//
// An input is the command line's words, one a line ('\n' between them): fuzz/corpus/options
// holds some, and fuzz/options.dict the options and values that matter.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "job/job.h"
#include "job/settings.h"
#include "tools/corti/chain.h"
#include "tools/corti/options.h"

namespace {

std::vector<std::string> words(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out(1);
  for (std::size_t k = 0; k < size; ++k) {
    if (data[k] == '\n')
      out.emplace_back();
    else
      out.back() += static_cast<char>(data[k]);
  }
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

void require(bool holds) {
  if (!holds) std::abort();
}

// A duration in samples, at rates from the lowest to the highest a sound's header can give:
// at least one, and few enough that frames' multiples of it stay within a std::size_t.
void samples(double ms) {
  for (double fs : {1.0, 8000.0, 48000.0, 2147483647.0}) {
    const std::size_t n = corti::job::samplesIn(ms, fs);
    require(n >= 1 && n <= (std::size_t{1} << 53));
  }
}

// What a command line that was taken must hold.
void check(const corti::job::Options& o) {
  const corti::chain::Settings& s = o.settings;
  require(s.nChannels >= 1 && s.nChannels <= 4096);
  require(o.block >= 1 && o.block <= (1 << 20));
  require(s.threads >= 0 && s.threads <= 1024);
  require(std::isfinite(o.calibration.db) && o.calibration.db >= -100 && o.calibration.db <= 200);
  require(std::isfinite(s.fLow) && std::isfinite(s.fHigh));
  require(s.loops.size() <= 32);
  for (double tau : s.loops) require(tau > 0 && tau <= 86400);
  require(o.frameMs == 0 || (o.frameMs > 0 && o.frameMs <= 86400000));
  require(o.hopMs == 0 || (o.frameMs > 0 && o.hopMs > 0 && o.hopMs <= 86400000));
  if (o.frameMs > 0) {
    samples(o.frameMs);
    samples(o.hopMs > 0 ? o.hopMs : o.frameMs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = words(data, size);
  // Every number among them as a duration too, whatever the options' bounds.
  for (const std::string& word : args)
    if (const auto v = corti::cli::parseNumber(word)) samples(*v);
  try {
    bool help = false;
    const corti::cli::ChainOptions o = corti::cli::parseChain(args, help);
    if (!help) check(o.job);
  } catch (const corti::cli::UsageError&) {
  }
  try {
    corti::job::Given given;
    for (std::size_t k = 0; k + 1 < args.size(); k += 2)
      given.emplace_back(args[k], corti::job::Value::commandLine(args[k + 1]));
    check(corti::job::parse(given));
  } catch (const corti::job::Refusal&) {
  }
  return 0;
}
