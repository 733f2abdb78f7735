#include "chain/engine.h"

#include "chain/workers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "compression/softclip.h"
#include "filterbanks/chirpcascade.h"
#include "filterbanks/gammatonedesign.h"
#include "filterbanks/phasorfilter.h"
#include "neural/adaptstage.h"
#include "neural/deadtime.h"
#include "transduction/haircell.h"
#include "transduction/meddis.h"

namespace corti::chain {
namespace {

// Every element of v times `factor`, in place.
void scale(double* v, std::size_t n, double factor) {
  for (std::size_t k = 0; k < n; ++k) v[k] = factor * v[k];
}

}  // namespace

std::vector<Output> outputs(const Settings& settings) {
  std::vector<Output> out{Output::x};
  for (Stage stage : stages(settings)) {
    if (stage == Stage::chirpcascade) out.push_back(Output::chirpcascade_level);
    out.push_back(outputOf(stage));
  }
  return out;
}

struct Engine::Impl {
  double fs;
  Settings settings;
  double gain;
  std::vector<Output> saved;
  bool save[8] = {};
  int blockSize;
  std::vector<Stage> order;
  Design bank;
  std::int64_t position = 0;
  int nChannels;

  // The state of every stage, channel by channel.
  phasorfilter::Params filter;
  std::vector<double> lineRe, lineIm;
  std::vector<chirpcascade::Params> chirp;
  std::vector<double> chirpStorage;
  std::vector<chirpcascade::State> chirpState;
  meddis::Params cell;
  std::vector<double> cleft, pool, store;
  std::vector<adaptstage::Params> loop;
  std::vector<std::vector<double>> divisor;
  deadtime::Params dead;
  std::vector<double> recentSum, window;
  deadtime::State deadState{};

  // Blocks of channels, one per share of the workers: share k runs channels
  // from[k] .. from[k + 1] - 1 of every stage.
  std::unique_ptr<Workers> workers;
  std::vector<int> from;

  // One block's buffers: the scaled sound, two signal matrices the stages pass between
  // them, and the chirp's level track.
  std::vector<double> x, a, b, level;

  Impl(double rate, const Settings& s, double g, std::vector<Output> out, int size)
      : fs(rate), settings(s), gain(g), saved(std::move(out)), blockSize(size) {
    const std::string why = problem(fs, settings);
    if (!why.empty()) throw std::invalid_argument(why);
    if (blockSize < 1) throw std::invalid_argument("the block size must be at least 1 sample");
    const std::vector<Output> made = outputs(settings);
    for (Output o : saved) {
      if (std::find(made.begin(), made.end(), o) == made.end())
        throw std::invalid_argument(std::string("the settings make no ") + name(o) + " output");
      save[static_cast<int>(o)] = true;
    }
    order = chain::stages(settings);
    bank = chain::design(fs, settings);
    nChannels = bank.nChannels;
    const std::size_t channels = static_cast<std::size_t>(nChannels);

    filter = phasorfilter::params(bank.bRe.data(), bank.bIm.data(), 1, bank.aRe.data(), bank.aIm.data(),
                                  gammatonedesign::nA, nChannels);
    const std::size_t line = channels * static_cast<std::size_t>(filter.L - 1);
    lineRe.resize(line);
    lineIm.resize(line);
    if (settings.chirp) {
      chirpStorage.resize(channels * chirpcascade::kStateDoubles);
      for (int ch = 0; ch < nChannels; ++ch) {
        chirp.push_back(chirpcascade::params(bank.fc[ch], fs));
        chirpState.push_back(chirpcascade::view(chirpStorage.data() + ch * chirpcascade::kStateDoubles));
      }
    }
    cell = haircell::params(fs);
    cleft.resize(channels);
    pool.resize(channels);
    store.resize(channels);
    for (double tau : settings.loops) {
      loop.push_back(adaptstage::params(loopCoefficient(tau, fs)));
      divisor.emplace_back(channels);
    }
    dead = deadtime::params(fs);
    recentSum.resize(channels);
    window.resize(deadtime::windowSize(dead, nChannels));
    deadState = {recentSum.data(), window.empty() ? nullptr : window.data(), nChannels, 0};

    const std::size_t samples = static_cast<std::size_t>(blockSize);
    x.resize(samples);
    a.resize(samples * channels);
    b.resize(samples * channels);
    if (settings.chirp) level.resize(samples * channels);

    // Shares on whole bundles of eight channels when each has eight or more: the kernels
    // run eight channels side by side.
    const int shares = threadsFor(settings.threads, nChannels);
    workers = std::make_unique<Workers>(shares);
    const bool bundles = nChannels / shares >= 8;
    for (int k = 0; k <= shares; ++k) {
      const int cut = static_cast<int>(static_cast<long long>(nChannels) * k / shares);
      from.push_back(k == shares ? nChannels : bundles ? std::min(nChannels, (cut + 4) / 8 * 8) : cut);
    }
    reset();
  }

  meddis::State cells() { return {cleft.data(), pool.data(), store.data(), nChannels}; }

  void reset() {
    position = 0;
    phasorfilter::reset(filter, {lineRe.data(), lineIm.data()});
    for (chirpcascade::State& s : chirpState) chirpcascade::reset(s);
    meddis::reset(cell, cells());
    for (std::size_t k = 0; k < loop.size(); ++k) adaptstage::reset(loop[k], {divisor[k].data(), nChannels});
    deadtime::reset(dead, deadState);
  }

