// The Meddis hair cell with a parameter vector: against the fixed-constant hair cell, the
// resting state it derives, the parameter vector's shapes, and its refusals.
#include "transduction/haircellparam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "frame/scratch.h"
#include "io/matfile.h"
#include "tests/support.h"
#include "transduction/haircell.h"

namespace corti::test {
namespace {

const std::vector<double> kDefaults = {5, 300, 2000, 5.05, 2500, 6580, 66.31};

// Two channels of a tone burst with silence and a stretch below the offset.
std::vector<double> burst(int nSamples) {
  std::vector<double> v(2 * static_cast<std::size_t>(nSamples), 0.0);
  for (int i = 0; i < nSamples; ++i) {
    if (i >= 100 && i < 600) v[i] = 90 * std::sin(0.2 * i);
    v[nSamples + i] = i < 300 ? 30 * std::cos(0.05 * i) : -8;
  }
  return v;
}

std::vector<double> call(const std::vector<const mxArray*>& inputs) {
  const auto result = plugin("haircellparam").call(1, inputs);
  EXPECT_EQ(result.console, "");
  return values(result.outputs.at(0).get());
}

std::vector<std::uint64_t> allBits(const std::vector<double>& v) {
  std::vector<std::uint64_t> b;
  for (double e : v) b.push_back(bits(e));
  return b;
}

TEST(Haircellparam, DefaultParametersGiveTheStoredRestingState) {
  const meddis::Cell rest = meddis::restingState(haircellparam::defaults);
  EXPECT_EQ(bits(rest.c), 0x3F55391C31837C7Cu);
  EXPECT_EQ(bits(rest.q), 0x3FD6F5858500F102u);
  EXPECT_EQ(bits(rest.w), 0x3FC073F8A7DA1FF3u);
  EXPECT_EQ(bits(rest.c), bits(haircell::c0));
  EXPECT_EQ(bits(rest.q), bits(haircell::q0));
}

TEST(Haircellparam, SilenceStaysAtTheDerivedRestingState) {
  // The resting state of other parameters is a fixed point of the step as well.
  ScratchScope scope;
  const meddis::Physiology p{3, 250, 2600, 7, 2000, 5000, 80};
  const meddis::Cell rest = meddis::restingState(p);
  std::vector<double> in(5000, 0.0), out(in.size());
  haircellparam::trans(in.data(), 20000, 2500, 2, out.data(), p.A, p.B, p.g, p.y, p.l, p.r, p.x);
  for (double c : out) ASSERT_NEAR(c, rest.c, 1e-15);
  EXPECT_GT(std::abs(rest.c - haircell::c0), 1e-4);  // far from the defaults' rest
}

TEST(Haircellparam, WithoutItsOwnParametersItIsTheFixedHaircell) {
  const int n = 1000;
  const auto x = matrix(n, 2, burst(n));
  const auto fs = scalar(16000);
  const auto defaults = matrix(1, 7, kDefaults);
  const auto other = matrix(1, 7, {0, 1, 2, 3, 4, 5, 6});
  const auto expected = values(plugin("haircell").call(1, {x.get(), fs.get()}).outputs.at(0).get());
  // Two inputs; the defaults given; four inputs, where input 3 is ignored however short.
  const auto shortVector = matrix(1, 2, {1, 2});
  for (const auto& in :
       std::vector<std::vector<const mxArray*>>{{x.get(), fs.get()},
                                                {x.get(), fs.get(), defaults.get()},
                                                {x.get(), fs.get(), other.get(), other.get()},
                                                {x.get(), fs.get(), shortVector.get(), fs.get()}})
    EXPECT_EQ(allBits(call(in)), allBits(expected)) << in.size() << " inputs";

  ScratchScope scope;
  std::vector<double> direct(expected.size());
  const auto in = burst(n);
  haircellparam::trans(in.data(), 16000, n, 2, direct.data(), 5, 300, 2000, 5.05, 2500, 6580, 66.31);
  EXPECT_EQ(allBits(direct), allBits(expected));
}

TEST(Haircellparam, ParameterVectorIsItsFirstSevenElementsInStorageOrder) {
  const std::vector<double> p = {3, 250, 2600, 7, 2000, 5000, 80};
  std::vector<double> longer = p;
  longer.insert(longer.end(), {1e9, -1, 0, std::nan(""), 42});  // 3-by-4, beyond the seventh
  const auto x = matrix(800, 2, burst(800));
  const auto fs = scalar(20000);
  const auto row = matrix(1, 7, p), col = matrix(7, 1, p), wide = matrix(3, 4, longer);
  const auto expected = call({x.get(), fs.get(), row.get()});
  EXPECT_EQ(allBits(call({x.get(), fs.get(), col.get()})), allBits(expected));
  EXPECT_EQ(allBits(call({x.get(), fs.get(), wide.get()})), allBits(expected));
  // The vector reached the kernel: the result differs from the defaults'.
  EXPECT_NE(allBits(call({x.get(), fs.get()})), allBits(expected));
}

TEST(Haircellparam, NoFiniteRestingReleaseMakesEverythingNaN) {
  // A = 0 or g = 0: k0 = 0 and q0 = 0/0. A + B = 0: k0 is not finite.
  const auto x = matrix(50, 2, burst(50));
  const auto fs = scalar(10000);
  for (const auto& p : std::vector<std::vector<double>>{{0, 300, 2000, 5.05, 2500, 6580, 66.31},
                                                        {5, 300, 0, 5.05, 2500, 6580, 66.31},
                                                        {5, -5, 2000, 5.05, 2500, 6580, 66.31}}) {
    const auto params = column(p);
    const auto y = call({x.get(), fs.get(), params.get()});
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](double e) { return std::isnan(e); }))
        << "A=" << p[0] << " B=" << p[1] << " g=" << p[2];
  }
}

