// The streaming engine: the same bits as the plug-in chain through the stand-in host, the
// same bits however the sound is cut into blocks, and a clear refusal of settings that
// cannot run.
#include "chain/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "chain/workers.h"
#include "host/plugin_chain.h"
#include "tests/support.h"

namespace corti::test {
namespace {

// A tone burst at 1 kHz and a 150 Hz harmonic complex in noise, with silence before and
// after, so that every stage leaves rest and comes back.
std::vector<double> sound(double fs, double seconds) {
  const double pi = 4 * std::atan(1.0);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 0.1);
  const std::size_t n = static_cast<std::size_t>(fs * seconds);
  std::vector<double> x(n, 0.0);
  for (std::size_t i = n / 10; i < n - n / 10; ++i) {
    const double t = static_cast<double>(i) / fs;
    double v = noise(random) + std::sin(2 * pi * 1000 * t);
    for (int h = 1; h <= 10; ++h) v += std::sin(2 * pi * 150 * h * t) / h;
    x[i] = v;
  }
  return x;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b, std::string& where) {
  if (a.size() != b.size()) {
    where = "size " + std::to_string(a.size()) + " against " + std::to_string(b.size());
    return false;
  }
  for (std::size_t k = 0; k < a.size(); ++k)
    if (bits(a[k]) != bits(b[k])) {
      where =
          "element " + std::to_string(k) + ": " + std::to_string(a[k]) + " against " + std::to_string(b[k]);
      return false;
    }
  return true;
}

struct Case {
  const char* what;
  double fs;
  double level;
  chain::Settings settings;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  chain::Settings every;
  every.fHigh = 6400;
  c.push_back({"every stage, 64 channels", 16000, 60, every});
  chain::Settings chirp;
  chirp.nChannels = 6;
  chirp.chirp = true;
  // The plug-ins' chirp: the plug-in chain runs no other.
  chirp.chirpFilter = chain::ChirpFilter::chirpcascade;
  chirp.fHigh = 6000;
  c.push_back({"with the chirp", 22050, 70, chirp});
  chain::Settings loops;
  loops.nChannels = 5;
  loops.loops = {0.002, 0.1};
  loops.deadtime = false;
  c.push_back({"two loops, no dead time", 44100, 40, loops});
  chain::Settings noLoops;
  noLoops.nChannels = 3;
  noLoops.loops.clear();
  noLoops.fHigh = 3000;
  c.push_back({"no loops, low rate", 11025, 80, noLoops});
  chain::Settings stop;
  stop.nChannels = 4;
  stop.chirp = true;
  stop.chirpFilter = chain::ChirpFilter::chirpcascade;
  stop.last = chain::Stage::haircell;
  c.push_back({"stopped at the hair cell", 32000, 50, stop});
  // A fibre type's published constants through haircellparam, in their stimulus units, and
  // their firing-rate constant into the dead time and softclip.
  chain::Settings fibre;
  fibre.nChannels = 4;
  fibre.fibre = "medium";
  fibre.loops.clear();
  fibre.fHigh = 6000;
  c.push_back({"a fibre type's constants", 24000, 70, fibre});
  return c;
}

// The auditory-nerve preset's stages: the inner hair cell's low-pass, a fibre type's hair
// cell and the dead time.
chain::Settings nerve() {
  chain::Settings s;
  s.ihcOrder = chain::kIhcOrder;
  s.ihcCorner = chain::kIhcCorner;
  s.fibre = "high";
  s.loops.clear();
  s.softclip = false;
  return s;
}

TEST(Engine, EveryStageEqualsThePlugInChainBitForBit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::vector<double> x = sound(c.fs, 0.25);
    const chain::Runner runner(pluginFolder());
    const chain::Filterbank bank = runner.design(c.fs, c.settings);
    std::map<std::string, std::vector<double>> expected;
    const std::vector<double> scaled = chain::calibrate(x, c.level);
    expected["x"] = scaled;
    runner.run(scaled, c.fs, c.settings, bank,
               [&](const std::string& variable, const mxArray* m) { expected[variable] = values(m); }, {},
               {});

    chain::Meter meter;
    meter.add(x.data(), x.size());
    const std::vector<chain::Output> all = chain::outputs(c.settings);
    const chain::Result r = chain::run(x, c.fs, c.settings, chain::levelGain(meter.rms(), c.level), all);
    ASSERT_EQ(r.outputs.size(), expected.size());
    for (chain::Output o : all) {
      std::string where;
      EXPECT_TRUE(sameBits(r.outputs.at(o), expected.at(chain::name(o)), where))
          << chain::name(o) << ": " << where;
    }
    std::string where;
    EXPECT_TRUE(sameBits(r.design.fc, values(bank.fc.get()), where)) << where;
    EXPECT_FALSE(r.nonFinite) << chain::name(r.first.stage) << " " << r.first.sample;
  }
}

