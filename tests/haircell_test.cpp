// The Meddis hair cell with fixed constants: directly, through the host and through corti.
#include "transduction/haircell.h"

#include <gtest/gtest.h>

#include <cmath>

#include "frame/scratch.h"
#include "tests/support.h"

namespace corti::test {
namespace {

// Cleft contents after the first three samples of 95, 95, 0 at 10 kHz (tests/data).
const WorkedCall& workedStart() { return worked("haircell_start"); }

TEST(Haircell, StoredRestingStateHasItsBits) {
  EXPECT_EQ(bits(haircell::c0), 0x3F55391C31837C7Cu);
  EXPECT_EQ(bits(haircell::q0), 0x3FD6F5858500F102u);
  EXPECT_EQ(bits(haircell::c0 * 6580 / 66.31), 0x3FC073F8A7DA1FF3u);
}

TEST(Haircell, WorkedStartThroughTheKernel) {
  ScratchScope scope;
  const std::vector<double> in = values(workedStart().inputs[0].get()),
                            start = values(workedStart().outputs[0].get());
  ASSERT_EQ(in.size(), 3u);
  double out[3];
  haircell::trans(in.data(), mxGetScalar(workedStart().inputs[1].get()), 3, 1, out);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(out[i]), bits(start[i])) << i;
}

TEST(Haircell, WorkedStartThroughTheHostInEveryChannel) {
  // Three channels, each the worked signal (a square matrix passes the guard).
  std::vector<double> in = values(workedStart().inputs[0].get());
  ASSERT_EQ(in.size(), 3u);
  in.insert(in.end(), in.begin(), in.end());
  in.insert(in.end(), in.begin(), in.begin() + 3);
  const auto x = matrix(3, 3, in);
  const auto result = plugin("haircell").call(1, {x.get(), workedStart().inputs[1].get()});
  EXPECT_EQ(result.console, "");
  const auto y = values(result.outputs.at(0).get());
  const auto start = values(workedStart().outputs[0].get());
  for (int k = 0; k < 9; ++k) EXPECT_EQ(bits(y[k]), bits(start[k % 3])) << k;
}

TEST(Haircell, SilenceStaysAtRest) {
  ScratchScope scope;
  std::vector<double> in(20000, 0.0), out(in.size());
  haircell::trans(in.data(), 20000, 10000, 2, out.data());
  for (double c : out) EXPECT_NEAR(c, haircell::c0, 1e-15);
}

TEST(Haircell, NoReleaseBelowTheOffsetDrainsTheCleft) {
  // u = 0 for -5, below it and NaN: the cleft loses (l + r) dt of its contents.
  ScratchScope scope;
  for (double s : {-5.0, -100.0, std::nan("")}) {
    double out;
    haircell::trans(&s, 10000, 1, 1, &out);
    const double ldt = 2500.0 / 10000, rdt = 6580.0 / 10000;
    EXPECT_EQ(out, ((0 - ldt * haircell::c0) - rdt * haircell::c0) + haircell::c0) << s;
  }
}

TEST(Haircell, LowSamplingRateIsUnstable) {
  ScratchScope scope;
  std::vector<double> in(1000, 0.0), out(in.size());
  haircell::trans(in.data(), 1000, 1000, 1, out.data());
  EXPECT_TRUE(std::isnan(out.back()));
}

TEST(Haircell, ChannelsAreIndependentAndCallsRepeatable) {
  std::vector<double> a(500), b(500);
  for (int i = 0; i < 500; ++i) {
    a[i] = 80 * std::sin(0.3 * i);
    b[i] = 20 * std::cos(0.05 * i);
  }
  std::vector<double> ab(a), ba(b);
  ab.insert(ab.end(), b.begin(), b.end());
  ba.insert(ba.end(), a.begin(), a.end());
  const auto fs = scalar(16000);
  const auto xab = matrix(500, 2, ab), xba = matrix(500, 2, ba);
  const auto p = plugin("haircell");
  const auto yab = values(p.call(1, {xab.get(), fs.get()}).outputs[0].get());
  const auto yba = values(p.call(1, {xba.get(), fs.get()}).outputs[0].get());
  const auto again = values(p.call(1, {xab.get(), fs.get()}).outputs[0].get());
  EXPECT_EQ(yab, again);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(bits(yab[i]), bits(yba[500 + i]));
    EXPECT_EQ(bits(yab[500 + i]), bits(yba[i]));
  }
}

TEST(Haircell, GuardAndShapes) {
  const auto fs = scalar(10000);
  expectGuard("haircell", 50, {fs.get()}, 1, "More channels than samples?",
              {{1, 5, true}, {0, 3, true}, {4, 0, false}, {0, 0, false}, {1, 1, false}, {6, 1, false}},
              [](std::size_t, double e) { return e > haircell::c0; });
}

}  // namespace
}  // namespace corti::test
