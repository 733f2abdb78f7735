#include "chain/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "chain/ear.h"
#include "chain/envelope.h"
#include "chain/gammachirp.h"
#include "chain/workers.h"
#include "compression/softclip.h"
#include "filterbanks/chirpcascade.h"
#include "filterbanks/gammatonedesign.h"
#include "filterbanks/phasorfilter.h"
#include "neural/adaptstage.h"
#include "neural/deadtime.h"
#include "simd/lanes.h"
#include "transduction/haircell.h"
#include "transduction/haircellparam.h"
#include "transduction/meddis.h"

namespace corti::chain {
namespace {

using Clock = std::chrono::steady_clock;

// The largest buffers of a block (in doubles: 64 MiB) that the engine doubles on several
// threads, and the most blocks in flight at once. With two, a thread that is done with a
// block waits for the slowest share of the block before; with four the shares drift apart
// by up to three blocks and wait less (the engine alone on 64 channels of 44.1 kHz in
// blocks of 4000: 131 to 148 times real time on 4 threads against 95 to 145 with two, and
// the same or better on 7 and 8; the block size itself, 1000 to 4000, changed nothing
// beyond the noise on 7 threads, and 500 ran slower there). Measured again with shares of
// at most sixteen channels and the threads' own buffers (the chain of meddis1986 with
// softclip, 10 s of speech-like sound, pairs of runs back to back): two, four or eight
// blocks ahead within 3 % of one another on 3 and 4 threads, and blocks of 1000, 2000 and
// 4000 within the noise on 1 to 4 (BM_engine_picture), so kAhead and kDefaultBlock stay.
constexpr std::size_t kAheadDoubles = std::size_t{8} << 20;
constexpr std::size_t kAhead = 4;
// The channels a scaled stage runs at once: a bundle of the kernels on AVX2.
constexpr int kGroup = 8;
// The stages and the outputs there are.
constexpr int kStages = static_cast<int>(Stage::softclip) + 1;
constexpr int kOutputs = static_cast<int>(Output::softclip) + 1;

}  // namespace

namespace {

// The channels of a share, in groups of the kernels (a vector's lanes on the target they run
// on: 8 on AVX-512, 4 on AVX2): up to a bundle (two groups on both) while the shares of a
// bundle are at least as many as the threads. A thread then runs whichever share is next, so the
// threads share the bundles' time evenly however many there are: 64 channels on 3 threads
// in 4 shares of 16 ran 1.37 times as fast as in 3 shares of 21 or 22 (each two bundles'
// time), and on 1, 2 and 4 threads 1.00 to 1.04 times as fast as in one share a thread
// (the chain of meddis1986 with softclip, 10 s of speech-like sound at 44.1 kHz, pairs of
// runs back to back, the median of 8 pairs on an AMD EPYC, AVX-512). With more threads,
// shares of one group: on AVX-512 one thread runs the chain on 8 channels in 0.53 times the
// time of 16, on 9 or 10 in 0.78 (10 s at 44.1 kHz: 17.7, 26.2 and 33.5 ms), so 64 channels
// on 5 to 7 threads ran 1.45 times as fast in 8 shares of 8 as in one share a thread of 9 to
// 13 (the engine alone, 300 against 207 times real time, pairs of runs in turn). Never more
// shares than groups, nor threads than shares: a share of part of a group costs a thread
// what the group does, and 64 channels on 11 threads ran as fast in 8 shares on 8 threads
// as in 11 shares of 5 or 6 (within 5 %, pairs of runs in turn), on 1.25 times less of the
// cores' time (the stages' seconds summed over the threads).
// The first channel of each share of nChannels channels on `threads` threads in groups of
// `lanes` channels, and nChannels last, near-equal (their counts differ by at most one): of
// up to a bundle (the most groups the kernels take at once) while those shares are at least
// as many as the threads; else of one group or less, as many as the groups. So no share holds two groups
// where another holds one. With one share a thread, rounded to bundles of eight, 64 channels gave 7 threads 8
// 8 8 16 8 8 8; in one share a thread of 9 or 10 they took as long as on 4 threads. Jobs of 2 or 4 channels
// handed to whichever thread is free ran slower on every count (each job's call costs a group's time whatever
// its channels).
std::vector<int> shareCuts(int nChannels, int threads, int lanes) {
  const int group = std::max(lanes, 1), bundle = lanes::MaxGroups(static_cast<std::size_t>(group)) * group;
  const int bundles = (nChannels + bundle - 1) / bundle, groups = (nChannels + group - 1) / group;
  const int shares = threads <= bundles ? bundles : groups;
  std::vector<int> from;
  for (int k = 0; k <= shares; ++k)
    from.push_back(static_cast<int>(static_cast<long long>(nChannels) * k / shares));
  return from;
}

}  // namespace

std::vector<Output> outputs(const Settings& settings) {
  std::vector<Output> out{Output::x};
  for (Stage stage : stages(settings)) {
    if (stage == Stage::chirpcascade) out.push_back(Output::chirpcascade_level);
    if (stage == Stage::gammachirp) out.push_back(Output::gammachirp_level);
    out.push_back(outputOf(stage));
  }
  return out;
}

struct Engine::Impl {
  double fs;
  Settings settings;
  double gain;
  std::vector<Output> saved;
  bool save[kOutputs] = {};
  int blockSize;
  std::vector<Stage> order;
  // The factor each stage order[j] takes its input scaled by (see stage), or none where it
  // reads it as the stage before made it. The copy that scales it looks at it too.
  std::vector<std::optional<double>> inputScale;
  Design bank;
  std::int64_t position = 0;
  int nChannels;