// The adaptation-loop model's chain: the envelope stages in the hair cell's place.
chain::Settings envelope() {
  chain::Settings s;
  s.haircell = false;
  s.halfwave = true;
  s.lowpass = chain::kEnvelopeCorner;
  s.lowerLimit = chain::kAbsoluteThreshold;
  s.deadtime = false;
  s.softclip = false;
  return s;
}

TEST(Engine, AnyCutIntoBlocksGivesTheSameBits) {
  // On one thread, on three (several blocks of a call in flight at once), and on more
  // threads than channels; each output's blocks handed out in the order of the sound.
  // With the hair cell and the chirp, with the envelope stages in the hair cell's place,
  // without and with the overshoot limiter, and with the inner hair cell's low-pass before a
  // fibre type's hair cell, and with the outer and middle ear before the filterbank, whose
  // FIR is longer than most of the blocks.
  chain::Settings chirp, limited = envelope(), eared = nerve();
  chirp.chirp = true;
  limited.limit = 10;
  eared.ear = chain::Ear::ansi2007;
  for (chain::Settings s : {chirp, envelope(), limited, nerve(), eared}) {
    s.nChannels = 5;
    s.fHigh = 6000;
    const double fs = s.ihcOrder > 0 ? 24000 : 16000;
    const std::vector<double> x = sound(fs, 0.2);
    const std::vector<chain::Output> all = chain::outputs(s);
    SCOPED_TRACE(s.ear != chain::Ear::none ? "with the outer and middle ear"
                 : s.ihcOrder > 0          ? "with the inner hair cell's low-pass"
                 : s.haircell              ? "with the hair cell"
                 : s.limit                 ? "with the limiter"
                                           : "with the envelope");
    const chain::Result whole = chain::run(x, fs, s, 3.5, all);
    std::mt19937 random(11);
    for (int threads : {1, 3, 8}) {
      s.threads = threads;
      for (int blockSize : {1, 15, 37, 4096}) {
        for (int maxPiece : {1, 20, 5000}) {
          const std::string what = std::to_string(threads) + " threads, blocks of " +
                                   std::to_string(blockSize) + ", pieces up to " + std::to_string(maxPiece);
          chain::Engine engine(fs, s, 3.5, all, blockSize);
          std::map<chain::Output, std::vector<double>> got;
          std::map<chain::Output, std::int64_t> next;
          for (chain::Output o : all) got[o].assign(whole.outputs.at(o).size(), std::nan(""));
          std::size_t done = 0;
          while (done < x.size()) {
            const std::size_t piece = std::min<std::size_t>(
                x.size() - done, std::uniform_int_distribution<std::size_t>(1, maxPiece)(random));
            engine.process(x.data() + done, piece, [&](const chain::Block& b) {
              EXPECT_LE(b.nSamples, blockSize);
              EXPECT_EQ(b.first, next[b.output]) << chain::name(b.output) << ", " << what;
              next[b.output] = b.first + b.nSamples;
              for (int ch = 0; ch < b.nChannels; ++ch)
                for (int i = 0; i < b.nSamples; ++i)
                  got[b.output][static_cast<std::size_t>(ch) * x.size() + static_cast<std::size_t>(b.first) +
                                i] = b.data[static_cast<std::size_t>(ch) * b.nSamples + i];
            });
            done += piece;
          }
          EXPECT_EQ(engine.position(), static_cast<std::int64_t>(x.size()));
          for (chain::Output o : all) {
            std::string where;
            EXPECT_TRUE(sameBits(got[o], whole.outputs.at(o), where))
                << chain::name(o) << ", " << what << ": " << where;
          }
          const std::vector<double> spent = engine.stageSeconds();
          ASSERT_EQ(spent.size(), engine.stages().size());
          for (double t : spent) EXPECT_GT(t, 0) << what;
        }
      }
    }
  }
}

