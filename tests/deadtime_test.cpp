// The refractory dead time: the worked sequences, the count of dead samples, a dead time as
// long as the signal, channels, the guard and the refusals, the rate among them.
#include "neural/deadtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "frame/scratch.h"
#include "io/matfile.h"
#include "tests/support.h"

namespace corti::test {
namespace {

// One channel through the kernel, into a zero-filled output.
std::vector<double> run(const std::vector<double>& in, double fs) {
  ScratchScope scope;
  std::vector<double> out(in.size(), 0.0);
  deadtime::trans(in.data(), fs, static_cast<int>(in.size()), 1, out.data());
  return out;
}

const std::vector<double> kHalves(8, 0.5);

TEST(Deadtime, WorkedSequences) {
  // All 0.5 in at 2000 and 1000 Hz (tests/data), through the kernel.
  for (const char* name : {"deadtime_2000", "deadtime_1000"}) {
    const WorkedCall& c = worked(name);
    EXPECT_EQ(values(c.inputs[0].get()), kHalves) << name;
    EXPECT_EQ(run(kHalves, mxGetScalar(c.inputs[1].get())), values(c.outputs[0].get())) << name;
  }
}

TEST(Deadtime, BelowOneDeadSampleEveryEarlierOutputCounts) {
  // No dead samples: the sum keeps every earlier output, and all 0.5 in halves.
  std::vector<double> expected(30);
  for (int k = 0; k < 30; ++k) expected[k] = std::ldexp(1.0, -(k + 1));
  for (double fs : {999.999, 500.0, 1.0, 0.0, -999.0})
    EXPECT_EQ(run(std::vector<double>(30, 0.5), fs), expected) << fs;
}

TEST(Deadtime, DeadSamplesAreTheRateTimesOneMillisecondTruncated) {
  // With all 0.5 in, the first dead-sample count of outputs is 0, then the outputs halve
  // until the first of them leaves the window, one sample after twice the count.
  struct Case {
    double fs;
    int dead;
  };
  for (const Case c :
       {Case{1000, 1}, Case{1999, 1}, Case{2000, 2}, Case{2999.9, 2}, Case{44100, 44}, Case{-44100, 44},
        Case{-1000, 1}, Case{-1999, 1}, Case{48000, 48}, Case{100000, 100}}) {
    const auto out = run(std::vector<double>(2 * c.dead + 2, 0.5), c.fs);
    for (int s = 0; s < c.dead; ++s) ASSERT_EQ(bits(out[s]), bits(0.0)) << c.fs << " at " << s;
    for (int k = 0; k <= std::min(c.dead, 40); ++k)  // exact while 1 - 2^-k is
      ASSERT_EQ(out[c.dead + k], std::ldexp(1.0, -(k + 1))) << c.fs << " at " << c.dead + k;
    EXPECT_NEAR(out[2 * c.dead + 1], 0.25 + std::ldexp(1.0, -(c.dead + 2)), 1e-15) << c.fs;
  }
  // A negative rate is its absolute value, bit for bit on any signal.
  std::vector<double> in(500);
  for (int i = 0; i < 500; ++i) in[i] = 0.02 * (1 + std::sin(0.1 * i));
  EXPECT_EQ(run(in, -16000), run(in, 16000));
}

TEST(Deadtime, ADeadTimeAsLongAsTheSignalLeavesItZero) {
  // 44 dead samples at 44.1 kHz: 44 samples stay zero, the 45th is the first output.
  auto out = run(std::vector<double>(44, 0.5), 44100);
  EXPECT_EQ(out, std::vector<double>(44, 0.0));
  out = run(std::vector<double>(45, 0.5), 44100);
  EXPECT_EQ(out.back(), 0.5);
  // The kernel on its own takes any rate: one with no dead time that fits a count gives a
  // zero output rather than a conversion out of range.
  for (double fs : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, 4294967296000.0})
    for (double e : run(kHalves, fs)) EXPECT_EQ(bits(e), 0u) << fs;
  // Through the host, without a message.
  const auto x = column(std::vector<double>(20, 0.5));
  const auto fs = scalar(20000);
  const auto result = plugin("deadtime").call(1, {x.get(), fs.get()});
  EXPECT_EQ(result.console, "");
  EXPECT_EQ(values(result.outputs.at(0).get()), std::vector<double>(20, 0.0));
}

TEST(Deadtime, ChannelsAreIndependentThroughTheHost) {
  // Each column of a host call equals the kernel's run of that column alone.
  const int n = 400;
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  for (int i = 0; i < n; ++i) {
    cols[0][i] = 0.05 * (1 + std::sin(0.2 * i));
    cols[1][i] = i % 11 == 0 ? 0.9 : 0.001;
    cols[2][i] = i < 150 ? 0 : 0.3;
  }
  std::vector<double> all;
  for (const auto& c : cols) all.insert(all.end(), c.begin(), c.end());
  const auto x = matrix(n, 3, all);
  const auto fs = scalar(8000);
  const auto p = plugin("deadtime");
  const auto result = p.call(1, {x.get(), fs.get()});
  EXPECT_EQ(result.console, "");
  const auto y = values(result.outputs.at(0).get());
  EXPECT_EQ(values(p.call(1, {x.get(), fs.get()}).outputs.at(0).get()), y);
  for (int k = 0; k < 3; ++k) {
    const auto alone = run(cols[k], 8000);
    for (int i = 0; i < n; ++i) ASSERT_EQ(bits(y[k * n + i]), bits(alone[i])) << k << "," << i;
  }
  // The closed form, up to the running sum's rounding: 8 dead samples,
  // out[s] = (1 - sum of the 8 outputs before s) * in[s].
  for (int k = 0; k < 3; ++k)
    for (int s = 8; s < n; ++s) {
      double sum = 0;
      for (int m = s - 8; m < s; ++m) sum += y[k * n + m];
      ASSERT_NEAR(y[k * n + s], (1 - sum) * cols[k][s], 1e-12) << k << "," << s;
    }
}

TEST(Deadtime, GuardAndShapes) {
  const auto fs = scalar(500);  // no dead samples: every output of 0.5 in is positive
  expectGuard("deadtime", 0.5, {fs.get()}, 1, "More channels than samples?",
              {{1, 5, true}, {0, 3, true}, {4, 0, false}, {0, 0, false}, {3, 3, false}, {6, 1, false}},
              [](std::size_t, double e) { return e > 0.0; });
}

TEST(Deadtime, RefusesRatesWithNoDeadTime) {
  const auto p = plugin("deadtime");
  const auto x = column({0.5, 0.5, 0.5});
  // 2^31 dead samples or more, or no finite rate at all.
  for (double fs : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, 2147483648000.0, -3e12}) {
    const auto rate = scalar(fs);
    const Refusal r = refusal(p, 1, {x.get(), rate.get()});
    EXPECT_EQ(r.id, "corti:deadtime:badRate") << fs;
    EXPECT_NE(r.message.find("y = deadtime(signal, fs)"), std::string::npos) << r.message;
  }
  // Just below 2^31 dead samples is a rate like any other.
  for (double fs : {2147483647000.0, -2.1e12}) {
    const auto rate = scalar(fs);
    const auto result = p.call(1, {x.get(), rate.get()});
    EXPECT_EQ(result.console, "");
    EXPECT_EQ(values(result.outputs.at(0).get()), std::vector<double>(3, 0.0)) << fs;
  }
}

TEST(Deadtime, ThroughTheCortiCommand) {
  TempDir dir;
  const auto x = column(kHalves);
  matfile::write(dir / "x.mat", {{"x", cli::matrixView(x.get())}});
  CommandRun cmd = corti({"call", "deadtime", dir / "x.mat:x", "2000", "-o", dir / "y.mat"});
  ASSERT_EQ(cmd.status, 0) << cmd.err;
  EXPECT_EQ(cmd.out, "");
  EXPECT_EQ(values(matfile::read(dir / "y.mat", "out1")), run(kHalves, 2000));
  cmd = corti({"call", "deadtime", "0.5", "NaN"});
  EXPECT_EQ(cmd.status, 1);
  EXPECT_NE(cmd.err.find("[corti:deadtime:badRate]"), std::string::npos) << cmd.err;
}

}  // namespace
}  // namespace corti::test