  // The outer and middle ear, when it runs: its FIR and the sound it has seen last.
  bool eared = false;
  ear::Coefficients outerMiddle;
  std::vector<double> earPast;

  // The state of every stage, channel by channel.
  phasorfilter::Coefficients filter;
  std::vector<double> lineRe, lineIm;
  std::vector<chirpcascade::Coefficients> chirp;
  std::vector<double> chirpStorage;
  std::vector<chirpcascade::State> chirpState;
  std::vector<gammachirp::Coefficients> gammachirps;
  std::vector<gammachirp::State> gammachirpState;
  permeability::Coefficients ihcPermeability{};
  double ihcRest = 0;  // the permeability at rest
  lowpass::Coefficients ihcSmooth{};
  std::vector<std::vector<double>> ihcState;  // each low-pass of the cascade, channel by channel
  meddis::Coefficients cell;
  std::vector<double> cleft, pool, store;
  lowpass::Coefficients smooth{};
  std::vector<double> smoothed;
  std::vector<adaptstage::Coefficients> loop;
  std::vector<overshoot::Coefficients> limited;  // the loops with the limiter, when it runs
  std::vector<std::vector<double>> divisor;
  deadtime::Coefficients dead;
  std::vector<double> recentSum, window;
  deadtime::State deadState{};

  // Blocks of channels, one share each: share k runs channels first .. first + count - 1
  // through every stage, block after block, on whichever thread is free, with its
  // channels' adaptation loops and the seconds it has spent in each stage. Each on cache
  // lines of its own.
  struct alignas(64) Share {
    int first = 0, count = 0;
    std::vector<adaptstage::State> loops;   // the loops' divisors of a group of its channels
    std::vector<overshoot::State> limited;  // the same, for the loops with the limiter
    double seconds[kStages] = {};
    std::int64_t next = 0;  // the next block of the call it runs
    bool busy = false;      // on a thread now
    // The first NaN or infinite value of its channels since reset, and the outputs that
    // have held one: an output once it has is not looked at again.
    bool bad = false;
    NonFinite earliest;
    bool held[kOutputs] = {};
    bool inputBad = false;  // the input of the stage just run held a NaN or infinite value
  };
  std::unique_ptr<Workers> workers;
  std::vector<Share> shares;
  // What a thread runs a share's block in, beside the slot: a group of its channels
  // scaled for a stage that takes its input scaled, and the outputs no one is handed, two
  // in turn, the columns of a share at a time. They stay in the core's cache from one
  // stage to the next, and no output that is not handed out is written to memory.
  struct alignas(64) Room {
    std::unique_ptr<double[]> group;
    std::unique_ptr<double[]> spare[2];
  };
  std::vector<Room> rooms;   // one a thread
  std::vector<int> spareOf;  // the spare stage order[j] writes, or -1 for the slot's matrix
  bool xHeld = false;        // the scaled sound has held a NaN or infinite value since reset

