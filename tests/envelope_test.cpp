// The adaptation-loop model's envelope stages (chain/envelope.h): their values on a small
// fixture, and a signal cut into pieces giving the bits of the whole.
#include "chain/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "tests/support.h"

namespace corti::test {
namespace {

TEST(Envelope, EachStageGivesItsValuesOnAFixture) {
  // Two channels of four samples, column-major.
  const std::vector<double> in = {-1, -0.0, 0.5, NAN, 2, 1e-6, 0, 3};
  std::vector<double> out(in.size());

  halfwave::process(in.data(), out.data(), 4, 2);
  const std::vector<double> rectified = {0, -0.0, 0.5, NAN, 2, 1e-6, 0, 3};
  for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(bits(out[k]), bits(rectified[k])) << k;

  lowerlimit::process({1e-5}, in.data(), out.data(), 4, 2);
  const std::vector<double> floored = {1e-5, 1e-5, 0.5, NAN, 2, 1e-5, 1e-5, 3};
  for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(bits(out[k]), bits(floored[k])) << k;

  // y = x / 4 + 3 y / 4 from rest, each channel on its own; exact in binary.
  const std::vector<double> steps = {1, 0, 0, 2, 4, 4, 0, 0};
  double state[2] = {NAN, NAN};
  const lowpass::Coefficients quarter{0.75, 0.25};
  lowpass::reset(quarter, {state, 2});
  lowpass::process(quarter, {state, 2}, steps.data(), out.data(), 4);
  const std::vector<double> smoothed = {0.25, 0.1875, 0.140625, 0.60546875, 1, 1.75, 1.3125, 0.984375};
  for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(out[k], smoothed[k]) << k;
  EXPECT_EQ(state[0], 0.60546875);
  EXPECT_EQ(state[1], 0.984375);

  // The corner: a = exp(-2 pi fc / fs), unit gain at 0 Hz.
  const lowpass::Coefficients p = lowpass::coefficients(1000, 16000);
  EXPECT_EQ(p.a, std::exp(-2 * M_PI * 1000 / 16000));
  EXPECT_EQ(p.oneMinusA, 1 - p.a);
}

TEST(Envelope, PiecesOfASignalGiveTheBitsOfTheWhole) {
  const int nChannels = 3, n = 500;
  std::vector<double> x(static_cast<std::size_t>(n) * nChannels);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(0.37 * static_cast<double>(k)) * 1e-3;
  const lowpass::Coefficients p = lowpass::coefficients(1000, 44100);
  // One stage over samples [from, from + m) of every channel, through a block of its own.
  using Stage = std::function<void(const double* in, double* out, int m)>;
  std::vector<double> state(nChannels);
  const std::vector<std::pair<const char*, Stage>> stages = {
      {"halfwave", [](const double* in, double* out, int m) { halfwave::process(in, out, m, nChannels); }},
      {"lowpass",
       [&](const double* in, double* out, int m) {
         lowpass::process(p, {state.data(), nChannels}, in, out, m);
       }},
      {"floor",
       [](const double* in, double* out, int m) { lowerlimit::process({2e-4}, in, out, m, nChannels); }},
  };
  for (const auto& [name, run] : stages) {
    lowpass::reset(p, {state.data(), nChannels});
    std::vector<double> whole(x.size());
    run(x.data(), whole.data(), n);
    for (int piece : {1, 7, 64}) {
      lowpass::reset(p, {state.data(), nChannels});
      std::vector<double> cut(x.size());
      for (int from = 0; from < n; from += piece) {
        const int m = std::min(piece, n - from);
        std::vector<double> in(static_cast<std::size_t>(m) * nChannels), out(in.size());
        for (int ch = 0; ch < nChannels; ++ch)
          for (int i = 0; i < m; ++i) in[ch * m + i] = x[ch * n + from + i];
        run(in.data(), out.data(), m);
        for (int ch = 0; ch < nChannels; ++ch)
          for (int i = 0; i < m; ++i) cut[ch * n + from + i] = out[ch * m + i];
      }
      for (std::size_t k = 0; k < x.size(); ++k)
        ASSERT_EQ(bits(cut[k]), bits(whole[k])) << name << ", pieces of " << piece << ", element " << k;
    }
  }
}

}  // namespace
}  // namespace corti::test
