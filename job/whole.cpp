#include "job/whole.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chain/frames.h"
#include "chain/resample.h"

namespace corti::job {

WholeSound::WholeSound(const double* samples, std::size_t n, double fs, const Options& options)
    : samples_(samples), n_(n), options_(options) {
  if (options.compress)
    throw Refusal("corti:compress",
                  "compress deflates the outputs of a file: a sound run in memory keeps them as "
                  "they are");
  rates_ = job::rates(options, fs, "");
  options_.settings = settingsAt(options, rates_, "");
  if (!rates_.warning.empty()) warnings_.push_back(rates_.warning);
  if (!options.threadsGiven) options_.settings.threads = 0;
  const NonFiniteSamples bad = nonFiniteSamples(samples, n);
  const std::string zeroed = checkSamples("", fs, n, bad.count, bad.first, options_);
  checkModelSamples("", rates_, n, options_);
  if (!zeroed.empty()) warnings_.push_back(zeroed);
  if (bad.count) {
    zeroed_.assign(samples, samples + n);
    zeroNonFinite(zeroed_.data(), n);
    samples_ = zeroed_.data();
  }
  chain::Meter meter;
  meter.add(samples_, n);
  level_ = calibrate(options_.calibration, meter.rms(), "");
  nModel_ = rates_.samples(n);
  rows_ = rowsOf(options_, rates_.model, nModel_);
  saved_ = savedOutputs(options_);
  trains_ = std::make_unique<SpikeTrains>(options_, rates_.model, options_.settings.nChannels);
  engine_ = std::make_unique<chain::Engine>(rates_.model, options_.settings, level_.gain,
                                            trains_->with(saved_), options_.block);
}

WholeSound::~WholeSound() = default;

const chain::Design& WholeSound::design() const { return engine_->design(); }

std::vector<chain::Stage> WholeSound::stages() const { return engine_->stages(); }

std::size_t WholeSound::columns(chain::Output output) const {
  return output == chain::Output::x ? 1 : static_cast<std::size_t>(engine_->design().nChannels);
}

void WholeSound::run(const std::map<chain::Output, double*>& into,
                     const std::function<void(std::size_t done, std::size_t total)>& between) {
  struct Target {
    double* data;
    std::size_t cols, done = 0;
    std::unique_ptr<chain::FrameReducer> reducer;
  };
  std::map<chain::Output, Target> targets;
  for (chain::Output output : saved_) {
    Target& t = targets[output];
    t.data = into.at(output);
    t.cols = columns(output);
    if (options_.frameMs > 0)
      t.reducer =
          std::make_unique<chain::FrameReducer>(nModel_, t.cols, rows_.length, rows_.hop, waveform(output));
  }
  // The frames of an output but x summed on the engine's threads, each share's channels
  // as they are made; handed on, in order, as the blocks complete.
  const chain::Sink channels = [&](const chain::Block& b) {
    const auto target = targets.find(b.output);
    if (target == targets.end() || !target->second.reducer) return;
    target->second.reducer->addChannels(
        b.data, static_cast<std::size_t>(b.first), static_cast<std::size_t>(b.nSamples),
        static_cast<std::size_t>(b.channel), static_cast<std::size_t>(b.nChannels));
  };
  const chain::Sink sink = [&](const chain::Block& b) {
    trains_->add(b);
    const auto target = targets.find(b.output);
    if (target == targets.end()) return;
    Target& t = target->second;
    const auto put = [&](const double* block, std::size_t count) {
      for (std::size_t ch = 0; ch < t.cols; ++ch)
        std::memcpy(t.data + ch * rows_.count + t.done, block + ch * count, count * sizeof(double));
      t.done += count;
    };
    const std::size_t n = static_cast<std::size_t>(b.nSamples);
    if (!t.reducer)
      put(b.data, n);
    else if (b.output == chain::Output::x)
      t.reducer->add(b.data, n, put);
    else
      t.reducer->advance(n, put);
  };
  resample::State resampler({rates_.sound, rates_.model, n_});
  const resample::Emit toEngine = [&](const double* v, std::size_t m) {
    engine_->process(v, m, sink, channels);
  };
  if (!between) {
    resampler.process(samples_, n_, toEngine);
  } else {
    // Pieces of about a second of sound at 64 kHz: often enough to show, few enough to cost
    // nothing.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    std::size_t done = 0;
    do {
      between(done, n_);
      const std::size_t m = std::min(kPiece, n_ - done);
      resampler.process(samples_ + done, m, toEngine);
      done += m;
    } while (done < n_);
    between(n_, n_);
  }
  const std::string kept = checkStages(*engine_, "", options_);
  if (!kept.empty()) warnings_.push_back(kept);
}

}  // namespace corti::job