  // The buffers of one block: the scaled sound, a matrix for each output handed out, and
  // the chirp's level track. Left unwritten until a block is run: each thread first
  // touches the columns of its share.
  struct Slot {
    std::vector<double> x;
    std::vector<double> eardrum;  // x through the outer and middle ear, when they run
    double* level = nullptr;
    std::vector<std::unique_ptr<double[]>> matrices;
    std::vector<double*> outOf;  // the output of stage order[j] at outOf[j] when handed out, or null
  };
  // Blocks in turn in the slots: on several threads a share runs the next block while
  // the block before is handed out, or while the other shares finish it.
  std::vector<Slot> slots;

  // One call of process: its blocks, and how far they are.
  struct Pass {
    const double* sound = nullptr;
    std::size_t n = 0;
    std::int64_t blocks = 0;
    std::int64_t start = 0;          // the position at the call
    std::int64_t emitted = 0;        // blocks handed out
    bool stop = false;               // a sink or a stage has thrown: every thread leaves
    const Sink* channels = nullptr;  // takes each share's columns of the outputs, or none
  };
  Pass pass;
  std::mutex mutex;
  std::condition_variable changed;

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
    for (std::size_t j = 0; j < order.size(); ++j)
      inputScale.push_back(scaleOf(order[j], j == 0 ? Stage::phasorfilter : order[j - 1]));
    bank = chain::design(fs, settings);
    nChannels = bank.nChannels;
    const std::size_t channels = static_cast<std::size_t>(nChannels);

    eared = settings.ear != Ear::none;
    if (eared) {
      outerMiddle = ear::coefficients(fs);
      earPast.resize(outerMiddle.taps.size() - 1);
    }
    filter = phasorfilter::coefficients(bank.bRe.data(), bank.bIm.data(), 1, bank.aRe.data(), bank.aIm.data(),
                                        gammatonedesign::nA, nChannels);
    const std::size_t line = channels * static_cast<std::size_t>(filter.L - 1);
    lineRe.resize(line);
    lineIm.resize(line);
    const bool cascade = std::find(order.begin(), order.end(), Stage::chirpcascade) != order.end();
    const bool chirped = cascade || std::find(order.begin(), order.end(), Stage::gammachirp) != order.end();
    if (chirped && !cascade) {
      gammachirpState.resize(channels);
      for (int ch = 0; ch < nChannels; ++ch) gammachirps.push_back(gammachirp::coefficients(bank.fc[ch], fs));
    }
    if (cascade) {
      chirpStorage.resize(channels * chirpcascade::kStateDoubles);
      for (int ch = 0; ch < nChannels; ++ch) {
        chirp.push_back(chirpcascade::coefficients(bank.fc[ch], fs));
        chirpState.push_back(chirpcascade::view(chirpStorage.data() + ch * chirpcascade::kStateDoubles));
      }
    }
    const Fibre* fibre = settings.fibre.empty() ? nullptr : fibreNamed(settings.fibre);
    if (fibre)
      cell = haircellparam::coefficients(
          fs, {fibre->A, fibre->B, fibre->g, fibre->y, fibre->l, fibre->r, fibre->x});
    else
      cell = haircell::coefficients(fs);
    if (settings.ihcOrder > 0) {
      const meddis::Physiology& fixed = haircellparam::defaults;
      ihcPermeability = fibre ? permeability::Coefficients{fibre->A, fibre->B, fibre->g}
                              : permeability::Coefficients{fixed.A, fixed.B, fixed.g};
      const double silence = 0;
      permeability::process(ihcPermeability, 1, &silence, &ihcRest, 1);
      ihcSmooth = lowpass::coefficients(settings.ihcCorner, fs);
      ihcState.assign(static_cast<std::size_t>(settings.ihcOrder), std::vector<double>(channels));
    }
    if (settings.lowpass != 0) smooth = lowpass::coefficients(settings.lowpass, fs);
    smoothed.resize(channels);
    cleft.resize(channels);
    pool.resize(channels);
    store.resize(channels);
    for (double tau : settings.loops) {
      loop.push_back(adaptstage::coefficients(loopCoefficient(tau, fs)));
      divisor.emplace_back(channels);
      if (settings.limit != 0)
        limited.push_back(overshoot::coefficients(loopCoefficient(tau, fs), settings.limit,
                                                  restingInput(settings.lowerLimit, limited.size())));
    }
    dead = deadtime::coefficients(fs);
    recentSum.resize(channels);
    window.resize(deadtime::windowSize(dead, nChannels));
    deadState = {recentSum.data(), window.empty() ? nullptr : window.data(), nChannels, 0};

