// The vector forms against the scalar reference, on every target the kernels were compiled
// for that this machine runs: the same bits for every output and the state left behind, with
// NaN, infinities and denormals in the signal, channel counts that fill no vector (1, 3, 5,
// 33) and the chain's 64, sample counts from 0 to several hundred (whole vectors of samples
// and the rest), and the signal in pieces.
#include <gtest/gtest.h>
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "chain/gammachirp.h"
#include "compression/softclip.h"
#include "filterbanks/phasorfilter.h"
#include "frame/scratch.h"
#include "neural/adaptstage.h"
#include "neural/deadtime.h"
#include "simd/exp.h"
#include "simd/sincos.h"
#include "tests/support.h"
#include "transduction/haircell.h"
#include "transduction/haircellparam.h"
#include "transduction/meddis.h"

namespace corti::test {
namespace {

using Values = std::vector<double>;

// What a buffer holds before a kernel writes it: a NaN no kernel computes.
const double kGarbage = fromBits(0x7ff8deadbeef1234u);

// Runs f once with each target the machine supports as the only one, then lets the kernels
// pick the best again.
void onEveryTarget(const std::function<void(const char* target)>& f) {
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (std::int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    f(hwy::TargetName(target));
  }
  hwy::SetSupportedTargetsForTest(0);
}

// The form a kernel runs in: the scalar form, or the vector form with the groups per bundle
// it picks (0) or with a given count (1 .. lanes::kMaxGroups, where the kernel can be given one;
// a count past the most a target's bundles have is its own pick).
constexpr int kScalar = -1, kPicked = 0;

// One kernel as the test drives it: from a fresh state, the signal of n samples and
// nChannels channels (one column for the filterbank) cut into pieces of the given sizes,
// by the vector form or, in one piece, by the scalar form. Returns every output and then
// the state, in one array.
struct Kernel {
  std::string name;
  bool oneInput;         // a single input column for every channel
  double offset, scale;  // the signal's range: offset + scale * u, u in [-1, 1]
  std::function<Values(const Values& x, int n, int nChannels, const std::vector<int>& pieces, int form)> run;
  bool grouped = true;  // takes a count of groups per bundle
};

// Runs block(from, size, in, out) over the pieces: each piece copied into a block of its
// own, the outputs copied out of blocks that start as garbage.
Values inPieces(const Values& x, int n, int inColumns, int outColumns, const std::vector<int>& pieces,
                const std::function<void(const double* in, double* out, int size)>& block) {
  Values out(static_cast<std::size_t>(n) * outColumns, kGarbage);
  int start = 0;
  for (const int size : pieces) {
    Values in(static_cast<std::size_t>(size) * inColumns),
        y(static_cast<std::size_t>(size) * outColumns, kGarbage);
    for (int j = 0; j < inColumns; ++j)
      for (int i = 0; i < size; ++i) in[i + size * j] = x[start + i + static_cast<std::size_t>(n) * j];
    block(in.data(), y.data(), size);
    for (int j = 0; j < outColumns; ++j)
      for (int i = 0; i < size; ++i) out[start + i + static_cast<std::size_t>(n) * j] = y[i + size * j];
    start += size;
  }
  return out;
}

Values joined(Values a, const Values& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Kernel hairCell(const std::string& name, const meddis::Coefficients& p) {
  return {name, false, 0, 100,
          [p](const Values& x, int n, int nChannels, const std::vector<int>& pieces, int form) {
            Values cells(3 * nChannels, kGarbage);
            const meddis::State s{cells.data(), cells.data() + nChannels, cells.data() + 2 * nChannels,
                                  nChannels};
            meddis::reset(p, s);
            const Values y =
                inPieces(x, n, nChannels, nChannels, pieces, [&](const double* in, double* out, int m) {
                  if (form == kScalar)
                    meddis::processScalar(p, s, in, out, m);
                  else
                    meddis::processGroups(p, s, in, out, m, form);
                });
            return joined(y, cells);
          }};
}

// nLoops loops in series with loop coefficients 0.9, 0.99, ...; the scalar form runs them
// one after the other.
Kernel loops(int nLoops) {
  return {"adaptstage, " + std::to_string(nLoops) + " loops in series",
          false,
          101,
          100,
          [nLoops](const Values& x, int n, int nChannels, const std::vector<int>& pieces, int form) {
            const bool scalar = form == kScalar;
            std::vector<adaptstage::Coefficients> p;
            Values divisors(static_cast<std::size_t>(nLoops) * nChannels, kGarbage);
            std::vector<adaptstage::State> s;
            for (int l = 0; l < nLoops; ++l) {
              p.push_back(adaptstage::coefficients(1 - std::pow(0.1, 1 + l % 3)));
              s.push_back({divisors.data() + static_cast<std::size_t>(l) * nChannels, nChannels});
              adaptstage::reset(p[l], s[l]);
            }
            const Values y =
                inPieces(x, n, nChannels, nChannels, pieces, [&](const double* in, double* out, int m) {
                  if (!scalar && nLoops == 1) return adaptstage::process(p[0], s[0], in, out, m);
                  if (!scalar) return adaptstage::processSeries(p.data(), s.data(), nLoops, in, out, m);
                  for (int l = 0; l < nLoops; ++l)
                    adaptstage::processScalar(p[l], s[l], l == 0 ? in : out, out, m);
                });
            return joined(y, divisors);
          },
          false};
}

// deadtime at sampling rate fs, from reset: with its window, or without one (as trans runs
// it: the whole signal in one block, whatever the pieces); the scalar form runs the signal
// whole with the same kind of state. Returns the outputs, the sums and the window.
Kernel deadTime(double fs, bool window) {
  return {
      "deadtime, fs " + std::to_string(static_cast<int>(fs)) + (window ? "" : ", no window"), false, 0.005,
      0.005, [fs, window](const Values& x, int n, int nChannels, const std::vector<int>& pieces, int form) {
        const deadtime::Coefficients p = deadtime::coefficients(fs);
        Values sums(nChannels, kGarbage), lines(window ? deadtime::windowSize(p, nChannels) : 0, kGarbage);
        deadtime::State s{sums.data(), lines.empty() ? nullptr : lines.data(), nChannels, 0};
        deadtime::reset(p, s);
        const std::vector<int> whole = {n};
        const Values y = inPieces(x, n, nChannels, nChannels, window ? pieces : whole,
                                  [&](const double* in, double* out, int m) {
                                    if (form == kScalar)
                                      deadtime::processScalar(p, s, in, out, m);
                                    else
                                      deadtime::processGroups(p, s, in, out, m, form);
                                  });
        return joined(joined(y, sums), lines);
      }};
}

// nChannels random stable channels of nb and na coefficients, as phasorfilter::params
// reads them.
struct Bank {
  int nb, na, nChannels;
  Values bRe, bIm, aRe, aIm;
  phasorfilter::Coefficients coefficients() const {
    return phasorfilter::coefficients(bRe.data(), bIm.data(), nb, aRe.data(), aIm.data(), na, nChannels);
  }
};
Bank bank(int nb, int na, int nChannels) {
  std::mt19937 rng(static_cast<unsigned>(nb * 31 + na));
  std::uniform_real_distribution<double> u(-1, 1);
  Bank k{nb,
         na,
         nChannels,
         Values(nChannels * nb),
         Values(nChannels * nb),
         Values(nChannels * na),
         Values(nChannels * na)};
  for (int ch = 0; ch < nChannels; ++ch) {
    std::vector<std::complex<double>> a{{1 + 0.5 * u(rng), u(rng)}};
    for (int m = 1; m < na; ++m) a.push_back(std::polar(0.8 / m, 4 * u(rng)));
    for (int m = 0; m < na; ++m) {
      k.aRe[ch + nChannels * m] = a[m].real();
      k.aIm[ch + nChannels * m] = a[m].imag();
    }
    for (int m = 0; m < nb; ++m) {
      k.bRe[ch + nChannels * m] = u(rng);
      k.bIm[ch + nChannels * m] = u(rng);
    }
  }
  return k;
}

Kernel filterbank(int nb, int na) {
  return {"phasorfilter, nb " + std::to_string(nb) + ", na " + std::to_string(na), true, 0, 1,
          [nb, na](const Values& x, int n, int nChannels, const std::vector<int>& pieces, int form) {
            const phasorfilter::Coefficients p = bank(nb, na, nChannels).coefficients();
            const std::size_t line = static_cast<std::size_t>(nChannels) * (p.L - 1);
            Values z(2 * line, kGarbage);
            const phasorfilter::State s{z.data(), z.data() + line};
            phasorfilter::reset(p, s);
            const Values y = inPieces(x, n, 1, nChannels, pieces, [&](const double* in, double* out, int m) {
              if (form == kScalar)
                phasorfilter::processScalar(p, s, in, out, m);
              else
                phasorfilter::processGroups(p, s, in, out, m, 0, nChannels, form);
            });
            return joined(y, z);
          }};
}

// The gammachirp's compensation filter over channels of their own centre frequencies at
// 44.1 kHz, each channel's signal a level of its own: from about 55 dB SPL (c within its
// bounds and at the lower one) down by 30 dB a channel to below `quiet` (c at the upper bound
// and the level at its quietest), so that c both changes and keeps its bits from sample to
// sample. The scalar form runs each channel alone. Returns the outputs, the level tracks
// and the states.
Kernel compensation() {
  return {"gammachirp", false, 0, 300,
          [](const Values& x, int n, int nChannels, const std::vector<int>& pieces, int form) {
            std::vector<gammachirp::Coefficients> p;
            std::vector<gammachirp::State> s(nChannels);
            Values scaled = x;
            for (int ch = 0; ch < nChannels; ++ch) {
              p.push_back(gammachirp::coefficients(100 * std::pow(1.07, ch), 44100));
              gammachirp::reset(s[ch]);
              const double factor = std::pow(10.0, -1.5 * (ch % 5));
              for (int i = 0; i < n; ++i) scaled[static_cast<std::size_t>(n) * ch + i] *= factor;
            }
            const Values y = inPieces(scaled, n, nChannels, 2 * nChannels, pieces,
                                      [&](const double* in, double* out, int m) {
                                        const std::size_t stride = static_cast<std::size_t>(m);
                                        double* const level = out + stride * nChannels;
                                        if (form != kScalar)
                                          return gammachirp::processGroups(p.data(), s.data(), in, out, level,
                                                                           stride, nChannels, m, form);
                                        for (int ch = 0; ch < nChannels; ++ch)
                                          gammachirp::process(p[ch], s[ch], in + stride * ch,
                                                              out + stride * ch, level + stride * ch, m);
                                      });
            Values states;
            for (const gammachirp::State& one : s) {
              states.insert(states.end(), one.s1, one.s1 + gammachirp::kSections);
              states.insert(states.end(), one.s2, one.s2 + gammachirp::kSections);
              states.push_back(one.rectified);
              states.push_back(one.level);
            }
            return joined(y, states);
          }};
}

std::vector<Kernel> kernels() {
  return {
      hairCell("haircell", haircell::coefficients(44100)),
      hairCell("haircellparam", haircellparam::coefficients(16000, {3, 250, 2600, 7, 2000, 5000, 80})),
      // Replenishment rates of no sign, of the wrong sign, unbounded and NaN: the free pool's
      // refill is then not simply the larger of it and 0.
      hairCell("haircellparam, y = 0", haircellparam::coefficients(16000, {3, 250, 2600, 0, 2000, 5000, 80})),
      hairCell("haircellparam, y < 0",
               haircellparam::coefficients(16000, {3, 250, 2600, -7, 2000, 5000, 80})),
      hairCell("haircellparam, y = Inf",
               haircellparam::coefficients(16000, {3, 250, 2600, HUGE_VAL, 2000, 5000, 80})),
      hairCell("haircellparam, y NaN",
               haircellparam::coefficients(16000, {3, 250, 2600, std::nan(""), 2000, 5000, 80})),
      loops(1),
      loops(5),
      loops(7),          // a pass of five, then one of two over the output
      filterbank(1, 5),  // the filterbank's fourth order
      filterbank(3, 2),
      filterbank(4, 4),
      filterbank(1, 1),   // no delay line
      filterbank(2, 20),  // longer than the lanes hold: the scalar form
      // Dead times of 44 samples, of four (the widest vector's samples here), of fewer than
      // some vectors hold (the scalar form on those targets), and none.
      deadTime(44100, true),
      deadTime(44100, false),
      deadTime(4000, true),
      deadTime(3000, true),
      deadTime(2000, false),
      deadTime(999, true),
      compensation(),
  };
}

// The values no model expects, planted in a signal of the kernel's range: denormals and
// signed zeros, infinities of both signs, NaN, or all of them in one signal.
enum class Planted { nothing, denormals, infinities, nan, everything };
struct Input {
  const char* name;
  Planted planted;
};
const Input kInputs[] = {{"clean", Planted::nothing},
                         {"denormals and zeros", Planted::denormals},
                         {"infinities", Planted::infinities},
                         {"NaN", Planted::nan},
                         {"NaN, infinities and denormals", Planted::everything}};

Values signal(const Kernel& k, int n, int columns, Planted planted, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Values x(static_cast<std::size_t>(n) * columns);
  for (double& v : x) v = k.offset + k.scale * u(rng);
  const double denormals[] = {std::numeric_limits<double>::denorm_min(), -4e-320, 2.2e-310, 0.0, -0.0};
  const bool all = planted == Planted::everything;
  for (int j = 0; j < columns; ++j) {
    double* const column = x.data() + static_cast<std::size_t>(n) * j;
    if (all || planted == Planted::denormals)
      for (int i = j % 7; i < n; i += 7) column[i] = denormals[(i / 7) % 5];
    const int late = n / 2 + (5 * j) % (n / 4 + 1);
    if (n == 0) continue;
    if (all || planted == Planted::infinities) {
      column[late] = HUGE_VAL;
      column[(late + 40) % n] = -HUGE_VAL;
    }
    if (all || planted == Planted::nan) column[(late + 13) % n] = std::nan("");
  }
  return x;
}

// Pieces of n samples: whole, then sizes that straddle vectors of samples.
std::vector<std::vector<int>> cuts(int n) {
  std::vector<std::vector<int>> c = {{n}};
  for (const std::vector<int>& pattern :
       {std::vector<int>{1, 3, 2, 7}, std::vector<int>{129, 1, 250, 0, 37}}) {
    std::vector<int> sizes;
    for (int total = 0, k = 0; total < n; ++k) {
      const int size = std::min(pattern[k % pattern.size()], n - total);
      sizes.push_back(size);
      total += size;
    }
    c.push_back(sizes);
  }
  return c;
}

TEST(Vector, EveryTargetTheMachineRunsIsCompiled) {
  // Highway compiles AVX3_DL only when asked: the build asks wherever it can.
  const std::int64_t x86 = HWY_SSSE3 | HWY_SSE4 | HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL;
  const std::int64_t missing = hwy::SupportedTargets() & HWY_ENABLED(x86) & ~HWY_TARGETS;
  EXPECT_EQ(missing, 0) << hwy::TargetName(missing & -missing) << " runs here but is not compiled";
}

TEST(Vector, EveryTargetGivesTheBitsOfTheScalarForm) {
  const std::vector<Kernel> all = kernels();
  onEveryTarget([&](const char* target) {
    unsigned seed = 0;
    for (const Kernel& k : all) {
      for (const int nChannels : {1, 3, 5, 12, 33, 64}) {  // 12 on AVX2: a whole bundle and one group alone
        for (const int n : {0, 1, 7, 600}) {
          for (const Input& input : kInputs) {
            if (n == 0 && input.planted != Planted::nothing) continue;
            const Values x = signal(k, n, k.oneInput ? 1 : nChannels, input.planted, ++seed);
            const Values expected = k.run(x, n, nChannels, {n}, kScalar);
            for (const std::vector<int>& pieces : cuts(n)) {
              const Values got = k.run(x, n, nChannels, pieces, kPicked);
              ASSERT_EQ(got.size(), expected.size());
              for (std::size_t e = 0; e < got.size(); ++e) {
                if (same(got[e], expected[e])) continue;
                const std::size_t outputs = static_cast<std::size_t>(n) * nChannels;
                ADD_FAILURE() << target << ", " << k.name << ", " << nChannels << " channels, " << n
                              << " samples in " << pieces.size() << " pieces, " << input.name << ": "
                              << (e < outputs ? "output" : "state") << " differs first at element "
                              << (e < outputs ? e : e - outputs) << ": " << got[e] << ", scalar "
                              << expected[e];
                break;
              }
            }
          }
        }
      }
    }
  });
}

TEST(Vector, EveryCountOfGroupsGivesTheBitsOfTheScalarForm) {
  // The counts a kernel does not pick on a target are still what the benchmarks measure it
  // against: a whole bundle of each and the bundles of fewer groups after it (37 channels),
  // in pieces that straddle vectors of samples.
  const int n = 301, nChannels = 37;
  const std::vector<int> pieces = cuts(n).back();
  for (const Kernel& k : kernels()) {
    if (!k.grouped) continue;
    const Values x = signal(k, n, k.oneInput ? 1 : nChannels, Planted::everything, 11);
    const Values expected = k.run(x, n, nChannels, {n}, kScalar);
    onEveryTarget([&](const char* target) {
      for (int groups = 1; groups <= lanes::kMaxGroups; ++groups) {
        const Values got = k.run(x, n, nChannels, pieces, groups);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t e = 0; e < got.size(); ++e)
          ASSERT_TRUE(same(got[e], expected[e]))
              << target << ", " << k.name << ", " << groups << " groups: element " << e << ": " << got[e]
              << ", scalar " << expected[e];
      }
    });
  }
}

TEST(Vector, WholeSignalsOnEveryTargetGiveTheScalarBits) {
  // trans, as the plug-ins call it: the bits of the scalar form from rest; for the
  // filterbank also the line it leaves, the last channel's and then a 0.
  const int n = 999, nChannels = 37;
  const Values x = signal(hairCell("", haircell::coefficients(44100)), n, nChannels, Planted::everything, 5);
  const Values positive = signal(loops(1), n, nChannels, Planted::everything, 6);
  const Values one = signal(filterbank(1, 5), n, 1, Planted::everything, 7);
  for (const Bank& k : {bank(1, 5, nChannels), bank(3, 7, nChannels), bank(2, 20, 3)}) {
    const phasorfilter::Coefficients p = k.coefficients();
    Values lines(2 * static_cast<std::size_t>(k.nChannels) * (p.L - 1));
    const std::size_t last = static_cast<std::size_t>(k.nChannels - 1) * (p.L - 1);
    const phasorfilter::State s{lines.data(), lines.data() + lines.size() / 2};
    phasorfilter::reset(p, s);
    Values want(static_cast<std::size_t>(n) * k.nChannels);
    phasorfilter::processScalar(p, s, one.data(), want.data(), n);
    onEveryTarget([&](const char* target) {
      SCOPED_TRACE(std::string(target) + ", phasorfilter nb " + std::to_string(k.nb) + ", na " +
                   std::to_string(k.na));
      Values got(want.size(), kGarbage), re(p.L, kGarbage), im(p.L, kGarbage);
      phasorfilter::trans(got.data(), one.data(), n, k.bRe.data(), k.bIm.data(), k.nb, k.aRe.data(),
                          k.aIm.data(), k.na, re.data(), im.data(), k.nChannels);
      for (std::size_t e = 0; e < got.size(); ++e)
        ASSERT_TRUE(same(got[e], want[e])) << "at " << e << ": " << got[e] << ", scalar " << want[e];
      for (int j = 0; j + 1 < p.L; ++j) {
        EXPECT_TRUE(same(re[j], s.zRe[last + j])) << j;
        EXPECT_TRUE(same(im[j], s.zIm[last + j])) << j;
      }
      EXPECT_EQ(bits(re[p.L - 1]), 0u);
      EXPECT_EQ(bits(im[p.L - 1]), 0u);
    });
  }

  const meddis::Coefficients cell = haircell::coefficients(44100);
  Values cells(3 * nChannels), divisor(nChannels), cleft(x.size()), adapted(x.size());
  const meddis::State c{cells.data(), cells.data() + nChannels, cells.data() + 2 * nChannels, nChannels};
  meddis::reset(cell, c);
  meddis::processScalar(cell, c, x.data(), cleft.data(), n);
  const adaptstage::Coefficients loop = adaptstage::coefficients(0.99);
  adaptstage::reset(loop, {divisor.data(), nChannels});
  adaptstage::processScalar(loop, {divisor.data(), nChannels}, positive.data(), adapted.data(), n);
  onEveryTarget([&](const char* target) {
    SCOPED_TRACE(target);
    ScratchScope scope;
    Values got(x.size(), kGarbage);
    haircell::trans(x.data(), 44100, n, nChannels, got.data());
    for (std::size_t e = 0; e < got.size(); ++e) ASSERT_TRUE(same(got[e], cleft[e])) << "haircell at " << e;
    adaptstage::trans(positive.data(), n, nChannels, 0.99, got.data());
    for (std::size_t e = 0; e < got.size(); ++e)
      ASSERT_TRUE(same(got[e], adapted[e])) << "adaptstage at " << e;
  });
}

// softclip's tanh: the C library's bits on every target, whichever form the target picks,
// over every branch of the library's algorithm (|x| from 2^-60 to 2^6, log-uniform, and
// uniform on -25 .. 25), the non-finite and denormal elements, and lengths that fill no
// vector.
TEST(SoftclipTanh, EveryTargetGivesTheLibrarysBits) {
  std::mt19937_64 random(20261225);
  Values x = {0.0,       -0.0,         5e-324, -1e-310, 0x1p-55, HUGE_VAL,
              -HUGE_VAL, std::nan(""), 1e300,  -22.0,   -0x1p-1, 0x1.c06da0dd7a8fbp-4};
  std::uniform_real_distribution<double> exponent(-60, 6), wide(-25, 25);
  for (int k = 0; k < 1 << 20; ++k) {
    const double m = std::exp2(exponent(random));
    x.push_back(k % 3 == 0 ? wide(random) : random() & 1 ? -m : m);
  }
  Values want(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) want[k] = std::tanh(x[k]);
  onEveryTarget([&](const char* target) {
    for (const std::size_t n : {x.size(), std::size_t{13}, std::size_t{5}}) {
      Values got(n, kGarbage);
      softclip::trans(x.data(), static_cast<int>(n), 1, got.data());
      std::size_t wrong = 0;
      for (std::size_t k = 0; k < n; ++k) wrong += !same(got[k], want[k]);
      for (std::size_t k = 0; k < n && wrong; ++k)
        ASSERT_TRUE(same(got[k], want[k])) << target << ", form " << static_cast<int>(softclip::tanhForm())
                                           << ": " << wrong << " wrong, first at x = " << x[k];
    }
  });
}

// Whether the GNU C library runs its generic build, which rounds every operation: where the
// processor lacks FMA or AVX2, or where the test's environment hides them (then it says so).
#if defined(__GLIBC__) && defined(__x86_64__)
bool genericLibrary() {
  const char* libm = std::getenv("CORTI_TEST_LIBM");
  return (libm && std::strcmp(libm, "generic") == 0) ||
         !(__builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2"));
}
#endif

// The vector forms are what runs: with the GNU C library on x86-64, the form that rounds as the
// library's build for the processor does (the library picks its FMA build where the processor
// has FMA and AVX2, or where the test's environment hides them, its generic one), on every
// target that can round that way. A mistake in a form fails here, not merely falls back.
TEST(SoftclipTanh, TheTargetsRunTheLibrarysRoundingInVectors) {
#if !defined(__GLIBC__) || !defined(__x86_64__)
  GTEST_SKIP() << "the vector forms are checked against the GNU C library's tanh on x86-64";
#else
  const bool generic = genericLibrary();
  onEveryTarget([&](const char* target) {
    const double x[1] = {0.25};
    double y[1];
    const bool fusedRuns = softclip::tanhWith(softclip::TanhForm::fused, x, y, 1);
    const softclip::TanhForm want = generic     ? softclip::TanhForm::separate
                                    : fusedRuns ? softclip::TanhForm::fused
                                                : softclip::TanhForm::library;
    EXPECT_EQ(static_cast<int>(softclip::tanhForm()), static_cast<int>(want)) << target;
  });
#endif
}

// exp in lanes: the C library's bits on every target, whichever form the target picks, over
// every branch and edge of the library's algorithm: the ends of its main path, |x| from 2^-60
// to 2^11 log-uniform (the tiny arguments, the large ones and the infinite results), x on
// -750 .. 710 (results that overflow, and that underflow to denormals and to 0) and on
// -16 .. 0 (the gammachirp's radii), both signs, the non-finite and denormal arguments, in
// vectors that mix the main path with the rest; and lengths that fill no vector.
TEST(ExpLanes, EveryTargetGivesTheLibrarysBits) {
  std::mt19937_64 random(20261226);
  Values x = {
      0.0,     -0.0,    5e-324,   -1e-310,   0x1p-54,      -0x1p-54,      std::nextafter(0x1p-54, 0.0),
      512.0,   -512.0,  511.999,  -511.999,  709.78,       709.79,        -708.4,
      -745.13, -745.14, HUGE_VAL, -HUGE_VAL, std::nan(""), -std::nan(""), 1e300};
  std::uniform_real_distribution<double> exponent(-60, 11), wide(-750, 710), radii(-16, 0);
  for (int k = 0; k < 1 << 20; ++k) {
    const double m = std::exp2(exponent(random));
    x.push_back(k % 3 == 0 ? wide(random) : k % 3 == 1 ? radii(random) : random() & 1 ? -m : m);
  }
  Values want(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) want[k] = std::exp(x[k]);
  onEveryTarget([&](const char* target) {
    for (const std::size_t n : {x.size(), std::size_t{13}, std::size_t{5}, std::size_t{1}}) {
      Values got(n, kGarbage);
      ASSERT_TRUE(vexp::expWith(vexp::form(), x.data(), got.data(), n)) << target;
      std::size_t wrong = 0;
      for (std::size_t k = 0; k < n; ++k) wrong += !same(got[k], want[k]);
      for (std::size_t k = 0; k < n && wrong; ++k)
        ASSERT_TRUE(same(got[k], want[k])) << target << ", form " << static_cast<int>(vexp::form()) << ": "
                                           << wrong << " wrong, first at x = " << x[k];
    }
  });
}

// The vector forms are what runs, as for softclip's tanh: the form that rounds as the
// library's build does, on every target that can round that way, and the fused form only
// on targets that fuse.
TEST(ExpLanes, TheTargetsRunTheLibrarysRoundingInVectors) {
#if !defined(__GLIBC__) || !defined(__x86_64__)
  GTEST_SKIP() << "the vector forms are checked against the GNU C library's exp on x86-64";
#else
  const bool generic = genericLibrary();
  onEveryTarget([&](const char* target) {
    const double x[1] = {-0.25};
    double y[1];
    const bool fusedRuns = vexp::expWith(vexp::Form::fused, x, y, 1);
    const bool native = std::strcmp(target, "AVX2") == 0 || std::strncmp(target, "AVX3", 4) == 0;
    EXPECT_EQ(fusedRuns, native) << target;
    const vexp::Form want = generic     ? vexp::Form::separate
                            : fusedRuns ? vexp::Form::fused
                                        : vexp::Form::library;
    EXPECT_EQ(static_cast<int>(vexp::form()), static_cast<int>(want)) << target;
  });
#endif
}

// The vector sin and cos: the C library's bits on every target, whichever form the target
// picks, over every branch of the library's algorithm and the edges between them (the
// high words that part the branches, the table's points i / 128 and the midpoints between
// them, of |x| and of pi/2 - |x|), both signs, zeros, denormals, arguments beyond the vector
// forms' range and non-finite ones amid the others, |x| log-uniform from 2^-60 to 4 and
// uniform below 2.5 and 4, and lengths that fill no vector. The library's values are its sin
// and cos of one argument taken together, as the chain's scalar forms take them.
TEST(SinCosLanes, EveryTargetGivesTheLibrarysBits) {
  const double halfPi = 0x1.921fb54442d18p+0;
  Values x = {0.0, -0.0, 5e-324, -1e-310, 0x1p-1022, HUGE_VAL, -HUGE_VAL, std::nan(""), 1e300, -3.0, 1e-300};
  const auto around = [&](double v) {
    for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, 1e9)}) {
      x.push_back(w);
      x.push_back(-w);
    }
  };
  for (double e : {0x1p-27, 0x1p-26, 0.126, fromBits(0x3feb600000000000u), fromBits(0x400368fd00000000u),
                   halfPi, halfPi - 0.126, halfPi + 0.126})
    around(e);
  for (int i = 0; i < 128; ++i)
    for (double v : {i / 128.0, (i + 0.5) / 128.0}) {
      around(v);
      around(halfPi - v);
      around(halfPi + v);
    }
  std::mt19937_64 random(20261226);
  std::uniform_real_distribution<double> exponent(-60, 2), inRange(-2.5, 2.5), wide(-4, 4);
  while (x.size() < (1u << 20)) {
    const double m = std::exp2(exponent(random));
    const int kind = static_cast<int>(x.size() % 3);
    x.push_back(kind == 0 ? inRange(random) : kind == 1 ? (random() & 1 ? -m : m) : wide(random));
  }
  Values sinWant(x.size()), cosWant(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) sincos::library(x[k], sinWant[k], cosWant[k]);
  onEveryTarget([&](const char* target) {
    const sincos::Form form = sincos::form();
    for (const std::size_t n : {x.size(), std::size_t{13}, std::size_t{5}, std::size_t{1}}) {
      Values sinGot(n, kGarbage), cosGot(n, kGarbage);
      ASSERT_TRUE(sincos::sincosWith(form, x.data(), sinGot.data(), cosGot.data(), n));
      std::size_t wrong = 0;
      for (std::size_t k = 0; k < n; ++k)
        wrong += !same(sinGot[k], sinWant[k]) || !same(cosGot[k], cosWant[k]);
      for (std::size_t k = 0; k < n && wrong; ++k)
        ASSERT_TRUE(same(sinGot[k], sinWant[k]) && same(cosGot[k], cosWant[k]))
            << target << ", form " << static_cast<int>(form) << ": " << wrong
            << " wrong, first at x = " << x[k];
    }
  });
}

