// The outer and middle ear (chain/ear.h): the FIR fitted at the model rate follows the
// tabulated transfer, and the table is the one cited.
#include "chain/ear.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corti::test {
namespace {

TEST(Ear, TheTableGivesItsGainsAtOneFourAndEightKilohertz) {
  // Outer plus middle ear, as docs/models.md and the help state them.
  EXPECT_NEAR(ear::tabulated(1000), 0.0, 1e-12);
  EXPECT_NEAR(ear::tabulated(4000), 7.6, 1e-12);
  EXPECT_NEAR(ear::tabulated(8000), -10.4, 1e-12);
  // Between the table's frequencies, linear in dB on a log-frequency scale; held at its ends.
  EXPECT_NEAR(ear::tabulated(std::sqrt(1000.0 * 1250)), (0.0 + (3.2 - 4.5)) / 2, 1e-12);
  EXPECT_EQ(ear::tabulated(5), ear::tabulated(20));
  EXPECT_EQ(ear::tabulated(30000), ear::tabulated(20000));
}

TEST(Ear, TheFirFollowsTheTableAtEveryModelRate) {
  // Over the table's frequencies from 100 Hz (below, the grid's resolution smooths the
  // steep low end) to 0.45 fs.
  const double frequencies[] = {100,  125,  160,  200,   250,   315,   400,   500,   630,   750,   800,
                                1000, 1250, 1500, 1600,  2000,  2500,  3000,  3150,  4000,  5000,  6000,
                                6300, 8000, 9000, 10000, 11200, 12500, 14000, 15000, 16000, 18000, 20000};
  for (double fs : {16000.0, 24000.0, 44100.0, 48000.0, 96000.0}) {
    const ear::Coefficients p = ear::coefficients(fs);
    double worst = 0;
    for (double f : frequencies) {
      if (f > 0.45 * fs) continue;
      const double miss = std::fabs(ear::gain(p, f, fs) - ear::tabulated(f));
      EXPECT_LT(miss, 0.5) << f << " Hz at " << fs << " Hz";
      worst = std::max(worst, miss);
    }
    // And within 0.1 dB at the three frequencies the validation holds.
    for (double f : {1000.0, 4000.0, 8000.0})
      if (f < 0.45 * fs) EXPECT_NEAR(ear::gain(p, f, fs), ear::tabulated(f), 0.1) << f << " Hz at " << fs;
  }
}

}  // namespace
}  // namespace corti::test