    const int asked = threadsFor(settings.threads, nChannels);
    const std::vector<int> from = shareCuts(nChannels, asked, vectorLanes());
    const int count = std::min(asked, static_cast<int>(from.size()) - 1);
    const std::size_t samples = static_cast<std::size_t>(blockSize);
    const int nShares = static_cast<int>(from.size()) - 1;
    shares.resize(static_cast<std::size_t>(nShares));
    for (int k = 0; k < nShares; ++k) {
      Share& share = shares[static_cast<std::size_t>(k)];
      share.first = from[k];
      share.count = from[k + 1] - from[k];
      share.loops.resize(loop.size());
      share.limited.resize(limited.size());
    }

    // A stage whose output is not handed out writes the spare its input is not in.
    bool spared[2] = {false, false};
    for (std::size_t j = 0; j < order.size(); ++j) {
      if (save[static_cast<int>(outputOf(order[j]))]) {
        spareOf.push_back(-1);
        continue;
      }
      spareOf.push_back(j > 0 && spareOf[j - 1] == 0 ? 1 : 0);
      spared[spareOf[j]] = true;
    }
    int widest = 0;
    for (const Share& share : shares) widest = std::max(widest, share.count);
    rooms.resize(static_cast<std::size_t>(count));
    for (Room& room : rooms) {
      room.group.reset(new double[samples * static_cast<std::size_t>(std::min(widest, kGroup))]);
      for (int k = 0; k < 2; ++k)
        if (spared[k]) room.spare[k].reset(new double[samples * static_cast<std::size_t>(widest)]);
    }
    const std::size_t matrix = samples * channels;
    auto makeSlot = [&] {
      Slot& slot = slots.emplace_back();
      slot.x.resize(samples);
      if (eared) slot.eardrum.resize(samples);
      auto fresh = [&] {
        slot.matrices.emplace_back(new double[matrix]);
        return slot.matrices.back().get();
      };
      if (chirped) slot.level = fresh();
      for (std::size_t j = 0; j < order.size(); ++j) slot.outOf.push_back(spareOf[j] < 0 ? fresh() : nullptr);
    };
    // Further blocks' buffers for the threads to run ahead in, up to kAhead blocks while
    // they take at most twice kAheadDoubles, unless one is large: then a block is long
    // enough a job that waiting for its sink costs little.
    slots.reserve(kAhead);
    makeSlot();
    const std::size_t perSlot = slots[0].matrices.size() * matrix;
    while (count > 1 && slots.size() < kAhead && (slots.size() + 1) * perSlot <= 2 * kAheadDoubles)
      makeSlot();
    // The threads last, when every buffer is there; with fewer than asked for, they take
    // the shares in turn.
    workers = Workers::of(count);
    reset();
  }

  meddis::State cells() { return {cleft.data(), pool.data(), store.data(), nChannels}; }

  void reset() {
    position = 0;
    xHeld = false;
    for (Share& share : shares) {
      share.bad = false;
      std::fill(std::begin(share.held), std::end(share.held), false);
    }
    if (eared) ear::reset(outerMiddle, {earPast.data()});
    phasorfilter::reset(filter, {lineRe.data(), lineIm.data()});
    for (chirpcascade::State& s : chirpState) chirpcascade::reset(s);
    for (gammachirp::State& s : gammachirpState) gammachirp::reset(s);
    // The low-passes rest at the resting permeability.
    for (std::vector<double>& y : ihcState) std::fill(y.begin(), y.end(), ihcRest);
    meddis::reset(cell, cells());
    lowpass::reset(smooth, {smoothed.data(), nChannels});
    for (std::size_t k = 0; k < loop.size(); ++k) {
      adaptstage::reset(loop[k], {divisor[k].data(), nChannels});
      // After the envelope the loops rest on its floor.
      if (!settings.haircell)
        std::fill(divisor[k].begin(), divisor[k].end(), restingDivisor(settings.lowerLimit, k));
    }
    deadtime::reset(dead, deadState);
  }