TEST(Haircellparam, HigherReleaseRateFillsTheCleftMore) {
  // Silence, then a one-second step of 50 at 10 kHz. More release puts more transmitter
  // into the cleft at rest, at the onset and once adapted to the step.
  const int n = 12000;
  std::vector<double> in(n, 0.0);
  std::fill(in.begin() + 2000, in.end(), 50.0);
  ScratchScope scope;
  std::vector<double> base(n), faster(n);
  haircellparam::trans(in.data(), 10000, n, 1, base.data(), 5, 300, 2000, 5.05, 2500, 6580, 66.31);
  haircellparam::trans(in.data(), 10000, n, 1, faster.data(), 5, 300, 4000, 5.05, 2500, 6580, 66.31);
  EXPECT_GT(faster[1999], base[1999]);
  EXPECT_GT(*std::max_element(faster.begin(), faster.end()), *std::max_element(base.begin(), base.end()));
  EXPECT_GT(faster.back(), base.back());
  // The step drives the cleft well above rest.
  EXPECT_GT(base[2000], 5 * base[1999]);
}

TEST(Haircellparam, GuardAndShapes) {
  const auto fs = scalar(10000);
  const auto params = matrix(1, 7, kDefaults);
  expectGuard("haircellparam", 50, {fs.get(), params.get()}, 1, "More channels than samples?",
              {{1, 5, true}, {0, 3, true}, {4, 0, false}, {3, 3, false}, {6, 1, false}},
              [](std::size_t, double e) { return e > haircell::c0; });
}

TEST(Haircellparam, RefusesAParameterVectorItCannotRead) {
  const auto p = plugin("haircellparam");
  const auto x = column({1, 2, 3});
  const auto fs = scalar(10000);
  const auto text = host::makeOther(host::Kind::Char, 1, 7);
  const auto six = matrix(1, 6, {5, 300, 2000, 5.05, 2500, 6580});
  const auto sixColumn = matrix(6, 1, {5, 300, 2000, 5.05, 2500, 6580});
  const auto empty = host::makeReal(0, 0);
  const auto emptyRow = host::makeReal(1, 0);
  struct Case {
    std::vector<const mxArray*> in;
    const char* id;
  };
  for (const auto& c : {Case{{x.get(), fs.get(), text.get()}, "corti:haircellparam:notDouble"},
                        Case{{x.get(), fs.get(), six.get()}, "corti:haircellparam:shortParams"},
                        Case{{x.get(), fs.get(), sixColumn.get()}, "corti:haircellparam:shortParams"},
                        Case{{x.get(), fs.get(), empty.get()}, "corti:haircellparam:shortParams"},
                        Case{{x.get(), fs.get(), emptyRow.get()}, "corti:haircellparam:shortParams"}}) {
    try {
      p.call(1, c.in);
      ADD_FAILURE() << c.id << ": not refused";
    } catch (const host::CallError& e) {
      EXPECT_EQ(e.id(), c.id);
      EXPECT_NE(std::string(e.what()).find("haircellparam(signal, fs, params)"), std::string::npos)
          << e.what();
    }
  }
}

TEST(Haircellparam, ThroughTheCortiCommand) {
  TempDir dir;
  // The worked start with the default parameters given (tests/data).
  const WorkedCall& start = worked("haircellparam_start");
  EXPECT_EQ(values(start.inputs[2].get()), kDefaults);
  matfile::write(dir / "in.mat", {{"x", cli::matrixView(start.inputs[0].get())},
                                  {"fs", cli::matrixView(start.inputs[1].get())},
                                  {"p", cli::matrixView(start.inputs[2].get())}});
  const CommandRun run = corti(
      {"call", "haircellparam", dir / "in.mat:x", dir / "in.mat:fs", dir / "in.mat:p", "-o", dir / "y.mat"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto y = values(matfile::read(dir / "y.mat", "out1"));
  const auto expected = values(start.outputs[0].get());
  ASSERT_EQ(y.size(), expected.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(bits(y[i]), bits(expected[i])) << i;

  const CommandRun refused = corti({"call", "haircellparam", "1", "10000", "5"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("[corti:haircellparam:shortParams]"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace corti::test
