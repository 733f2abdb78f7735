// The logarithmic adaptive hair cell: silence, the first sample's three regimes, the cap on
// the ratio, recovery from a NaN, the steady state, channels, guard and refusals.
#include "transduction/logadapt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "frame/scratch.h"
#include "io/matfile.h"
#include "tests/support.h"

namespace corti::test {
namespace {

struct Outputs {
  std::vector<double> level, ratio;
};

// One channel through the kernel.
Outputs run(const std::vector<double>& in, double fs) {
  ScratchScope scope;
  Outputs o{std::vector<double>(in.size()), std::vector<double>(in.size())};
  logadapt::trans(in.data(), fs, static_cast<int>(in.size()), 1, o.level.data(), o.ratio.data());
  return o;
}

// The level of silence, 0.14 - 0.15, as the worked silence gives it (tests/data).
double silentLevel() { return mxGetPr(worked("logadapt_silence").outputs[0].get())[0]; }

TEST(Logadapt, SilenceStaysAtRest) {
  // ln 0 = -Inf: the states stay 0, the ratio is 0 and the level 0.14 - 0.15.
  const double rest = silentLevel();
  const auto o = run(std::vector<double>(5000, 0.0), 10000);
  for (std::size_t i = 0; i < o.level.size(); ++i) {
    ASSERT_EQ(bits(o.ratio[i]), bits(0.0)) << i;
    ASSERT_EQ(bits(o.level[i]), bits(rest)) << i;
  }
}

TEST(Logadapt, FirstSampleRegimes) {
  // From states at 0: below e^3.5 neither state is lifted and the ratio is x; up to e^4.5
  // only state 1 is, giving sqrt(x) e^1.75; above it both are, giving e^4.
  struct Case {
    double x, ratio;
  };
  const double e35 = std::exp(3.5), e45 = std::exp(4.5);
  for (const Case c :
       {Case{1e-6, 1e-6}, Case{1, 1}, Case{20, 20}, Case{33, 33}, Case{34, std::sqrt(34.0) * std::exp(1.75)},
        Case{60, std::sqrt(60.0) * std::exp(1.75)}, Case{89.9, std::sqrt(89.9) * std::exp(1.75)},
        Case{90.1, std::exp(4.0)}, Case{1e4, std::exp(4.0)}, Case{1e300, std::exp(4.0)}}) {
    ASSERT_TRUE(c.x < e35 || c.x > e35) << c.x;
    ASSERT_TRUE(c.x < e45 || c.x > e45) << c.x;
    EXPECT_NEAR(run({c.x}, 10000).ratio[0], c.ratio, 1e-13 * c.ratio) << c.x;
  }
}

TEST(Logadapt, RatioIsCappedAt300AndTheChannelRecoversFromANaN) {
  // A NaN log level (a negative or NaN sample) or an infinite quotient: the cap takes its
  // second value, 300, and the level is not finite. After a NaN both states are NaN, so the
  // next positive sample lifts them to its own log level, whatever came before, and gives
  // e^4 with finite states again. Two seconds of 100 first leave state 1 far above the log
  // level of 50.
  for (double bad : {-1.0, -1e-300, std::nan(""), HUGE_VAL}) {
    std::vector<double> in(20000, 100.0);
    in.insert(in.end(), {bad, 50, 50, 0});
    const auto o = run(in, 10000);
    EXPECT_EQ(bits(o.ratio[20000]), bits(300.0)) << bad;
    EXPECT_FALSE(std::isfinite(o.level[20000])) << bad;
    if (bad == HUGE_VAL) continue;  // infinite states: nothing to recover from
    EXPECT_TRUE(std::isnan(o.level[20000])) << bad;
    EXPECT_NEAR(o.ratio[20001], std::exp(4.0), 1e-12) << bad;
    for (std::size_t i = 20001; i < in.size(); ++i) {
      EXPECT_TRUE(std::isfinite(o.level[i])) << bad << " at " << i;
      EXPECT_TRUE(std::isfinite(o.ratio[i])) << bad << " at " << i;
    }
  }
}

TEST(Logadapt, SmoothingWeights) {
  // At 1000 samples per second, from states at 0: a sample of 1 (ratio 1, above both states)
  // raises state 1 by 1/fs and state 2 by 10/fs; a zero sample (ratio 0) then lets state 1
  // fall by 100/fs of itself and state 2 by 7.5/fs. The level shows the sum of the states.
  const auto o = run({1, 0}, 1000);
  auto stateSum = [](double level) { return 40 / 5.75 * std::log10((level + 0.15) / 0.14); };
  EXPECT_NEAR(stateSum(o.level[0]), 0.001 + 0.01, 1e-14);
  EXPECT_NEAR(stateSum(o.level[1]), 0.9 * 0.001 + 0.9925 * 0.01, 1e-14);
  EXPECT_EQ(o.ratio[0], 1.0);
  EXPECT_EQ(o.ratio[1], 0.0);
}

TEST(Logadapt, ConstantInputSettlesWhereRTimesExpRIsTheInput) {
  // x = 100: r e^r = 100 at r = 3.3856..., reached within seconds at any fs well above 100.
  for (double fs : {1000.0, 16000.0}) {
    const auto o = run(std::vector<double>(static_cast<std::size_t>(6 * fs), 100.0), fs);
    EXPECT_NEAR(o.ratio.back(), 3.39, 0.005) << fs;
    EXPECT_NEAR(o.level.back(), 1.17, 0.005) << fs;
    EXPECT_NEAR(o.ratio.back() * std::exp(o.ratio.back()), 100, 0.5) << fs;
  }
}

TEST(Logadapt, ChannelsAreIndependentAndCallsRepeatable) {
  const int n = 600;
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  for (int i = 0; i < n; ++i) {
    cols[0][i] = 80 * (1 + std::sin(0.3 * i));
    cols[1][i] = i % 50 == 7 ? -1 : 5 + i;  // with NaN levels on the way
    cols[2][i] = i < 200 ? 0 : 1e3;
  }
  auto stack = [&](std::initializer_list<int> order) {
    std::vector<double> v;
    for (int k : order) v.insert(v.end(), cols[k].begin(), cols[k].end());
    return matrix(n, 3, v);
  };
  const auto fs = scalar(8000);
  const auto x012 = stack({0, 1, 2}), x201 = stack({2, 0, 1});
  const auto p = plugin("logadapt");
  const auto a = p.call(2, {x012.get(), fs.get()});
  const auto b = p.call(2, {x201.get(), fs.get()});
  const auto again = p.call(2, {x012.get(), fs.get()});
  ASSERT_EQ(a.outputs.size(), 2u);
  for (int out = 0; out < 2; ++out) {
    const auto ya = values(a.outputs[out].get()), yb = values(b.outputs[out].get());
    const auto yagain = values(again.outputs[out].get());
    for (int i = 0; i < 3 * n; ++i) ASSERT_EQ(bits(ya[i]), bits(yagain[i])) << out << ":" << i;
    // Column k of x201 is column {2, 0, 1}[k] of x012.
    const int from[3] = {2, 0, 1};
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(bits(yb[k * n + i]), bits(ya[from[k] * n + i])) << out << ":" << k << "," << i;
  }
}

TEST(Logadapt, HostCallMatchesTheKernel) {
  const std::vector<double> in = {0, 3, 40, 200, 7, 0, 1e5, 2};
  const auto x = column(in);
  const auto fs = scalar(44100);
  const auto result = plugin("logadapt").call(2, {x.get(), fs.get()});
  EXPECT_EQ(result.console, "");
  const auto o = run(in, 44100);
  const auto level = values(result.outputs.at(0).get()), ratio = values(result.outputs.at(1).get());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(bits(level[i]), bits(o.level[i])) << i;
    EXPECT_EQ(bits(ratio[i]), bits(o.ratio[i])) << i;
  }
}

TEST(Logadapt, GuardAndShapes) {
  // Both outputs exist whatever the script asks for. 20 from states at 0: a positive ratio,
  // a level above that of silence.
  const auto fs = scalar(10000);
  expectGuard("logadapt", 20, {fs.get()}, 2, "More channels than samples?",
              {{1, 5, true}, {0, 3, true}, {4, 0, false}, {0, 0, false}, {3, 3, false}, {6, 1, false}},
              [](std::size_t out, double e) { return e > (out == 0 ? silentLevel() : 0.0); });
}

TEST(Logadapt, ThroughTheCortiCommandBothOutputs) {
  TempDir dir;
  const CommandRun run = corti({"call", "logadapt", "0", "10000", "-o", dir / "y.mat"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(bits(values(matfile::read(dir / "y.mat", "out1")).at(0)), bits(silentLevel()));
  EXPECT_EQ(bits(values(matfile::read(dir / "y.mat", "out2")).at(0)), bits(0.0));
}

}  // namespace
}  // namespace corti::test