  void emit(Output o, const double* data, int m, int channels, const Sink& sink) const {
    if (save[static_cast<int>(o)] && sink) sink({o, data, m, channels, position});
  }

  // The factor a stage takes its input scaled by, from the units of the stage before: none
  // where it reads the input as that stage made it.
  std::optional<double> scaleOf(Stage stage, Stage previous) const {
    switch (stage) {
      case Stage::haircell: {
        // A parameter set takes the stimulus in its own units, which the inner hair cell's
        // low-pass gives when it runs.
        const double factor = settings.ihcOrder > 0 ? 1 : stimulusGain(settings);
        if (factor == 1) return std::nullopt;
        return factor;
      }
      case Stage::halfwave:
      case Stage::lowpass:
      case Stage::floor: {
        // In envelope units: scaled from the filterbank's, as they are after another.
        const double factor = envelopeGain(previous);
        if (factor == 1) return std::nullopt;
        return factor;
      }
      case Stage::adaptstage:
        // Activity relative to rest, where a resting channel holds every loop at its start;
        // after the envelope, its units.
        if (settings.haircell) return activityGain(settings);
        return std::nullopt;
      case Stage::deadtime:
        return firingGain(previous, fs, settings);
      case Stage::softclip:
        return softclipGain(previous, fs, settings);
      default:
        return std::nullopt;
    }
  }

  // Stage order[j] over the share's channels of a block of m samples, `seen` samples after
  // reset: in and out the share's columns of its input and output. A stage that takes its
  // input scaled runs on groups of eight channels, each scaled into the room's group (which
  // stays in the core's cache), so that the input stays as the stage before made it.
  void stage(std::size_t j, Share& share, Slot& slot, Room& room, const double* in, double* out, int m,
             std::int64_t seen) {
    const Stage stage = order[j];
    const int first = share.first, count = share.count;
    const std::size_t column = static_cast<std::size_t>(m);
    const std::size_t at = static_cast<std::size_t>(first) * column;
    auto scaled = [&](double factor, const auto& run) {
      double* to = room.group.get();
      for (int g = first; g < first + count; g += kGroup) {
        const int n = std::min(kGroup, first + count - g);
        const std::size_t from = static_cast<std::size_t>(g - first) * column;
        const std::size_t size = static_cast<std::size_t>(n) * column;
        if (scaleLooking(to, in + from, size, factor)) share.inputBad = true;
        run(g, n, to, out + from);
      }
    };
    // A stage's run on its input, scaled when it takes it scaled.
    auto each = [&](const auto& run) {
      if (inputScale[j])
        scaled(*inputScale[j], run);
      else
        run(first, count, in, out);
    };
    switch (stage) {
      case Stage::phasorfilter:
        phasorfilter::process(filter, {lineRe.data(), lineIm.data()},
                              eared ? slot.eardrum.data() : slot.x.data(), out, m, first, count);
        break;
      case Stage::chirpcascade:
        (settings.fastMaths ? chirpcascade::processChannelsFast : chirpcascade::processChannels)(
            chirp.data() + first, chirpState.data() + first, in, out, slot.level + at, column, count, m);
        break;
      case Stage::gammachirp:
        gammachirp::processChannels(gammachirps.data() + first, gammachirpState.data() + first, in, out,
                                    slot.level + at, column, count, m);
        break;
      case Stage::ihclowpass: {
        // The permeability of the stimulus (in the hair cell's units), low-passed by the
        // cascade in place, and back to the stimulus whose permeability it is: the hair cell
        // then releases at the low-passed permeability.
        const std::size_t size = static_cast<std::size_t>(count) * column;
        permeability::process(ihcPermeability, stimulusGain(settings), in, out, size);
        for (std::vector<double>& y : ihcState)
          lowpass::process(ihcSmooth, {y.data() + first, count}, out, out, m);
        permeability::inverse(ihcPermeability, out, out, size);
        break;
      }
      case Stage::haircell: {
        const auto run = [&](int g, int n, const double* x, double* y) {
          meddis::process(cell, {cleft.data() + g, pool.data() + g, store.data() + g, n}, x, y, m);
        };
        each(run);
        break;
      }
      case Stage::halfwave:
      case Stage::lowpass:
      case Stage::floor: {
        const auto run = [&](int g, int n, const double* x, double* y) {
          if (stage == Stage::halfwave)
            halfwave::process(x, y, m, n);
          else if (stage == Stage::lowpass)
            lowpass::process(smooth, {smoothed.data() + g, n}, x, y, m);
          else
            lowerlimit::process({settings.lowerLimit}, x, y, m, n);
        };
        each(run);
        break;
      }
      case Stage::adaptstage: {
        const auto loops = [&](int g, int n, const double* x, double* y) {
          if (!limited.empty()) {
            for (std::size_t k = 0; k < limited.size(); ++k) share.limited[k] = {divisor[k].data() + g, n};
            overshoot::process(limited.data(), share.limited.data(), static_cast<int>(limited.size()), x, y,
                               m);
            return;
          }
          for (std::size_t k = 0; k < loop.size(); ++k) share.loops[k] = {divisor[k].data() + g, n};
          adaptstage::processSeries(loop.data(), share.loops.data(), static_cast<int>(loop.size()), x, y, m);
        };
        each(loops);
        if (settings.haircell) break;
        // After the envelope: model units out.
        const ModelUnits mu = modelUnits(settings.lowerLimit, loop.size());
        double* y = out;
        for (std::size_t k = 0, size = static_cast<std::size_t>(count) * column; k < size; ++k)
          y[k] = (y[k] - mu.rest) * mu.scale;
        break;
      }
      case Stage::deadtime: {
        const std::size_t span = window.empty() ? 0 : window.size() / static_cast<std::size_t>(nChannels);
        each([&](int g, int n, const double* x, double* y) {
          deadtime::State s{recentSum.data() + g, window.empty() ? nullptr : window.data() + span * g, n,
                            seen};
          deadtime::process(dead, s, x, y, m);
        });
        break;
      }
      case Stage::softclip:
        each([&](int, int n, const double* x, double* y) {
          (settings.fastMaths ? softclip::transFast : softclip::trans)(x, m, n, y);
        });
        break;
    }
  }

