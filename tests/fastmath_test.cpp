// The fast mathematics mode against the exact mode, stage by stage, on large seeded inputs
// of every range and on the values no model expects: the largest error stays within the
// bound docs/developing.md gives, and NaN, infinities and zeros come out where the exact mode puts
// them. The bounds: softclip and logadapt in ulps of each value; chirpcascade's output,
// whose recursion carries every coefficient's rounding forward, in ulps of the channel's
// largest magnitude, and its level track in ulps of its value or of 1 dB, the larger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "compression/softclip.h"
#include "filterbanks/chirpcascade.h"
#include "frame/scratch.h"
#include "tests/support.h"
#include "transduction/logadapt.h"

namespace corti::test {
namespace {

using Values = std::vector<double>;

// Doubles in the order of their values, so that the distance of two is in ulps.
std::uint64_t ordered(double x) {
  std::uint64_t i;
  std::memcpy(&i, &x, sizeof i);
  return i >> 63 ? ~i : i | (std::uint64_t{1} << 63);
}

// The distance of a from b in units of the last place of `unit` (b itself when 0): 0 for
// the same value, infinite when one is NaN and the other not or an infinity differs.
double ulpsOf(double a, double b, double unit = 0) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : HUGE_VAL;
  if (std::isinf(a) || std::isinf(b)) return a == b ? 0 : HUGE_VAL;
  if (unit == 0) {
    const std::uint64_t i = ordered(a), j = ordered(b);
    return static_cast<double>(i > j ? i - j : j - i);
  }
  const double last = std::nextafter(std::fabs(unit), HUGE_VAL) - std::fabs(unit);
  return std::fabs(a - b) / last;
}

// The values no model expects, and values of every magnitude of both signs.
const double kEdges[] = {0.0,
                         -0.0,
                         5e-324,
                         -5e-324,
                         2.2e-308,
                         1e-300,
                         -1e-300,
                         1e300,
                         -1e300,
                         std::numeric_limits<double>::max(),
                         -std::numeric_limits<double>::max(),
                         HUGE_VAL,
                         -HUGE_VAL,
                         std::nan(""),
                         19.06,
                         -19.06,
                         0.5,
                         1,
                         -1};
Values everyRange(std::size_t n, unsigned seed, bool positive, double decades = 300) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Values x(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double m = k % 3 == 0 ? std::pow(10.0, decades * (2 * u(rng) - 1)) : 40 * u(rng);
    x[k] = positive || u(rng) < 0.5 ? m : -m;
    if (k % 997 == 0) x[k] = kEdges[(k / 997) % (sizeof kEdges / sizeof kEdges[0])];
  }
  return x;
}

double worst(const Values& fast, const Values& exact) {
  double most = 0;
  for (std::size_t k = 0; k < exact.size(); ++k) most = std::max(most, ulpsOf(fast[k], exact[k]));
  return most;
}

TEST(FastMaths, SoftclipWithinTwoUlps) {
  const Values x = everyRange(2000000, 1, false);
  Values exact(x.size()), fast(x.size());
  softclip::trans(x.data(), static_cast<int>(x.size()), 1, exact.data());
  softclip::transFast(x.data(), static_cast<int>(x.size()), 1, fast.data());
  const double most = worst(fast, exact);
  RecordProperty("softclip_ulps", std::to_string(most));
  EXPECT_LE(most, 2);
}

TEST(FastMaths, LogadaptWithinItsBound) {
  // Thirteen channels (groups of eight or four, and some alone) at two rates; inputs of the stage's
  // range (0 to 1e4) and of every magnitude, not negative as the stage expects and of
  // every sign. exp takes half the states' sum, pow(10, .) their scaled sum: the states'
  // few ulps grow by ln(10) times those arguments, which reach several hundred for inputs
  // near 1e300. The level, 0.14 10^y - 0.15, in ulps of the larger of itself and 0.15.
  struct Range {
    double decades;
    bool positive;
    double bound;
  };
  for (const Range& range :
       {Range{4, true, 2048}, Range{4, false, 2048}, Range{300, true, 2048}, Range{300, false, 2048}}) {
    for (const double fs : {16000.0, 44100.0}) {
      const int n = 80000, nChannels = 13;
      const Values x = everyRange(static_cast<std::size_t>(n) * nChannels, 2, range.positive, range.decades);
      const logadapt::Coefficients p = logadapt::coefficients(fs);
      Values states(4 * nChannels), level[2], ratio[2];
      for (int form = 0; form < 2; ++form) {
        const logadapt::State s{states.data() + 2 * form * nChannels,
                                states.data() + (2 * form + 1) * nChannels, nChannels};
        logadapt::reset(p, s);
        level[form].resize(x.size());
        ratio[form].resize(x.size());
        (form == 0 ? logadapt::process : logadapt::processFast)(p, s, x.data(), level[form].data(),
                                                                ratio[form].data(), n);
      }
      double levels = 0;
      for (std::size_t k = 0; k < x.size(); ++k)
        levels = std::max(levels, ulpsOf(level[1][k], level[0][k], std::max(std::fabs(level[0][k]), 0.15)));
      const std::string what = std::string(range.positive ? "not negative" : "every sign") + ", to 1e" +
                               std::to_string(static_cast<int>(range.decades)) + " at " +
                               std::to_string(static_cast<int>(fs)) + " Hz";
      EXPECT_LE(worst(ratio[1], ratio[0]), range.bound) << what;
      EXPECT_LE(levels, range.bound) << what;
    }
  }
}

TEST(FastMaths, ChirpcascadeWithinItsBound) {
  // Noise bursts from 1e-3 to 1e2 (the level, and so the chirp, sweeps its range), at
  // three centre frequencies and two rates, then a NaN and an infinity late in the sound.
  std::mt19937 rng(4);
  std::normal_distribution<double> g(0, 1);
  const int n = 300000;
  Values x(n);
  for (int i = 0; i < n; ++i) x[i] = g(rng) * std::pow(10.0, -3 + 5 * ((i / 15000) % 7) / 6.0);
  Values late = x;
  late[n - 1000] = std::nan("");
  late[n - 500] = HUGE_VAL;
  for (const double fs : {16000.0, 44100.0}) {
    for (const double fc : {250.0, 1000.0, 6000.0}) {
      for (const Values* in : {&x, &late}) {
        Values y[2], L[2];
        for (int form = 0; form < 2; ++form) {
          Values storage(chirpcascade::kStateDoubles);
          chirpcascade::State s = chirpcascade::view(storage.data());
          chirpcascade::reset(s);
          y[form].resize(n);
          L[form].resize(n);
          (form == 0 ? chirpcascade::process : chirpcascade::processFast)(
              chirpcascade::coefficients(fc, fs), s, in->data(), y[form].data(), L[form].data(), n);
        }
        double peak = 0;
        for (double v : y[0])
          if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
        double output = 0, track = 0;
        for (int i = 0; i < n; ++i) {
          output = std::max(output, ulpsOf(y[1][i], y[0][i], peak));
          track = std::max(track, std::min(ulpsOf(L[1][i], L[0][i]), ulpsOf(L[1][i], L[0][i], 1)));
        }
        const char* what = in == &x ? "" : ", NaN and infinity late";
        EXPECT_LE(output, 1024) << fc << " Hz at " << fs << what;
        EXPECT_LE(track, 256) << fc << " Hz at " << fs << what;
      }
    }
  }
}

}  // namespace
}  // namespace corti::test
