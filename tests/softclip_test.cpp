// The hyperbolic-tangent compression: shapes (a row comes back as a column), values in
// storage order, the non-finite elements, and refusals.
#include "compression/softclip.h"

#include <gtest/gtest.h>

#include <cmath>

#include "frame/scratch.h"
#include "io/matfile.h"
#include "tests/support.h"

namespace corti::test {
namespace {

TEST(Softclip, ShapesAndStorageOrder) {
  struct Case {
    std::size_t rows, cols, outRows, outCols;
  };
  const auto p = plugin("softclip");
  for (const Case c : {Case{1, 5, 5, 1}, Case{5, 1, 5, 1}, Case{3, 4, 3, 4}, Case{1, 1, 1, 1},
                       Case{1, 0, 0, 1}, Case{0, 4, 0, 4}, Case{0, 0, 0, 0}, Case{2, 0, 2, 0}}) {
    std::vector<double> in(c.rows * c.cols);
    for (std::size_t k = 0; k < in.size(); ++k) in[k] = 0.37 * static_cast<double>(k) - 1.1;
    const auto x = matrix(c.rows, c.cols, in);
    const auto result = p.call(1, {x.get()});
    EXPECT_EQ(result.console, "");
    const mxArray* y = result.outputs.at(0).get();
    EXPECT_EQ(mxGetM(y), c.outRows) << c.rows << "x" << c.cols;
    EXPECT_EQ(mxGetN(y), c.outCols) << c.rows << "x" << c.cols;
    const auto out = values(y);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t k = 0; k < in.size(); ++k)
      EXPECT_EQ(bits(out[k]), bits(std::tanh(in[k]))) << c.rows << "x" << c.cols << ":" << k;
  }
}

TEST(Softclip, SpecialValues) {
  struct Case {
    double x, y;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {{0.0, 0.0},  {-0.0, -0.0},  {HUGE_VAL, 1.0}, {-HUGE_VAL, -1.0},
                                   {40.0, 1.0}, {-40.0, -1.0}, {1e300, 1.0},    {-1e-300, -1e-300}};
  std::vector<double> in;
  for (const Case& c : cases) in.push_back(c.x);
  in.push_back(nan);
  ScratchScope scope;
  std::vector<double> out(in.size());
  softclip::trans(in.data(), 3, 3, out.data());
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(bits(out[k]), bits(cases[k].y)) << cases[k].x;
  EXPECT_TRUE(std::isnan(out.back()));
  // Large magnitudes stay within 1, with the input's sign.
  for (double x : {3.0, 10.0, 18.0, 19.5}) {
    double t[2], in2[2] = {x, -x};
    softclip::trans(in2, 2, 1, t);
    EXPECT_TRUE(t[0] > 0.99 && t[0] <= 1) << x;
    EXPECT_EQ(t[1], -t[0]) << x;
  }
}

TEST(Softclip, ThroughTheCortiCommand) {
  TempDir dir;
  const auto row = matrix(1, 3, {-2, 0, 0.5});
  matfile::write(dir / "x.mat", {{"x", cli::matrixView(row.get())}});
  const CommandRun cmd = corti({"call", "softclip", dir / "x.mat:x", "-o", dir / "y.mat"});
  ASSERT_EQ(cmd.status, 0) << cmd.err;
  EXPECT_EQ(cmd.out, "");
  const auto y = matfile::read(dir / "y.mat", "out1");
  EXPECT_EQ(y.rows(), 3u);
  EXPECT_EQ(y.cols(), 1u);
  EXPECT_EQ(values(y), (std::vector<double>{std::tanh(-2.0), 0, std::tanh(0.5)}));
}

}  // namespace
}  // namespace corti::test