  // Block b of the pass: its first sample in the call, its length and its slot.
  std::size_t offset(std::int64_t b) const {
    return static_cast<std::size_t>(b) * static_cast<std::size_t>(blockSize);
  }
  int length(std::int64_t b) const {
    return static_cast<int>(std::min(offset(b) + blockSize, pass.n) - offset(b));
  }
  Slot& slotOf(std::int64_t b) { return slots[static_cast<std::size_t>(b) % slots.size()]; }

  // Block b's sound, scaled, and through the outer and middle ear when they run: blocks in
  // the order of the sound, on the caller's thread, so that the ear's state runs on.
  void scaleSound(std::int64_t b) {
    Slot& slot = slotOf(b);
    double* x = slot.x.data();
    const double* from = pass.sound + offset(b);
    const int m = length(b);
    for (int i = 0; i < m; ++i) x[i] = from[i] * gain;
    if (!xHeld && anyNonFinite(x, static_cast<std::size_t>(m))) xHeld = true;
    if (eared)
      ear::process(outerMiddle, {earPast.data()}, x, slot.eardrum.data(), static_cast<std::size_t>(m));
  }

  // The share's channels of block b through every stage.
  void run(Share& share, std::int64_t b, Room& room) {
    Slot& slot = slotOf(b);
    const int m = length(b);
    const std::int64_t seen = pass.start + static_cast<std::int64_t>(offset(b));
    // The share's columns of the slot's matrices.
    const std::size_t at = static_cast<std::size_t>(share.first) * static_cast<std::size_t>(m);
    const double* in = nullptr;
    Clock::time_point began = Clock::now();
    bool bad = false;
    NonFinite first;
    for (std::size_t j = 0; j < order.size(); ++j) {
      share.inputBad = false;
      double* out = spareOf[j] < 0 ? slot.outOf[j] + at : room.spare[spareOf[j]].get();
      stage(j, share, slot, room, in, out, m, seen);
      // A stage's output is looked at by the copy that scales it for the next stage, when
      // that takes it scaled, and here otherwise; in the chain's order either way.
      if (share.inputBad) look(share, outputOf(order[j - 1]), order[j - 1], in, m, seen, bad, first);
      if (order[j] == Stage::chirpcascade)
        look(share, Output::chirpcascade_level, order[j], slot.level + at, m, seen, bad, first);
      if (order[j] == Stage::gammachirp)
        look(share, Output::gammachirp_level, order[j], slot.level + at, m, seen, bad, first);
      if (j + 1 == order.size() || !inputScale[j + 1])
        look(share, outputOf(order[j]), order[j], out, m, seen, bad, first);
      const Clock::time_point now = Clock::now();
      share.seconds[j] += std::chrono::duration<double>(now - began).count();
      began = now;
      in = out;
    }
    if (bad) {
      share.bad = true;
      share.earliest = first;
    }
    if (!pass.channels) return;
    // The share's columns of the block's outputs, on this thread, in the chain's order.
    const std::int64_t from = pass.start + static_cast<std::int64_t>(offset(b));
    auto hand = [&](Output o, const double* data) {
      if (save[static_cast<int>(o)]) (*pass.channels)({o, data + at, m, share.count, from, share.first});
    };
    for (std::size_t j = 0; j < order.size(); ++j) {
      if (order[j] == Stage::chirpcascade) hand(Output::chirpcascade_level, slot.level);
      if (order[j] == Stage::gammachirp) hand(Output::gammachirp_level, slot.level);
      hand(outputOf(order[j]), slot.outOf[j]);
    }
  }

