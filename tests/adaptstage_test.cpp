// The adaptation loop: first sample, square-root steady state, the response to a step, the
// limiting loop coefficients, a channel of zeros, channels, both guard messages and refusals.
#include "neural/adaptstage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "frame/scratch.h"
#include "io/matfile.h"
#include "tests/support.h"

namespace corti::test {
namespace {

// One channel through the kernel.
std::vector<double> run(const std::vector<double>& in, double s) {
  ScratchScope scope;
  std::vector<double> out(in.size());
  adaptstage::trans(in.data(), static_cast<int>(in.size()), 1, s, out.data());
  return out;
}

TEST(Adaptstage, FirstOutputIsTheFirstInputInEveryChannel) {
  // Every divisor starts at 1.0, whatever s.
  ScratchScope scope;
  const std::vector<double> in = {3.5, 7, -2, 1e-300, 1e300, 0, 2, 2};
  std::vector<double> out(in.size());
  adaptstage::trans(in.data(), 2, 4, 0.7, out.data());
  for (int j = 0; j < 4; ++j) EXPECT_EQ(bits(out[2 * j]), bits(in[2 * j])) << j;
}

TEST(Adaptstage, SettlesAtTheSquareRootAndRelaxesAfterAStep) {
  // 100 settles at 10; a step to 400 then passes as 400 / 10 = 40 and relaxes toward 20.
  for (double s : {0.5, 0.9, 0.99}) {
    std::vector<double> in(10000, 100.0);
    in.resize(20000, 400.0);
    const auto out = run(in, s);
    EXPECT_NEAR(out[9999], 10, 1e-12) << s;
    EXPECT_NEAR(out[10000], 40, 1e-12) << s;
    EXPECT_LT(out[10001], 40) << s;
    EXPECT_NEAR(out.back(), 20, 1e-12) << s;
  }
  // With s = 0.5 the steps are exact: the divisor after 40 is 0.5 * 40 + 0.5 * 10 = 25.
  std::vector<double> in(100, 100.0);
  in.resize(102, 400.0);
  const auto out = run(in, 0.5);
  EXPECT_EQ(out[99], 10.0);
  EXPECT_EQ(out[100], 40.0);
  EXPECT_EQ(out[101], 16.0);
}

TEST(Adaptstage, LimitingLoopCoefficients) {
  // s = 1 holds the divisor at 1: the output is the input.
  const std::vector<double> in = {5, 0.25, -3, 1e10, 0, 7};
  EXPECT_EQ(run(in, 1), in);
  // s = 0: the divisor is the previous output, so x, 1, x, 1, ...
  const auto out = run(std::vector<double>(6, 9.0), 0);
  EXPECT_EQ(out, (std::vector<double>{9, 1, 9, 1, 9, 1}));
}

TEST(Adaptstage, ZerosShrinkTheDivisorToZeroAndThenGiveNaN) {
  // With s = 0.5 the divisor halves at every zero sample; after the smallest subnormal it
  // rounds to 0, and the 1076th sample is 0 / 0.
  const auto out = run(std::vector<double>(1200, 0.0), 0.5);
  for (int i = 0; i < 1075; ++i) ASSERT_EQ(bits(out[i]), bits(0.0)) << i;
  for (int i = 1075; i < 1200; ++i) ASSERT_TRUE(std::isnan(out[i])) << i;
}

TEST(Adaptstage, ChannelsAreIndependentThroughTheHost) {
  // Each column of a host call equals the kernel's run of that column alone.
  const int n = 300;
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  for (int i = 0; i < n; ++i) {
    cols[0][i] = 50 * (1.5 + std::sin(0.2 * i));
    cols[1][i] = i < 100 ? 1 : 1e4;
    cols[2][i] = i % 7 == 3 ? -20 : 3;
  }
  std::vector<double> all;
  for (const auto& c : cols) all.insert(all.end(), c.begin(), c.end());
  const auto x = matrix(n, 3, all);
  const auto s = scalar(0.95);
  const auto result = plugin("adaptstage").call(1, {x.get(), s.get()});
  EXPECT_EQ(result.console, "");
  const auto y = values(result.outputs.at(0).get());
  for (int k = 0; k < 3; ++k) {
    const auto alone = run(cols[k], 0.95);
    for (int i = 0; i < n; ++i) ASSERT_EQ(bits(y[k * n + i]), bits(alone[i])) << k << "," << i;
  }
}

TEST(Adaptstage, GuardPrintsBothMessagesOnOneLine) {
  const auto s = scalar(0.5);
  expectGuard(
      "adaptstage", 4, {s.get()}, 1, "More channels than samples?Puschel: More channels than samples?",
      {{1, 5, true}, {0, 3, true}, {2, 3, true}, {4, 0, false}, {0, 0, false}, {3, 3, false}, {6, 1, false}},
      [](std::size_t, double e) { return e > 0.0; });
}

TEST(Adaptstage, ARefusedLoopCoefficientFollowsTheSharedMessage) {
  // The shared guard message comes before s is read, so a refused s follows it.
  const auto row = matrix(1, 3, {1, 2, 3});
  const auto empty = host::makeReal(0, 0);
  const Refusal r = refusal(plugin("adaptstage"), 1, {row.get(), empty.get()});
  EXPECT_EQ(r.id, "corti:adaptstage:empty");
  EXPECT_EQ(r.console, "More channels than samples?");
}

TEST(Adaptstage, ThroughTheCortiCommand) {
  TempDir dir;
  const auto x = column({100, 100, 400});
  matfile::write(dir / "x.mat", {{"x", cli::matrixView(x.get())}});
  const CommandRun cmd = corti({"call", "adaptstage", dir / "x.mat:x", "0.5", "-o", dir / "y.mat"});
  ASSERT_EQ(cmd.status, 0) << cmd.err;
  EXPECT_EQ(cmd.out, "");
  EXPECT_EQ(values(matfile::read(dir / "y.mat", "out1")), run({100, 100, 400}, 0.5));
}

}  // namespace
}  // namespace corti::test