  void emit(Output o, const double* data, int m, int channels, const Sink& sink) const {
    if (save[static_cast<int>(o)] && sink) sink({o, data, m, channels, position});
  }

  // One stage over channels first .. first + count - 1 of a block of m samples: in and out
  // the block's matrices, the channel's columns at the same places in both.
  void stage(Stage stage, Stage previous, int first, int count, double* in, double* out, int m) {
    const std::size_t column = static_cast<std::size_t>(m);
    const std::size_t at = static_cast<std::size_t>(first) * column;
    const std::size_t size = static_cast<std::size_t>(count) * column;
    switch (stage) {
      case Stage::phasorfilter:
        phasorfilter::process(filter, {lineRe.data(), lineIm.data()}, x.data(), out + at, m, first, count);
        break;
      case Stage::chirpcascade:
        for (int ch = first; ch < first + count; ++ch) {
          const std::size_t c = static_cast<std::size_t>(ch) * column;
          (settings.fastMaths ? chirpcascade::processFast : chirpcascade::process)(chirp[ch], chirpState[ch], in + c,
                                                                                   out + c, level.data() + c, m);
        }
        break;
      case Stage::haircell:
        meddis::process(cell, {cleft.data() + first, pool.data() + first, store.data() + first, count}, in + at,
                        out + at, m);
        break;
      case Stage::adaptstage: {
        // Activity relative to rest: a resting channel holds every loop at its start.
        scale(in + at, size, activityGain());
        std::vector<adaptstage::State> s;
        for (std::vector<double>& d : divisor) s.push_back({d.data() + first, count});
        adaptstage::processSeries(loop.data(), s.data(), static_cast<int>(loop.size()), in + at, out + at, m);
        break;
      }
      case Stage::deadtime: {
        scale(in + at, size, firingGain(previous, fs));
        const std::size_t span = window.empty() ? 0 : window.size() / static_cast<std::size_t>(nChannels);
        deadtime::State s{recentSum.data() + first, window.empty() ? nullptr : window.data() + span * first, count,
                          deadState.seen};
        deadtime::process(dead, s, in + at, out + at, m);
        break;
      }
      case Stage::softclip:
        scale(in + at, size, softclipGain(previous, fs));
        (settings.fastMaths ? softclip::transFast : softclip::trans)(in + at, m, count, out + at);
        break;
    }
  }

  // One block of m samples, m <= blockSize: each stage over every block of channels at
  // once, its output handed out when all are done.
  void block(const double* sound, int m, const Sink& sink) {
    for (int i = 0; i < m; ++i) x[i] = sound[i] * gain;
    emit(Output::x, x.data(), m, 1, sink);
    double* in = a.data();
    double* out = b.data();
    Stage previous = Stage::phasorfilter;
    for (Stage now : order) {
      workers->run([&](int k) {
        if (from[k + 1] > from[k]) stage(now, previous, from[k], from[k + 1] - from[k], in, out, m);
      });
      if (now == Stage::deadtime) deadState.seen += m;
      if (now == Stage::chirpcascade) emit(Output::chirpcascade_level, level.data(), m, nChannels, sink);
      emit(outputOf(now), out, m, nChannels, sink);
      std::swap(in, out);
      previous = now;
    }
    position += m;
  }
};

Engine::Engine(double fs, const Settings& settings, double gain, std::vector<Output> save, int blockSize)
    : impl_(std::make_unique<Impl>(fs, settings, gain, std::move(save), blockSize)) {}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

double Engine::fs() const { return impl_->fs; }
const Settings& Engine::settings() const { return impl_->settings; }
const Design& Engine::design() const { return impl_->bank; }
const std::vector<Stage>& Engine::stages() const { return impl_->order; }
const std::vector<Output>& Engine::saved() const { return impl_->saved; }
int Engine::blockSize() const { return impl_->blockSize; }
std::int64_t Engine::position() const { return impl_->position; }

void Engine::process(const double* sound, std::size_t n, const Sink& sink) {
  const std::size_t block = static_cast<std::size_t>(impl_->blockSize);
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = std::min(block, n - done);
    impl_->block(sound + done, static_cast<int>(m), sink);
    done += m;
  }
}

void Engine::reset() { impl_->reset(); }

Result run(const std::vector<double>& sound, double fs, const Settings& settings, double gain,
           const std::vector<Output>& save, int blockSize) {
  Engine engine(fs, settings, gain, save, blockSize);
  Result r;
  r.design = engine.design();
  r.nSamples = sound.size();
  for (Output o : save) {
    const std::size_t columns = o == Output::x ? 1 : static_cast<std::size_t>(r.design.nChannels);
    r.outputs[o].resize(r.nSamples * columns);
  }
  engine.process(sound.data(), sound.size(), [&](const Block& block) {
    double* to = r.outputs[block.output].data();
    const std::size_t m = static_cast<std::size_t>(block.nSamples);
    for (int ch = 0; ch < block.nChannels; ++ch)
      std::memcpy(to + static_cast<std::size_t>(ch) * r.nSamples + static_cast<std::size_t>(block.first),
                  block.data + static_cast<std::size_t>(ch) * m, m * sizeof(double));
  });
  return r;
}

}  // namespace corti::chain