  // The share's columns `at` of output o of a stage for a block of m samples, `seen` after
  // reset, unless they have held a NaN or infinite value before: whether they hold one
  // now, and, until the share has one, the earliest, kept in `first` when it comes before
  // what `bad` already holds (stages in the chain's order, so at the same sample the
  // earlier stays).
  static void look(Share& share, Output o, Stage stage, const double* at, int m, std::int64_t seen, bool& bad,
                   NonFinite& first) {
    bool& held = share.held[static_cast<int>(o)];
    if (held) return;
    const std::size_t column = static_cast<std::size_t>(m);
    if (!anyNonFinite(at, column * static_cast<std::size_t>(share.count))) return;
    held = true;
    // Every later block is later in time.
    if (share.bad) return;
    for (int ch = 0; ch < share.count; ++ch) {
      const double* v = at + static_cast<std::size_t>(ch) * column;
      for (int i = 0; i < m; ++i) {
        if (std::isfinite(v[i])) continue;
        if (!bad || seen + i < first.sample) {
          bad = true;
          first = {stage, share.first + ch, seen + i};
        }
        break;
      }
    }
  }

  bool nonFinite(Output o) const {
    if (o == Output::x) return xHeld;
    return std::any_of(shares.begin(), shares.end(),
                       [&](const Share& share) { return share.held[static_cast<int>(o)]; });
  }

  bool nonFinite(NonFinite& first) const {
    bool any = false;
    for (const Share& share : shares) {
      if (!share.bad) continue;
      const NonFinite& f = share.earliest;
      if (!any || f.sample < first.sample ||
          (f.sample == first.sample &&
           (f.stage < first.stage || (f.stage == first.stage && f.channel < first.channel)))) {
        first = f;
        any = true;
      }
    }
    return any;
  }

  // Block b's outputs, in the chain's order.
  void emit(std::int64_t b, const Sink& sink) {
    Slot& slot = slotOf(b);
    const int m = length(b);
    emit(Output::x, slot.x.data(), m, 1, sink);
    for (std::size_t j = 0; j < order.size(); ++j) {
      if (order[j] == Stage::chirpcascade) emit(Output::chirpcascade_level, slot.level, m, nChannels, sink);
      if (order[j] == Stage::gammachirp) emit(Output::gammachirp_level, slot.level, m, nChannels, sink);
      emit(outputOf(order[j]), slot.outOf[j], m, nChannels, sink);
    }
    position += m;
  }