// The vector forms are what runs, as for softclip's tanh: with the GNU C library on x86-64,
// the form that rounds as the library's build for the processor does, on every target that
// can round that way. Where the compiler keeps sin and cos of one argument apart (unoptimised,
// or keeping the calls that may set errno apart), the scalar forms' values are the separate
// calls', and the library's sin reduces |x| from 0.855469 up otherwise than its sincos, which
// now and then rounds otherwise (at pi/2 + 11/128, for one): only the library's calls give
// those.
TEST(SinCosLanes, TheTargetsRunTheLibrarysRoundingInVectors) {
#if !defined(__GLIBC__) || !defined(__x86_64__)
  GTEST_SKIP() << "the vector forms are checked against the GNU C library's sincos on x86-64";
#else
  const double edge = 0x1.ad1fb54442d18p+0;
  double sinApart, cosApart, sinTogether, cosTogether;
  sincos::library(edge, sinApart, cosApart);
  ::sincos(edge, &sinTogether, &cosTogether);
  const bool apart = !same(sinApart, sinTogether);
  const bool generic = genericLibrary();
  onEveryTarget([&](const char* target) {
    const double x[1] = {0.25};
    double s[1], c[1];
    const bool fusedRuns = sincos::sincosWith(sincos::Form::fused, x, s, c, 1);
    const sincos::Form want = apart       ? sincos::Form::library
                              : generic   ? sincos::Form::separate
                              : fusedRuns ? sincos::Form::fused
                                          : sincos::Form::library;
    EXPECT_EQ(static_cast<int>(sincos::form()), static_cast<int>(want))
        << target << (apart ? ", sin and cos apart" : "");
  });
#endif
}

}  // namespace
}  // namespace corti::test
