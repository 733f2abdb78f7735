// Every stage resumed block by block: a signal cut into pieces, with each stage's state carried
// from piece to piece, gives the bits of the stage's whole-signal run, for single samples,
// random piece sizes, pieces shorter than and across the dead time, several channels and
// inputs with NaN, infinities and denormals. Block buffers and state arrays start as garbage,
// so every value the stream relies on is one it wrote itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filterbanks/chirpcascade.h"
#include "filterbanks/phasorfilter.h"
#include "frame/scratch.h"
#include "neural/adaptstage.h"
#include "neural/deadtime.h"
#include "tests/support.h"
#include "transduction/haircell.h"
#include "transduction/haircellparam.h"
#include "transduction/logadapt.h"
#include "transduction/meddis.h"

namespace corti::test {
namespace {

using Values = std::vector<double>;

// What a buffer holds before a kernel writes it: a NaN no kernel computes.
const double kGarbage = fromBits(0x7ff8deadbeef1234u);
Values garbage(std::size_t n) { return Values(n, kGarbage); }

// A stage as the tests drive it. Its input has inColumns columns and each of its nOutputs
// outputs outColumns, all column-major.
using Block = std::function<void(const double* in, double* const* out, int n)>;
struct Stage {
  std::string name;
  int inColumns, outColumns, nOutputs;
  double offset, scale;  // the input's range: offset + scale * u, u in [-1, 1]
  // The whole signal of n samples through trans, into garbage-filled outputs.
  std::function<std::vector<Values>(const Values& in, int n)> whole;
  // A new stream over state arrays that start as garbage, then reset: runs one block.
  std::function<Block()> stream;
};

template <typename Trans>
std::function<std::vector<Values>(const Values&, int)> whole(int nOutputs, int outColumns, Trans trans) {
  return [=](const Values& in, int n) {
    ScratchScope scope;
    std::vector<Values> out(nOutputs, garbage(static_cast<std::size_t>(n) * outColumns));
    trans(in.data(), n, out);
    return out;
  };
}

Stage haircellStage(int nChannels, double fs) {
  return {"haircell " + std::to_string(nChannels),
          nChannels,
          nChannels,
          1,
          0,
          100,
          whole(1, nChannels,
                [=](const double* in, int n, std::vector<Values>& out) {
                  haircell::trans(in, fs, n, nChannels, out[0].data());
                }),
          [=]() -> Block {
            auto cells = std::make_shared<Values>(garbage(3 * nChannels));
            const meddis::State s{cells->data(), cells->data() + nChannels, cells->data() + 2 * nChannels,
                                  nChannels};
            const meddis::Coefficients p = haircell::coefficients(fs);
            meddis::reset(p, s);
            return [cells, s, p](const double* in, double* const* out, int n) {
              meddis::process(p, s, in, out[0], n);
            };
          }};
}

Stage haircellparamStage(int nChannels, double fs, const meddis::Physiology& m) {
  return {"haircellparam " + std::to_string(nChannels),
          nChannels,
          nChannels,
          1,
          0,
          100,
          whole(1, nChannels,
                [=](const double* in, int n, std::vector<Values>& out) {
                  haircellparam::trans(in, fs, n, nChannels, out[0].data(), m.A, m.B, m.g, m.y, m.l, m.r,
                                       m.x);
                }),
          [=]() -> Block {
            auto cells = std::make_shared<Values>(garbage(3 * nChannels));
            const meddis::State s{cells->data(), cells->data() + nChannels, cells->data() + 2 * nChannels,
                                  nChannels};
            const meddis::Coefficients p = haircellparam::coefficients(fs, m);
            meddis::reset(p, s);
            return [cells, s, p](const double* in, double* const* out, int n) {
              meddis::process(p, s, in, out[0], n);
            };
          }};
}

Stage logadaptStage(int nChannels, double fs) {
  // Levels around the stage's working range, some inputs 0 (a log level of -Inf).
  return {"logadapt " + std::to_string(nChannels),
          nChannels,
          nChannels,
          2,
          60,
          60,
          whole(2, nChannels,
                [=](const double* in, int n, std::vector<Values>& out) {
                  logadapt::trans(in, fs, n, nChannels, out[0].data(), out[1].data());
                }),
          [=]() -> Block {
            auto uv = std::make_shared<Values>(garbage(2 * nChannels));
            const logadapt::State s{uv->data(), uv->data() + nChannels, nChannels};
            const logadapt::Coefficients p = logadapt::coefficients(fs);
            logadapt::reset(p, s);
            return [uv, s, p](const double* in, double* const* out, int n) {
              logadapt::process(p, s, in, out[0], out[1], n);
            };
          }};
}

Stage adaptstageStage(int nChannels, double loop) {
  return {"adaptstage " + std::to_string(nChannels),
          nChannels,
          nChannels,
          1,
          101,
          100,
          whole(1, nChannels,
                [=](const double* in, int n, std::vector<Values>& out) {
                  adaptstage::trans(in, n, nChannels, loop, out[0].data());
                }),
          [=]() -> Block {
            auto divisor = std::make_shared<Values>(garbage(nChannels));
            const adaptstage::State s{divisor->data(), nChannels};
            const adaptstage::Coefficients p = adaptstage::coefficients(loop);
            adaptstage::reset(p, s);
            return [divisor, s, p](const double* in, double* const* out, int n) {
              adaptstage::process(p, s, in, out[0], n);
            };
          }};
}

Stage deadtimeStage(int nChannels, double fs) {
  return {"deadtime " + std::to_string(nChannels) + " at " + std::to_string(fs),
          nChannels,
          nChannels,
          1,
          0.05,
          0.05,
          whole(1, nChannels,
                [=](const double* in, int n, std::vector<Values>& out) {
                  deadtime::trans(in, fs, n, nChannels, out[0].data());
                }),
          [=]() -> Block {
            const deadtime::Coefficients p = deadtime::coefficients(fs);
            auto sums = std::make_shared<Values>(garbage(nChannels));
            auto window = std::make_shared<Values>(garbage(deadtime::windowSize(p, nChannels)));
            auto s = std::make_shared<deadtime::State>(
                deadtime::State{sums->data(), window->data(), nChannels, -7});
            deadtime::reset(p, *s);
            return [sums, window, s, p](const double* in, double* const* out, int n) {
              deadtime::process(p, *s, in, out[0], n);
            };
          }};
}

// One chirp filter per column, channel j at centre frequency fc[j].
Stage chirpcascadeStage(const Values& fc, double fs) {
  const int nChannels = static_cast<int>(fc.size());
  return {"chirpcascade " + std::to_string(nChannels),
          nChannels,
          nChannels,
          2,
          0,
          3,
          whole(2, nChannels,
                [=](const double* in, int n, std::vector<Values>& out) {
                  for (int j = 0; j < nChannels; ++j) {
                    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(n) * j;
                    chirpcascade::trans(out[0].data() + at, in + at, n, fc[j], fs, out[1].data() + at);
                  }
                }),
          [=]() -> Block {
            using chirpcascade::kStateDoubles;
            auto storage = std::make_shared<Values>(garbage(kStateDoubles * nChannels));
            auto s = std::make_shared<std::vector<chirpcascade::State>>();
            std::vector<chirpcascade::Coefficients> p;
            for (int j = 0; j < nChannels; ++j) {
              s->push_back(chirpcascade::view(storage->data() + kStateDoubles * j));
              s->back().level = s->back().c = kGarbage;
              chirpcascade::reset(s->back());
              p.push_back(chirpcascade::coefficients(fc[j], fs));
            }
            return [storage, s, p](const double* in, double* const* out, int n) {
              for (std::size_t j = 0; j < p.size(); ++j) {
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(n) * j;
                chirpcascade::process(p[j], (*s)[j], in + at, out[0] + at, out[1] + at, n);
              }
            };
          }};
}

// Coefficients of nChannels channels, each a row: b and a random, stable, with a random
// complex a[0]. real: no imaginary parts (nullptr).
struct Bank {
  int nChannels, nb, na;
  bool real;
  Values bRe, bIm, aRe, aIm;
};
Bank bank(int nChannels, int nb, int na, bool real, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Bank k{nChannels,
         nb,
         na,
         real,
         Values(nChannels * nb),
         Values(nChannels * nb),
         Values(nChannels * na),
         Values(nChannels * na)};
  for (int ch = 0; ch < nChannels; ++ch) {
    std::vector<std::complex<double>> a{1};
    for (int m = 1; m < na; ++m) {  // one pole of radius below 0.9 at a time
      const std::complex<double> pole = std::polar(0.9 * std::fabs(u(rng)), 4 * u(rng));
      a.push_back(0);
      for (std::size_t j = a.size() - 1; j > 0; --j) a[j] -= pole * a[j - 1];
    }
    const std::complex<double> a0{1 + 0.5 * u(rng), real ? 0 : u(rng)};
    for (int m = 0; m < na; ++m) {
      const std::complex<double> v = a[m] * (real ? a0.real() : a0);
      k.aRe[ch + nChannels * m] = v.real();
      k.aIm[ch + nChannels * m] = real ? 0 : v.imag();
    }
    for (int m = 0; m < nb; ++m) {
      k.bRe[ch + nChannels * m] = u(rng);
      k.bIm[ch + nChannels * m] = real ? 0 : u(rng);
    }
  }
  return k;
}

Stage phasorfilterStage(const Bank& k) {
  const int nChannels = k.nChannels, L = k.nb >= k.na ? k.nb : k.na;
  const auto params = [k] {
    return phasorfilter::coefficients(k.bRe.data(), k.real ? nullptr : k.bIm.data(), k.nb, k.aRe.data(),
                                      k.real ? nullptr : k.aIm.data(), k.na, k.nChannels);
  };
  return {"phasorfilter " + std::to_string(nChannels) + " channels, nb " + std::to_string(k.nb) + ", na " +
              std::to_string(k.na),
          1,
          nChannels,
          1,
          0,
          1,
          whole(1, nChannels,
                [=](const double* in, int n, std::vector<Values>& out) {
                  Values re = garbage(L), im = garbage(L);
                  phasorfilter::trans(out[0].data(), in, n, k.bRe.data(), k.real ? nullptr : k.bIm.data(),
                                      k.nb, k.aRe.data(), k.real ? nullptr : k.aIm.data(), k.na, re.data(),
                                      im.data(), nChannels);
                }),
          [=]() -> Block {
            auto p = std::make_shared<phasorfilter::Coefficients>(params());
            auto z = std::make_shared<Values>(garbage(2 * nChannels * (L - 1)));
            const phasorfilter::State s{z->data(), z->data() + nChannels * (L - 1)};
            phasorfilter::reset(*p, s);
            return [p, z, s](const double* in, double* const* out, int n) {
              phasorfilter::process(*p, s, in, out[0], n);
            };
          }};
}

std::vector<Stage> stages() {
  const meddis::Physiology other{3, 250, 2600, 7, 2000, 5000, 80};
  return {
      haircellStage(3, 16000),
      haircellStage(5, 44100),
      haircellparamStage(5, 20000, other),
      logadaptStage(3, 16000),
      logadaptStage(5, 44100),
      adaptstageStage(3, 0.999),
      adaptstageStage(5, 0.9),
      deadtimeStage(3, 16000),  // 16 dead samples
      deadtimeStage(5, 16000),
      deadtimeStage(5, 44100),   // 44
      deadtimeStage(19, 16000),  // two groups of 8 channels and 3 more
      deadtimeStage(9, 999.5),
      deadtimeStage(3, 250000),        // 250, nearly half the signal
      deadtimeStage(3, 2000000),       // 2000, longer than the signal
      deadtimeStage(5, 999.5),         // none: every earlier output counts
      deadtimeStage(3, std::nan("")),  // silent
      deadtimeStage(3, 3e12),          // silent: 3e9 dead samples
      chirpcascadeStage({500, 1000, 4000}, 16000),
      chirpcascadeStage({250, 700, 1500, 3000, 6000}, 20000),
      phasorfilterStage(bank(3, 1, 5, false, 1)),
      phasorfilterStage(bank(5, 3, 2, false, 2)),
      phasorfilterStage(bank(3, 4, 4, true, 3)),
      phasorfilterStage(bank(5, 1, 1, false, 4)),  // no delay line
  };
}

constexpr int kSamples = 600;

// The input, every column within the stage's range, with values no model expects planted in
// it. Infinities and NaN come late: the samples before them still say something.
enum class Planted { nothing, denormals, infinities, nan };
struct Input {
  const char* name;
  Planted planted;
};
const Input kInputs[] = {{"clean", Planted::nothing},
                         {"denormals and zeros", Planted::denormals},
                         {"infinities", Planted::infinities},
                         {"NaN", Planted::nan}};

Values input(const Stage& stage, Planted planted, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Values x(static_cast<std::size_t>(kSamples) * stage.inColumns);
  for (double& v : x) v = stage.offset + stage.scale * u(rng);
  const double denormals[] = {std::numeric_limits<double>::denorm_min(), -4e-320, 2.2e-310, 0.0, -0.0};
  for (int j = 0; j < stage.inColumns; ++j) {
    double* const column = x.data() + static_cast<std::ptrdiff_t>(kSamples) * j;
    const int late = kSamples * 3 / 5 + (17 * j) % 160;  // late + 40 stays in the column
    switch (planted) {
      case Planted::nothing:
        break;
      case Planted::denormals:
        for (int i = j; i < kSamples; i += 7) column[i] = denormals[(i / 7) % 5];
        break;
      case Planted::infinities:
        column[late] = HUGE_VAL;
        column[late + 40] = -HUGE_VAL;
        break;
      case Planted::nan:
        column[late] = std::nan("");
        break;
    }
  }
  return x;
}

// Piece sizes that add up to kSamples.
struct Partition {
  std::string name;
  std::vector<int> sizes;
};
std::vector<int> cycled(const std::vector<int>& pattern) {
  std::vector<int> sizes;
  for (int total = 0, k = 0; total < kSamples; ++k) {
    const int n = std::min(pattern[k % pattern.size()], kSamples - total);
    sizes.push_back(n);
    total += n;
  }
  return sizes;
}
std::vector<Partition> partitions() {
  std::vector<Partition> p = {
      {"whole", {kSamples}},
      {"single samples", cycled({1})},
      {"1 to 15 samples", cycled({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
      {"across a 16-sample window", cycled({15, 17, 16, 31, 1, 33, 47, 0})},
      {"long pieces", cycled({299, 1, 251, 49})},
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(0, 60);
    std::vector<int> sizes;
    for (int total = 0; total < kSamples;) {
      const int n = std::min(size(rng), kSamples - total);
      sizes.push_back(n);
      total += n;
    }
    p.push_back({"random, seed " + std::to_string(seed), sizes});
  }
  return p;
}

// The stage's outputs from a fresh stream over the pieces: each piece copied into a block of
// its own, outputs into blocks of garbage.
std::vector<Values> inPieces(const Stage& stage, const Values& x, const std::vector<int>& sizes) {
  std::vector<Values> out(stage.nOutputs, garbage(x.size() / stage.inColumns * stage.outColumns));
  const Block block = stage.stream();
  int start = 0;
  for (const int n : sizes) {
    Values in(static_cast<std::size_t>(n) * stage.inColumns);
    for (int j = 0; j < stage.inColumns; ++j)
      for (int i = 0; i < n; ++i) in[i + n * j] = x[start + i + kSamples * j];
    std::vector<Values> pieces(stage.nOutputs, garbage(static_cast<std::size_t>(n) * stage.outColumns));
    std::vector<double*> to;
    for (Values& piece : pieces) to.push_back(piece.data());
    block(in.data(), to.data(), n);
    for (int m = 0; m < stage.nOutputs; ++m)
      for (int j = 0; j < stage.outColumns; ++j)
        for (int i = 0; i < n; ++i) out[m][start + i + kSamples * j] = pieces[m][i + n * j];
    start += n;
  }
  return out;
}

TEST(Resumable, PiecesGiveTheBitsOfTheWholeSignal) {
  const std::vector<Partition> cuts = partitions();
  unsigned seed = 0;
  for (const Stage& stage : stages()) {
    for (const Input& kind : kInputs) {
      const Values x = input(stage, kind.planted, ++seed);
      const std::vector<Values> expected = stage.whole(x, kSamples);
      for (const Partition& cut : cuts) {
        const std::vector<Values> got = inPieces(stage, x, cut.sizes);
        for (int m = 0; m < stage.nOutputs; ++m) {
          for (std::size_t k = 0; k < got[m].size(); ++k) {
            if (bits(got[m][k]) != bits(expected[m][k])) {
              ADD_FAILURE() << stage.name << ", " << kind.name << " input, " << cut.name << ": output "
                            << m + 1 << " differs first at sample " << k % kSamples << " of channel "
                            << k / kSamples << ": " << got[m][k] << " in pieces, " << expected[m][k]
                            << " whole";
              break;
            }
          }
        }
      }
    }
  }
}

TEST(Resumable, DeadtimeWindowHoldsTheLastOutputsBySlot) {
  // After any cut, slot t % deadSamples of channel c holds the output of sample t, for the
  // last deadSamples samples; a silent rate or one with no dead samples needs no window.
  const deadtime::Coefficients p = deadtime::coefficients(16000);
  ASSERT_EQ(p.deadSamples, 16);
  EXPECT_EQ(deadtime::windowSize(p, 3), 48u);
  EXPECT_EQ(deadtime::windowSize(deadtime::coefficients(999.5), 3), 0u);
  EXPECT_EQ(deadtime::windowSize(deadtime::coefficients(std::nan("")), 3), 0u);
  EXPECT_TRUE(deadtime::coefficients(2147483648000.0).silent);
  EXPECT_FALSE(deadtime::coefficients(2147483647000.0).silent);

  const Values x = input(deadtimeStage(3, 16000), Planted::nothing, 7);
  Values sums = garbage(3), window = garbage(deadtime::windowSize(p, 3)), out(x.size());
  deadtime::State s{sums.data(), window.data(), 3, 0};
  deadtime::reset(p, s);
  int start = 0;
  for (const int n : cycled({5, 23, 11})) {
    Values in(static_cast<std::size_t>(n) * 3), y(in.size(), kGarbage);
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < n; ++i) in[i + n * c] = x[start + i + kSamples * c];
    deadtime::process(p, s, in.data(), y.data(), n);
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < n; ++i) out[start + i + kSamples * c] = y[i + n * c];
    start += n;
    ASSERT_EQ(s.seen, start);
    for (int c = 0; c < 3; ++c)
      for (int t = std::max(0, start - 16); t < start; ++t)
        ASSERT_EQ(bits(window[c * 16 + t % 16]), bits(out[t + kSamples * c]))
            << "channel " << c << ", sample " << t << ", after " << start;
  }
}

TEST(Resumable, DeadtimeChannelsTogetherAreEachChannelAlone) {
  // Channels run in groups: each column of 19 (two groups of 8 and 3 more) has the bits of
  // its own one-channel run.
  for (double fs : {16000.0, 999.5}) {
    const Stage all = deadtimeStage(19, fs), one = deadtimeStage(1, fs);
    const Values x = input(all, Planted::nothing, 11);
    const Values y = all.whole(x, kSamples)[0];
    for (int c = 0; c < 19; ++c) {
      const auto column = x.begin() + static_cast<std::ptrdiff_t>(kSamples) * c;
      const Values alone = one.whole(Values(column, column + kSamples), kSamples)[0];
      for (int i = 0; i < kSamples; ++i)
        ASSERT_EQ(bits(y[i + kSamples * c]), bits(alone[i])) << fs << ", channel " << c << " at " << i;
    }
  }
}

TEST(Resumable, PhasorfilterLineOfTheLastChannelIsWhatTransReturns) {
  // trans leaves the last channel's delay line in its state, newest first, then a 0: the
  // line a stream of the same channels holds at the end.
  const Bank k = bank(3, 2, 4, false, 9);
  const Stage stage = phasorfilterStage(k);
  const Values x = input(stage, Planted::nothing, 5);
  Values out(static_cast<std::size_t>(kSamples) * 3), re = garbage(4), im = garbage(4);
  phasorfilter::trans(out.data(), x.data(), kSamples, k.bRe.data(), k.bIm.data(), 2, k.aRe.data(),
                      k.aIm.data(), 4, re.data(), im.data(), 3);

  const phasorfilter::Coefficients p =
      phasorfilter::coefficients(k.bRe.data(), k.bIm.data(), 2, k.aRe.data(), k.aIm.data(), 4, 3);
  Values zRe = garbage(9), zIm = garbage(9), y(out.size());
  const phasorfilter::State s{zRe.data(), zIm.data()};
  phasorfilter::reset(p, s);
  phasorfilter::process(p, s, x.data(), y.data(), 250);
  phasorfilter::process(p, s, x.data() + 250, y.data(), kSamples - 250);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(bits(zRe[6 + j]), bits(re[j])) << j;
    EXPECT_EQ(bits(zIm[6 + j]), bits(im[j])) << j;
  }
  EXPECT_EQ(bits(re[3]), 0u);
  EXPECT_EQ(bits(im[3]), 0u);
}

}  // namespace
}  // namespace corti::test