  // What every thread of a pass does until the pass is done: the caller (thread 0) hands
  // out each block as soon as every share has run it, and otherwise each thread takes the
  // next block of a share no thread is running: of the shares beyond one a thread, the one
  // furthest behind when it is behind the thread's own; else its own; else the one
  // furthest behind. So each share but those beyond the threads' stays on its thread's
  // core, and those go to whichever thread is ahead: 64 channels in 8 shares on 7 threads
  // ran 1.3 times as fast as when a thread took the share it ran last, or the next free one
  // (the engine alone, pairs of runs in turn; 5 and 6 threads 1.1 and 1.2 times). A share
  // runs a block once the slot it needs has been handed out. Whatever a share's thread
  // and however far the shares are apart, each channel runs its blocks in order, so the
  // outputs are the same bits for every count of threads.
  void work(int thread, const Sink& sink) {
    const int nShares = static_cast<int>(shares.size());
    const std::int64_t ahead = static_cast<std::int64_t>(slots.size());
    // Each thread's own share, and the shares beyond the threads' that float between them.
    const int home = thread, homes = std::min(nShares, workers->count());
    std::unique_lock<std::mutex> hold(mutex);
    try {
      for (;;) {
        if (pass.stop) return;
        if (thread == 0 && pass.emitted < pass.blocks &&
            std::all_of(shares.begin(), shares.end(),
                        [&](const Share& s) { return s.next > pass.emitted; })) {
          const std::int64_t b = pass.emitted;
          hold.unlock();
          emit(b, sink);
          if (b + ahead < pass.blocks) scaleSound(b + ahead);
          hold.lock();
          ++pass.emitted;
          changed.notify_all();
          continue;
        }
        if (thread == 0 && pass.emitted == pass.blocks) return;
        int chosen = -1;
        bool left = false;
        const auto ready = [&](int k) {
          const Share& s = shares[static_cast<std::size_t>(k)];
          left = left || s.next < pass.blocks;
          return !s.busy && s.next < pass.blocks && s.next < pass.emitted + ahead;
        };
        const auto behind = [&](int k) {
          return chosen < 0 ||
                 shares[static_cast<std::size_t>(k)].next < shares[static_cast<std::size_t>(chosen)].next;
        };
        const std::int64_t homeNext =
            home < nShares ? shares[static_cast<std::size_t>(home)].next : pass.blocks;
        for (int k = homes; k < nShares; ++k)
          if (ready(k) && shares[static_cast<std::size_t>(k)].next < homeNext && behind(k)) chosen = k;
        if (chosen < 0 && home < nShares && ready(home)) chosen = home;
        if (chosen < 0)
          for (int k = 0; k < nShares; ++k)
            if (ready(k) && behind(k)) chosen = k;
        if (chosen >= 0) {
          Share& s = shares[static_cast<std::size_t>(chosen)];
          s.busy = true;
          const std::int64_t b = s.next;
          hold.unlock();
          if (s.count > 0) run(s, b, rooms[static_cast<std::size_t>(thread)]);
          hold.lock();
          s.busy = false;
          ++s.next;
          changed.notify_all();
          continue;
        }
        if (thread != 0 && !left) return;
        changed.wait(hold);
      }
    } catch (...) {
      if (!hold.owns_lock()) hold.lock();
      pass.stop = true;
      changed.notify_all();
      throw;
    }
  }

  // The next n samples, in blocks of at most blockSize.
  void process(const double* sound, std::size_t n, const Sink& sink, const Sink& channels) {
    if (n == 0) return;
    const std::size_t size = static_cast<std::size_t>(blockSize);
    pass = Pass{sound,
                n,
                static_cast<std::int64_t>((n - 1) / size + 1),
                position,
                0,
                false,
                channels ? &channels : nullptr};
    for (Share& s : shares) s.next = 0;
    for (std::int64_t b = 0; b < std::min<std::int64_t>(pass.blocks, slots.size()); ++b) scaleSound(b);
    workers->run([&](int thread) { work(thread, sink); });
  }

  std::vector<double> stageSeconds() const {
    std::vector<double> t(order.size(), 0.0);
    for (const Share& share : shares)
      for (std::size_t j = 0; j < order.size(); ++j) t[j] += share.seconds[j];
    return t;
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
std::vector<double> Engine::stageSeconds() const { return impl_->stageSeconds(); }

void Engine::process(const double* sound, std::size_t n, const Sink& sink) {
  impl_->process(sound, n, sink, Sink());
}

void Engine::process(const double* sound, std::size_t n, const Sink& sink, const Sink& channels) {
  impl_->process(sound, n, sink, channels);
}

void Engine::reset() { impl_->reset(); }

bool Engine::nonFinite(NonFinite& first) const { return impl_->nonFinite(first); }
bool Engine::nonFinite(Output output) const { return impl_->nonFinite(output); }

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
  r.nonFinite = engine.nonFinite(r.first);
  return r;
}

}  // namespace corti::chain
