// The gammatone filterbank design against the meaning of its filters, run through
// phasorfilter: 0 dB and phase 0 at every centre frequency, the equivalent rectangular and
// the -3 dB bandwidths, stability at low centre frequencies and high rates, the ERB-number
// spacing, the shapes, through corti call, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "io/matfile.h"
#include "tests/support.h"

namespace corti::test {
namespace {

const double kPi = 4 * std::atan(1.0);

struct Bank {
  host::Array b, a, fc;
  std::vector<double> centres() const { return values(fc.get()); }
};

Bank design(double fs, int n, double fLow, double fHigh) {
  const auto in = {scalar(fs), scalar(n), scalar(fLow), scalar(fHigh)};
  std::vector<const mxArray*> prhs;
  for (const auto& m : in) prhs.push_back(m.get());
  auto r = plugin("gammatonedesign").call(3, prhs);
  EXPECT_EQ(r.console, "");
  return {std::move(r.outputs.at(0)), std::move(r.outputs.at(1)), std::move(r.outputs.at(2))};
}

// Column ch of phasorfilter(b, a, x).
std::vector<double> filtered(const Bank& bank, const std::vector<double>& x, std::size_t ch) {
  const auto xm = column(x);
  const auto r = plugin("phasorfilter").call(1, {bank.b.get(), bank.a.get(), xm.get()});
  const double* y = mxGetPr(r.outputs.at(0).get());
  return std::vector<double>(y + ch * x.size(), y + (ch + 1) * x.size());
}

double erb(double f) { return 24.7 + 0.108 * f; }

// The rates and ranges the design is checked at, low centre frequencies at high rates
// (50 Hz at 96 kHz, 20 Hz at 192 kHz) among them.
struct Case {
  double fs;
  int n;
  double fLow, fHigh;
};
const Case kCases[] = {
    {16000, 6, 100, 7000}, {44100, 6, 50, 16000}, {96000, 5, 50, 40000}, {192000, 3, 20, 2000}};

TEST(Gammatonedesign, ZeroDecibelsAndPhaseZeroAtEveryCentreFrequency) {
  for (const Case& c : kCases) {
    const Bank bank = design(c.fs, c.n, c.fLow, c.fHigh);
    const auto fc = bank.centres();
    for (int ch = 0; ch < c.n; ++ch) {
      // A cosine at fc; after 0.3 s (many time constants of the narrowest channel) the
      // output is fitted with A cos + B sin by least squares.
      const double w = 2 * kPi * fc[ch] / c.fs;
      const int total = static_cast<int>(0.6 * c.fs), skip = static_cast<int>(0.3 * c.fs);
      std::vector<double> x(total);
      for (int i = 0; i < total; ++i) x[i] = std::cos(w * i);
      const auto y = filtered(bank, x, ch);
      double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
      for (int i = skip; i < total; ++i) {
        const double co = std::cos(w * i), si = std::sin(w * i);
        cc += co * co, ss += si * si, cs += co * si, yc += y[i] * co, ys += y[i] * si;
      }
      const double det = cc * ss - cs * cs;
      const double A = (yc * ss - ys * cs) / det, B = (ys * cc - yc * cs) / det;
      const double gainDb = 20 * std::log10(std::hypot(A, B));
      const double phase = std::atan2(-B, A);
      EXPECT_LT(std::fabs(gainDb), 0.02) << c.fs << " Hz, fc " << fc[ch] << " Hz: " << gainDb << " dB";
      EXPECT_LT(std::fabs(phase), 0.001) << c.fs << " Hz, fc " << fc[ch] << " Hz: " << phase;
    }
  }
}

// The impulse response of channel ch: its real output for a unit impulse.
std::vector<double> impulseResponse(const Bank& bank, double fs, double seconds, std::size_t ch) {
  std::vector<double> impulse(static_cast<std::size_t>(seconds * fs), 0.0);
  impulse[0] = 1;
  return filtered(bank, impulse, ch);
}

TEST(Gammatonedesign, EveryChannelDecays) {
  // Stable at every centre frequency: half a second after the impulse, nothing is left.
  for (const Case& c : kCases) {
    const Bank bank = design(c.fs, c.n, c.fLow, c.fHigh);
    for (int ch = 0; ch < c.n; ++ch) {
      const auto y = impulseResponse(bank, c.fs, 1.0, ch);
      double early = 0, late = 0;
      for (std::size_t i = 0; i < y.size(); ++i) (i < y.size() / 2 ? early : late) += y[i] * y[i];
      EXPECT_GT(early, 0);
      EXPECT_LT(late, 1e-20 * early) << c.fs << " Hz, channel " << ch;
    }
  }
}

TEST(Gammatonedesign, BandwidthsAreTheDesignedOnes) {
  // From the impulse response y of each channel: the equivalent rectangular bandwidth,
  // (fs/2) sum y^2 over the peak gain 1, is ERB(fc) (1.019 ERB is the 4th-order bandwidth
  // whose equivalent rectangle is one ERB); the -3 dB points lie at
  // fc -+ 1.019 ERB(fc) sqrt(2^(1/4) - 1), where a 4th-order pole falls by 3 dB. Channels
  // several bandwidths above 0 Hz and far below fs/2, where the image at -fc and the
  // sampling leave the analogue filter as it is.
  const Case cases[] = {{16000, 4, 300, 1500}, {44100, 6, 300, 5000}, {96000, 4, 300, 2000}};
  const double halfWidth = 1.019 * std::sqrt(std::pow(2.0, 0.25) - 1);
  for (const Case& c : cases) {
    const Bank bank = design(c.fs, c.n, c.fLow, c.fHigh);
    const auto fc = bank.centres();
    for (int ch = 0; ch < c.n; ++ch) {
      const auto y = impulseResponse(bank, c.fs, 0.25, ch);
      double energy = 0;
      for (double e : y) energy += e * e;
      EXPECT_NEAR(c.fs / 2 * energy / erb(fc[ch]), 1, 0.005) << c.fs << " Hz, fc " << fc[ch];

      auto gain = [&](double f) {
        std::complex<double> sum = 0;
        const double w = 2 * kPi * f / c.fs;
        for (std::size_t i = 0; i < y.size(); ++i) sum += y[i] * std::polar(1.0, -w * static_cast<double>(i));
        return std::abs(sum);
      };
      for (double side : {-1.0, 1.0}) {
        // Bisection for |Y| = 1/sqrt(2) between fc and fc + side 1.019 ERB.
        double in = fc[ch], out = fc[ch] + side * 1.019 * erb(fc[ch]);
        for (int k = 0; k < 30; ++k) {
          const double mid = (in + out) / 2;
          (gain(mid) > std::sqrt(0.5) ? in : out) = mid;
        }
        EXPECT_NEAR(side * (in - fc[ch]) / (halfWidth * erb(fc[ch])), 1, 0.01)
            << c.fs << " Hz, fc " << fc[ch] << ", side " << side;
      }
    }
  }
}

TEST(Gammatonedesign, CentreFrequenciesAreEvenlySpacedOnTheErbNumberScale) {
  auto erbNumber = [](double f) { return std::log(1 + f / (24.7 / 0.108)); };
  for (const Case& c : kCases) {
    const auto fc = design(c.fs, c.n, c.fLow, c.fHigh).centres();
    ASSERT_EQ(fc.size(), static_cast<std::size_t>(c.n));
    EXPECT_EQ(fc.front(), c.fLow);
    EXPECT_EQ(fc.back(), c.fHigh);
    const double step = (erbNumber(c.fHigh) - erbNumber(c.fLow)) / (c.n - 1);
    for (int ch = 1; ch < c.n; ++ch)
      EXPECT_NEAR((erbNumber(fc[ch]) - erbNumber(fc[ch - 1])) / step, 1, 1e-9) << ch;
  }
  EXPECT_EQ(design(16000, 1, 500, 2000).centres(), std::vector<double>{500});
  EXPECT_EQ(design(16000, 3, 1000, 1000).centres(), std::vector<double>(3, 1000));
}

TEST(Gammatonedesign, ShapesAndTheCortiCommand) {
  const Bank bank = design(16000, 4, 100, 4000);
  EXPECT_TRUE(mxIsComplex(bank.b.get()));
  EXPECT_TRUE(mxIsComplex(bank.a.get()));
  EXPECT_FALSE(mxIsComplex(bank.fc.get()));
  EXPECT_EQ(mxGetM(bank.b.get()), 4u);
  EXPECT_EQ(mxGetN(bank.b.get()), 1u);
  EXPECT_EQ(mxGetM(bank.a.get()), 4u);
  EXPECT_EQ(mxGetN(bank.a.get()), 5u);
  EXPECT_EQ(mxGetM(bank.fc.get()), 4u);
  EXPECT_EQ(mxGetN(bank.fc.get()), 1u);
  for (int ch = 0; ch < 4; ++ch) {
    EXPECT_EQ(mxGetPr(bank.a.get())[ch], 1.0);
    EXPECT_EQ(mxGetPi(bank.a.get())[ch], 0.0);
  }

  TempDir dir;
  const CommandRun run = corti(
      {"call", "gammatonedesign", "16000", "4", "100", "4000", "--nargout", "3", "-o", dir / "bank.mat"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::pair<const char*, const mxArray*> outputs[] = {
      {"out1", bank.b.get()}, {"out2", bank.a.get()}, {"out3", bank.fc.get()}};
  for (const auto& [name, expected] : outputs) {
    const auto got = matfile::read(dir / "bank.mat", name);
    EXPECT_EQ(got.rows(), mxGetM(expected)) << name;
    EXPECT_EQ(got.cols(), mxGetN(expected)) << name;
    EXPECT_EQ(values(got), values(expected)) << name;
    ASSERT_EQ(got.complex, mxIsComplex(expected)) << name;
    if (mxIsComplex(expected)) {
      for (std::size_t k = 0; k < mxGetNumberOfElements(expected); ++k)
        EXPECT_EQ(bits(got.im.data()[k]), bits(mxGetPi(expected)[k])) << name << k;
    }
  }
  const CommandRun refused = corti({"call", "gammatonedesign", "16000", "4", "100", "9000"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("[corti:gammatonedesign:badRange]"), std::string::npos) << refused.err;
}

TEST(Gammatonedesign, RefusesWhatDesignsNoFilterbank) {
  const auto p = plugin("gammatonedesign");
  struct Bad {
    std::vector<double> in;  // fs, nChannels, fLow, fHigh
    const char* id;
  };
  const double nan = std::nan(""), inf = INFINITY;
  const Bad cases[] = {
      {{0, 4, 100, 4000}, "corti:gammatonedesign:badRate"},
      {{-16000, 4, 100, 4000}, "corti:gammatonedesign:badRate"},
      {{nan, 4, 100, 4000}, "corti:gammatonedesign:badRate"},
      {{inf, 4, 100, 4000}, "corti:gammatonedesign:badRate"},
      {{16000, 0, 100, 4000}, "corti:gammatonedesign:badCount"},
      {{16000, 2.5, 100, 4000}, "corti:gammatonedesign:badCount"},
      {{16000, nan, 100, 4000}, "corti:gammatonedesign:badCount"},
      {{16000, 3e9, 100, 4000}, "corti:gammatonedesign:badCount"},
      {{16000, 4, 0, 4000}, "corti:gammatonedesign:badRange"},
      {{16000, 4, 4000, 100}, "corti:gammatonedesign:badRange"},
      {{16000, 4, 100, 8000}, "corti:gammatonedesign:badRange"},
      {{16000, 4, nan, 4000}, "corti:gammatonedesign:badRange"},
      {{16000, 4, 100, nan}, "corti:gammatonedesign:badRange"},
  };
  for (const Bad& c : cases) {
    std::vector<host::Array> held;
    std::vector<const mxArray*> prhs;
    for (double v : c.in) {
      held.push_back(scalar(v));
      prhs.push_back(held.back().get());
    }
    try {
      p.call(3, prhs);
      ADD_FAILURE() << c.id << ": not refused";
    } catch (const host::CallError& e) {
      EXPECT_EQ(e.id(), c.id);
      EXPECT_NE(std::string(e.what()).find("[b, a, fc] = gammatonedesign(fs, nChannels, fLow, fHigh)"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corti::test