TEST(Engine, TheLookFindsEveryNonFiniteValueAndTheScaledCopyKeepsEveryBit) {
  // Each kind of value at every place of a vector's lanes and of the scalar tail, among
  // finite values of every kind (the largest, denormals, -0); the copy the product of each.
  const double finite[] = {1, -0.0, 1.7976931348623157e308, -4.9e-324, 2.2e-308, -3.5e200};
  const double bad[] = {NAN, -NAN, INFINITY, -INFINITY};
  for (std::size_t n : {1u, 7u, 8u, 13u, 64u}) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (double b : bad) {
        std::vector<double> v(n);
        for (std::size_t k = 0; k < n; ++k) v[k] = finite[k % 6];
        if (at < n) v[at] = b;
        const std::string what = "n " + std::to_string(n) + ", at " + std::to_string(at);
        EXPECT_EQ(chain::anyNonFinite(v.data(), n), at < n) << what;
        std::vector<double> to(n);
        EXPECT_EQ(chain::scaleLooking(to.data(), v.data(), n, 0.75), at < n) << what;
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(bits(to[k]), bits(0.75 * v[k])) << what << ", " << k;
      }
    }
  }
}

TEST(Engine, TheFirstNonFiniteValueIsFoundInAnyCutOnAnyThreads) {
  // A loud 1 kHz tone through the chirp at 900 to 1100 Hz: the level feedback of the
  // 1100 Hz channel runs away to NaN at 81.25 ms. Found whether the outputs are handed out
  // or not, whatever the block, the pieces and the threads, and forgotten on reset.
  chain::Settings s;
  s.nChannels = 3;
  s.chirp = true;
  s.chirpFilter = chain::ChirpFilter::chirpcascade;
  s.fLow = 900;
  s.fHigh = 1100;
  const double fs = 16000, pi = 4 * std::atan(1.0);
  std::vector<double> x(1600);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * pi * 1000 * static_cast<double>(i) / fs);
  chain::Meter meter;
  meter.add(x.data(), x.size());
  const double gain = chain::levelGain(meter.rms(), 95);
  // And a NaN in the sound after the runaway, at 93.75 ms: each output that holds a NaN or
  // infinite value anywhere, the runaway's and those the sound's NaN reaches later, is
  // said to hold one however the blocks fall.
  x[1500] = std::nan("");
  const chain::Result whole = chain::run(x, fs, s, gain, chain::outputs(s), 4000);
  std::map<chain::Output, bool> held;
  for (const auto& [output, values] : whole.outputs)
    held[output] = chain::anyNonFinite(values.data(), values.size());
  ASSERT_TRUE(held[chain::Output::chirpcascade]);
  ASSERT_TRUE(held[chain::Output::phasorfilter]);
  ASSERT_FALSE(held[chain::Output::softclip]);
  for (const std::vector<chain::Output>& save : {std::vector<chain::Output>{}, chain::outputs(s)})
    for (int threads : {1, 3})
      for (int blockSize : {1, 64, 1300, 4000}) {
        const std::string what = std::to_string(save.size()) + " outputs, " + std::to_string(threads) +
                                 " threads, blocks of " + std::to_string(blockSize);
        s.threads = threads;
        chain::Engine engine(fs, s, gain, save, blockSize);
        for (std::size_t done = 0; done < x.size(); done += 700)
          engine.process(x.data() + done, std::min<std::size_t>(700, x.size() - done), {});
        chain::NonFinite first;
        ASSERT_TRUE(engine.nonFinite(first)) << what;
        EXPECT_EQ(first.stage, chain::Stage::chirpcascade) << what;
        EXPECT_EQ(first.channel, 2) << what;
        EXPECT_EQ(first.sample, 1300) << what;
        for (const auto& [output, any] : held)
          EXPECT_EQ(engine.nonFinite(output), any) << what << ", " << chain::name(output);
        engine.reset();
        EXPECT_FALSE(engine.nonFinite(first)) << what;
        engine.process(x.data(), 1000, {});
        EXPECT_FALSE(engine.nonFinite(first)) << what << ": before the runaway";
        for (const auto& [output, any] : held)
          EXPECT_FALSE(engine.nonFinite(output))
              << what << ", " << chain::name(output) << ": before the runaway";
      }
}

TEST(Engine, ASinkThatThrowsStopsEveryThread) {
  // The sink's exception out of process, no block handed out after it, and the engine
  // good for a new sound after reset.
  chain::Settings s;
  s.nChannels = 16;
  s.fHigh = 6000;
  const double fs = 16000;
  const std::vector<double> x = sound(fs, 0.1);
  const std::vector<chain::Output> save = {chain::Output::haircell, chain::Output::softclip};
  const chain::Result fresh = chain::run(x, fs, s, 2, save, 100);
  for (int threads : {1, 4}) {
    s.threads = threads;
    chain::Engine engine(fs, s, 2, save, 100);
    int calls = 0;
    bool thrown = false;
    try {
      engine.process(x.data(), x.size(), [&](const chain::Block& b) {
        EXPECT_FALSE(thrown) << "a block handed out after the sink threw, " << threads << " threads";
        if (b.output == chain::Output::softclip && ++calls == 5) {
          thrown = true;
          throw std::runtime_error("disk full");
        }
      });
      ADD_FAILURE() << "the sink's exception was lost, " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_EQ(engine.position(), 400) << threads << " threads";
    engine.reset();
    std::vector<double> got(fresh.outputs.at(chain::Output::softclip).size());
    engine.process(x.data(), x.size(), [&](const chain::Block& b) {
      if (b.output != chain::Output::softclip) return;
      for (int ch = 0; ch < b.nChannels; ++ch)
        for (int i = 0; i < b.nSamples; ++i)
          got[static_cast<std::size_t>(ch) * x.size() + static_cast<std::size_t>(b.first) + i] =
              b.data[static_cast<std::size_t>(ch) * b.nSamples + i];
    });
    std::string where;
    EXPECT_TRUE(sameBits(got, fresh.outputs.at(chain::Output::softclip), where))
        << threads << " threads: " << where;
  }
}

TEST(Engine, EveryThreadCountGivesTheSameBits) {
  // Blocks of channels on threads: whole bundles of eight, a bundle cut short, fewer
  // channels than threads, and one per core.
  std::vector<Case> all = cases();
  chain::Settings odd;
  odd.nChannels = 37;
  odd.chirp = true;
  odd.fHigh = 6000;
  all.push_back({"37 channels with the gammachirp", 16000, 90, odd});
  chain::Settings one;
  one.nChannels = 1;
  one.fLow = one.fHigh = 1000;
  all.push_back({"one channel", 16000, 60, one});
  chain::Settings fibres = nerve();
  fibres.nChannels = 37;
  all.push_back({"37 channels through the inner hair cell's low-pass", 24000, 80, fibres});
  for (const Case& c : all) {
    const std::vector<double> x = sound(c.fs, 0.1);
    const std::vector<chain::Output> save = chain::outputs(c.settings);
    const chain::Result single = chain::run(x, c.fs, c.settings, 3.5, save, 999);
    for (int threads : {2, 3, 7, 64, 0}) {
      chain::Settings s = c.settings;
      s.threads = threads;
      // With 7, on a crew started ahead for more, as the command starts it.
      if (threads == 7) chain::Workers::startAhead(11);
      const chain::Result r = chain::run(x, c.fs, s, 3.5, save, 999);
      for (chain::Output o : save) {
        std::string where;
        EXPECT_TRUE(sameBits(r.outputs.at(o), single.outputs.at(o), where))
            << c.what << ", " << threads << " threads, " << chain::name(o) << ": " << where;
      }
    }
  }
}

// A crew started ahead is taken by the next that asks for as many or fewer, its members
// beyond those stopped; one asking for more, or after it is taken, starts its own.
TEST(Workers, ACrewStartedAheadIsTakenAtTheSizeAsked) {
  for (const int asked : {1, 3, 6}) {
    chain::Workers::startAhead(6);
    const std::unique_ptr<chain::Workers> crew = chain::Workers::of(asked);
    ASSERT_EQ(crew->count(), asked);
    std::mutex m;
    std::vector<int> ran;
    crew->run([&](int k) {
      const std::lock_guard<std::mutex> hold(m);
      ran.push_back(k);
    });
    std::sort(ran.begin(), ran.end());
    std::vector<int> each(static_cast<std::size_t>(asked));
    for (int k = 0; k < asked; ++k) each[static_cast<std::size_t>(k)] = k;
    EXPECT_EQ(ran, each) << asked;
    EXPECT_EQ(chain::Workers::of(2)->count(), 2);
  }
  chain::Workers::startAhead(2);
  EXPECT_EQ(chain::Workers::of(4)->count(), 4);
  EXPECT_EQ(chain::Workers::of(2)->count(), 2);
}

TEST(Engine, ChannelsHandedOutOnTheThreadsAreTheOutputsBits) {
  // Each share's channels of every saved output but x, as the threads make them: every
  // channel of every block exactly once, a channel's blocks in order, all of a block's
  // channels before the block's sink, and the bits the sink hands out. With the chirp's
  // level, shares across the kernels' bundles of eight (19 channels on 3 and 7 threads),
  // and an exception of the channels' sink thrown by process.
  chain::Settings s;
  s.nChannels = 19;
  s.chirp = true;
  s.fHigh = 6000;
  const double fs = 16000;
  const std::vector<double> x = sound(fs, 0.1);
  const std::vector<chain::Output> save = chain::outputs(s);
  const chain::Result whole = chain::run(x, fs, s, 3.5, save);
  for (int threads : {1, 3, 7})
    for (int blockSize : {37, 999}) {
      const std::string what = std::to_string(threads) + " threads, blocks of " + std::to_string(blockSize);
      s.threads = threads;
      chain::Engine engine(fs, s, 3.5, save, blockSize);
      std::mutex mutex;
      std::map<chain::Output, std::vector<double>> got;
      std::map<chain::Output, std::vector<int>> times;  // how often each channel and sample came
      std::map<std::pair<chain::Output, std::int64_t>, int> arrived;  // channels of each block
      std::map<std::pair<chain::Output, int>, std::int64_t> next;     // each channel's next sample
      std::vector<std::string> faults;
      for (chain::Output o : save) {
        got[o].assign(whole.outputs.at(o).size(), std::nan(""));
        times[o].assign(whole.outputs.at(o).size(), 0);
      }
      auto cell = [&](const chain::Block& b, int ch, int i) {
        return static_cast<std::size_t>(b.channel + ch) * x.size() + static_cast<std::size_t>(b.first) +
               static_cast<std::size_t>(i);
      };
      engine.process(
          x.data(), x.size(),
          [&](const chain::Block& b) {
            if (b.output == chain::Output::x) return;
            const std::lock_guard<std::mutex> hold(mutex);
            if (arrived[{b.output, b.first}] != s.nChannels)
              faults.push_back(std::string(chain::name(b.output)) + " handed out before its channels");
            for (int ch = 0; ch < b.nChannels; ++ch)
              for (int i = 0; i < b.nSamples; ++i)
                if (bits(b.data[static_cast<std::size_t>(ch) * b.nSamples + i]) !=
                    bits(got[b.output][cell(b, ch, i)]))
                  faults.push_back(std::string(chain::name(b.output)) + ": the sink's bits differ");
          },
          [&](const chain::Block& b) {
            const std::lock_guard<std::mutex> hold(mutex);
            if (b.output == chain::Output::x || b.channel < 0 || b.channel + b.nChannels > s.nChannels) {
              faults.push_back("channels " + std::to_string(b.channel) + " of " + chain::name(b.output));
              return;
            }
            arrived[{b.output, b.first}] += b.nChannels;
            for (int ch = 0; ch < b.nChannels; ++ch) {
              std::int64_t& expected = next[{b.output, b.channel + ch}];
              if (b.first != expected) faults.push_back("a channel's blocks out of order");
              expected = b.first + b.nSamples;
              for (int i = 0; i < b.nSamples; ++i) {
                got[b.output][cell(b, ch, i)] = b.data[static_cast<std::size_t>(ch) * b.nSamples + i];
                ++times[b.output][cell(b, ch, i)];
              }
            }
          });
      EXPECT_TRUE(faults.empty()) << what << ": " << faults.size()
                                  << " faults, the first: " << faults.front();
      for (chain::Output o : save) {
        if (o == chain::Output::x) continue;
        std::string where;
        EXPECT_TRUE(sameBits(got[o], whole.outputs.at(o), where))
            << chain::name(o) << ", " << what << ": " << where;
        EXPECT_TRUE(std::all_of(times[o].begin(), times[o].end(), [](int n) { return n == 1; }))
            << chain::name(o) << ", " << what << ": a channel's sample given other than once";
      }
    }
  s.threads = 3;
  chain::Engine engine(fs, s, 3.5, save, 100);
  EXPECT_THROW(engine.process(x.data(), x.size(), {},
                              [](const chain::Block& b) {
                                if (b.first >= 300) throw std::runtime_error("full");
                              }),
               std::runtime_error);
}

TEST(Engine, BlocksTooLargeToDoubleGiveTheSameBitsOnThreads) {
  // Blocks whose buffers take more than 64 MiB are not doubled: the threads wait for each
  // block's sink before the next.
  chain::Settings s;
  s.fHigh = 6400;
  const double fs = 16000;
  const std::vector<double> x = sound(fs, 5.6);
  const std::vector<chain::Output> save = {chain::Output::softclip};
  const int block = 44000;  // 3 matrices of 64 channels: 68 MB
  const chain::Result single = chain::run(x, fs, s, 3.5, save, block);
  s.threads = 4;
  const chain::Result r = chain::run(x, fs, s, 3.5, save, block);
  std::string where;
  EXPECT_TRUE(
      sameBits(r.outputs.at(chain::Output::softclip), single.outputs.at(chain::Output::softclip), where))
      << where;
}

TEST(Engine, TheFastMathsModeStaysNearTheExactMode) {
  // The chirp's and softclip's functions as vector functions: not the exact bits, but
  // outputs within a few parts in 1e12 of the largest, on every thread count.
  chain::Settings s;
  s.nChannels = 12;
  s.chirp = true;
  s.chirpFilter = chain::ChirpFilter::chirpcascade;
  s.fHigh = 6000;
  const double fs = 16000;
  const std::vector<double> x = sound(fs, 0.1);
  const std::vector<chain::Output> save = {chain::Output::chirpcascade, chain::Output::softclip};
  const chain::Result exact = chain::run(x, fs, s, 3.5, save);
  s.fastMaths = true;
  for (int threads : {1, 3}) {
    s.threads = threads;
    const chain::Result fast = chain::run(x, fs, s, 3.5, save);
    for (chain::Output o : save) {
      const std::vector<double>& a = exact.outputs.at(o);
      const std::vector<double>& b = fast.outputs.at(o);
      double peak = 0, most = 0;
      bool differs = false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        peak = std::max(peak, std::fabs(a[k]));
        most = std::max(most, std::fabs(a[k] - b[k]));
        differs = differs || bits(a[k]) != bits(b[k]);
      }
      EXPECT_TRUE(differs) << chain::name(o) << ": the fast mode gave the exact bits";
      EXPECT_LE(most, 1e-12 * peak) << chain::name(o) << ", " << threads << " threads";
    }
  }
}

TEST(Engine, ResetStartsANewSoundFromRest) {
  chain::Settings s;
  s.nChannels = 3;
  s.fHigh = 6000;
  const double fs = 16000;
  const std::vector<double> x = sound(fs, 0.1);
  const std::vector<chain::Output> save = {chain::Output::softclip};
  const chain::Result fresh = chain::run(x, fs, s, 2, save, 100);
  chain::Engine engine(fs, s, 2, save, 100);
  std::vector<double> first, second;
  engine.process(x.data(), x.size(), {});
  engine.reset();
  EXPECT_EQ(engine.position(), 0);
  std::vector<double> got(fresh.outputs.at(chain::Output::softclip).size());
  engine.process(x.data(), x.size(), [&](const chain::Block& b) {
    for (int ch = 0; ch < b.nChannels; ++ch)
      for (int i = 0; i < b.nSamples; ++i)
        got[static_cast<std::size_t>(ch) * x.size() + static_cast<std::size_t>(b.first) + i] =
            b.data[static_cast<std::size_t>(ch) * b.nSamples + i];
  });
  std::string where;
  EXPECT_TRUE(sameBits(got, fresh.outputs.at(chain::Output::softclip), where)) << where;
}

TEST(Engine, RefusesSettingsThatCannotRun) {
  struct Bad {
    double fs;
    chain::Settings settings;
    std::vector<chain::Output> save;
    int block;
    const char* message;
  };
  chain::Settings noChannel, range, loop, noChirp, noDead, threads, both = envelope(), corner = envelope(),
                                                                    noFloor = envelope(), dead = envelope();
  both.haircell = true;
  corner.lowpass = 8000;
  corner.fHigh = 6000;
  noFloor.lowerLimit = 0;
  dead.softclip = true;
  noChannel.nChannels = 0;
  range.fHigh = 8000;
  loop.loops = {0.005, 0};
  noDead.deadtime = false;
  threads.threads = -1;
  chain::Settings slow, limit;
  slow.fHigh = 3000;
  limit.limit = 10;
  chain::Settings ihcCorner = nerve(), ihcOrder = nerve(), ihcAlone = envelope(), noFibre = nerve(),
                  fibreRate = nerve();
  ihcCorner.ihcCorner = -1;
  ihcOrder.ihcOrder = -1;
  ihcAlone.ihcOrder = 2;
  ihcAlone.ihcCorner = 3000;
  noFibre.fibre = "mid";
  fibreRate.fHigh = 3000;
  const std::vector<Bad> bad = {
      {0, {}, {}, 64, "the sampling rate must be a positive number, got 0 Hz"},
      {NAN, {}, {}, 64, "the sampling rate must be a positive number, got nan Hz"},
      {32000, noChannel, {}, 64, "the filterbank needs at least 1 channel, got 0"},
      {16000,
       range,
       {},
       64,
       "frequency range 100 to 8000 Hz: the centre frequencies must satisfy 0 < low <= high < fs/2 = 8000 "
       "Hz"},
      {32000, loop, {}, 64, "adaptation-loop time constants must be above 0 s, got 0 s"},
      {32000,
       noChirp,
       {chain::Output::chirpcascade_level},
       64,
       "the settings make no chirpcascade_level output"},
      {32000, noDead, {chain::Output::deadtime}, 64, "the settings make no deadtime output"},
      {32000, {}, {}, 0, "the block size must be at least 1 sample"},
      {32000, threads, {}, 64, "the chain runs on at least 1 thread (0: one per core), got -1"},
      {32000,
       both,
       {},
       64,
       "the envelope stages (halfwave, lowpass, floor) take the hair cell's place: not both"},
      {16000, corner, {}, 64, "the low-pass corner must lie within (0, fs/2) = (0, 8000) Hz, got 8000 Hz"},
      {32000, noFloor, {}, 64, "adaptation loops after the envelope need a floor above 0, where they rest"},
      {32000,
       dead,
       {},
       64,
       "deadtime and softclip take firing from the hair cell: not after the envelope stages"},
      {32000,
       limit,
       {},
       64,
       "limit bounds the onsets of the envelope model's adaptation loops, which rest on its floor (model "
       "dau1996): not the loops after the hair cell"},
      {9079,
       slow,
       {},
       64,
       "the hair cell's step is not accurate at 9079 Hz: its cleft loses transmitter at 9080 per second "
       "(loss "
       "and reuptake), more than a sample holds below that rate, so its cleft contents and firing would go "
       "negative; run the chain at a model rate of at least 9080 Hz (the rate setting, to which the sound is "
       "resampled; the step is more accurate at 44100 Hz or more), or stop before the hair cell"},
      {24000, ihcCorner, {}, 64, "the inner hair cell's low-pass corner must be above 0 Hz, got -1 Hz"},
      {24000, ihcOrder, {}, 64, "the inner hair cell's low-pass takes an order of 0 (none) or more, got -1"},
      {24000, ihcAlone, {}, 64, "the inner hair cell's low-pass goes before the hair cell: not without it"},
      {24000, noFibre, {}, 64, "no hair-cell parameter set for fibre mid"},
      // The nerve's own bound: its low-pass's corner below fs / 2, above the hair cell's 9080.
      {14999,
       fibreRate,
       {},
       64,
       "the inner hair cell's low-pass corner of 7500 Hz must lie below fs/2 = 7499.5 Hz; run the chain at "
       "a model rate above 15000 Hz (the rate setting, to which the sound is resampled), or stop before the "
       "low-pass"},
  };
  for (const Bad& b : bad) {
    try {
      chain::Engine engine(b.fs, b.settings, 1, b.save, b.block);
      ADD_FAILURE() << "accepted: " << b.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

}  // namespace
}  // namespace corti::test
