// The complex recursive filterbank: the small worked filters, the layout of the final delay
// line, channels, empty calls, a zero a[0], real inputs, signal shapes, orders of any size,
// a real resonator built from two complex one-pole halves, and the refusals.
#include "filterbanks/phasorfilter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <random>

#include "io/matfile.h"
#include "tests/support.h"

namespace corti::test {
namespace {

using Complex = std::complex<double>;
using Complexes = std::vector<Complex>;

// A complex rows-by-cols host matrix from values in column-major order.
host::Array complexMatrix(std::size_t rows, std::size_t cols, const Complexes& v) {
  auto m = host::makeComplex(rows, cols);
  for (std::size_t k = 0; k < v.size(); ++k) {
    mxGetPr(m.get())[k] = v[k].real();
    mxGetPi(m.get())[k] = v[k].imag();
  }
  return m;
}

Complexes complexValues(const mxArray* m) {
  Complexes v(mxGetNumberOfElements(m));
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = {mxGetPr(m)[k], mxIsComplex(m) ? mxGetPi(m)[k] : 0.0};
  return v;
}

void expectBits(const std::vector<double>& got, const std::vector<double>& expected,
                const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k)
    EXPECT_EQ(bits(got[k]), bits(expected[k])) << what << " at " << k;
}

void expectComplexBits(const Complexes& got, const Complexes& expected, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(bits(got[k].real()), bits(expected[k].real())) << what << " re at " << k;
    EXPECT_EQ(bits(got[k].imag()), bits(expected[k].imag())) << what << " im at " << k;
  }
}

struct Call {
  host::Array y, state;
};

Call call(const std::vector<const mxArray*>& in) {
  auto result = plugin("phasorfilter").call(2, in);
  EXPECT_EQ(result.console, "");
  EXPECT_EQ(result.outputs.size(), 2u);
  return {std::move(result.outputs.at(0)), std::move(result.outputs.at(1))};
}

// One channel's coefficients and the defining recursion computed with complex numbers:
//   w[n] = (x[n] - sum_{k>=1} a[k] w[n-k]) / a[0],  y[n] = 2 Re sum_k b[k] w[n-k].
struct Reference {
  std::vector<double> y;
  Complexes w;
};
Reference reference(const Complexes& b, const Complexes& a, const std::vector<double>& x) {
  Reference r;
  for (std::size_t n = 0; n < x.size(); ++n) {
    Complex v = x[n];
    for (std::size_t k = 1; k < a.size() && k <= n; ++k) v -= a[k] * r.w[n - k];
    r.w.push_back(v / a[0]);
    Complex s = 0;
    for (std::size_t k = 0; k < b.size() && k <= n; ++k) s += b[k] * r.w[n - k];
    r.y.push_back(2 * s.real());
  }
  return r;
}

// The coefficients of prod_j (1 - p_j z^-1), lowest power first.
Complexes fromPoles(const Complexes& poles) {
  Complexes a{1};
  for (const Complex& p : poles) {
    a.push_back(0);
    for (std::size_t k = a.size() - 1; k > 0; --k) a[k] -= p * a[k - 1];
  }
  return a;
}

TEST(Phasorfilter, SmallFiltersExactly) {
  // w[n] = x[n] + 0.5i w[n - 1] from an impulse, a one-sample delay, and a gain only:
  // 2 Re((2 - i) x / (1 + i)) = x (tests/data).
  for (const char* name : {"phasorfilter_pole", "phasorfilter_delay", "phasorfilter_gain"}) {
    const WorkedCall& c = worked(name);
    const Call out = call(inputsOf(c));
    const mxArray* x = c.inputs[2].get();
    EXPECT_EQ(mxGetM(out.y.get()), mxGetNumberOfElements(x)) << name;
    EXPECT_EQ(mxGetN(out.y.get()), 1u) << name;
    expectBits(values(out.y.get()), values(c.outputs[0].get()), name);
    EXPECT_EQ(mxGetM(out.state.get()), 1u) << name;
    EXPECT_TRUE(mxIsComplex(out.state.get())) << name;
    expectComplexBits(complexValues(out.state.get()), complexValues(c.outputs[1].get()), name);
  }
}

TEST(Phasorfilter, KernelCalledDirectly) {
  // b = [1], a = [1, -0.5i] without a host; a missing imaginary part of b is zeros.
  const double bRe[] = {1}, aRe[] = {1, 0}, aIm[] = {0, -0.5}, x[] = {1, 0, 0, 0};
  double out[4], stateRe[3] = {7, 7, 7}, stateIm[3] = {7, 7, 7};
  phasorfilter::trans(out, x, 4, bRe, nullptr, 1, aRe, aIm, 2, stateRe, stateIm, 1);
  expectBits(std::vector<double>(out, out + 4), {2, 0, -0.5, 0}, "y");
  expectBits(std::vector<double>(stateRe, stateRe + 3), {0, 0, 7}, "state re");
  expectBits(std::vector<double>(stateIm, stateIm + 3), {-0.125, 0, 7}, "state im");
}

// Random complex coefficients for nChannels channels of na stable poles and nb zeros.
struct Bank {
  std::vector<Complexes> b, a;
};
Bank randomBank(int nChannels, int nb, int na, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Bank bank;
  for (int ch = 0; ch < nChannels; ++ch) {
    Complexes b(nb), poles(na - 1);
    for (Complex& v : b) v = {u(rng), u(rng)};
    for (Complex& p : poles) p = std::polar(0.9 * std::fabs(u(rng)), 4 * u(rng));
    Complexes a = fromPoles(poles);
    const Complex a0{1 + 0.5 * u(rng), u(rng)};
    for (Complex& v : a) v *= a0;
    bank.b.push_back(b);
    bank.a.push_back(a);
  }
  return bank;
}

host::Array bankMatrix(const std::vector<Complexes>& r) {
  const std::size_t n = r.size(), cols = r.at(0).size();
  Complexes v(n * cols);
  for (std::size_t ch = 0; ch < n; ++ch)
    for (std::size_t k = 0; k < cols; ++k) v[ch + n * k] = r[ch][k];
  return complexMatrix(n, cols, v);
}

std::vector<double> testSignal(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t k = 0; k < n; ++k) x[k] = std::sin(0.37 * static_cast<double>(k)) + (k == 0);
  return x;
}

TEST(Phasorfilter, FiltersOfAnyOrderFollowTheirDefinition) {
  // Each channel against the recursion computed with complex numbers, coefficient counts
  // from 1 to past 7, and the final delay line of the last channel: newest w first, then
  // the older ones, then two zeros.
  struct Case {
    int nb, na;
  };
  const std::vector<double> x = testSignal(300);
  for (const Case c :
       {Case{1, 1}, Case{1, 3}, Case{4, 2}, Case{7, 7}, Case{3, 9}, Case{12, 5}, Case{16, 16}}) {
    const Bank bank = randomBank(3, c.nb, c.na, static_cast<unsigned>(c.nb * 100 + c.na));
    const auto b = bankMatrix(bank.b), a = bankMatrix(bank.a), xs = column(x);
    const Call out = call({b.get(), a.get(), xs.get()});
    const std::string what = std::to_string(c.nb) + "/" + std::to_string(c.na);
    ASSERT_EQ(mxGetM(out.y.get()), x.size()) << what;
    ASSERT_EQ(mxGetN(out.y.get()), 3u) << what;
    const auto y = values(out.y.get());
    Reference r;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      r = reference(bank.b[ch], bank.a[ch], x);
      for (std::size_t n = 0; n < x.size(); ++n)
        ASSERT_NEAR(y[ch * x.size() + n], r.y[n], 1e-11 * (1 + std::fabs(r.y[n])))
            << what << " channel " << ch << " sample " << n;
    }
    const std::size_t L = static_cast<std::size_t>(std::max(c.nb, c.na));
    const Complexes state = complexValues(out.state.get());
    ASSERT_EQ(state.size(), L + 1) << what;
    for (std::size_t j = 0; j + 1 < L; ++j) {
      const Complex w = r.w[x.size() - 1 - j];
      EXPECT_LT(std::abs(state[j] - w), 1e-11 * (1 + std::abs(w))) << what << " state " << j;
    }
    expectComplexBits({state.end() - 2, state.end()}, {0, 0}, what + " last two");
  }
}

TEST(Phasorfilter, ResonatorFromTwoComplexOnePoleHalves) {
  // The real resonator 1 / ((1 - p z^-1)(1 - conj(p) z^-1)) splits into
  // c / (1 - p z^-1) + conj(c) / (1 - conj(p) z^-1), c = p / (p - conj(p)); fed with a
  // real signal, its output is twice the real part of one half. Compared with the
  // resonator's own real recursion y[n] = x[n] + 2 r cos(theta) y[n-1] - r^2 y[n-2].
  const std::vector<double> x = testSignal(2000);
  for (const auto& [r, theta] : {std::pair{0.99, 0.3}, std::pair{0.9, 2.5}, std::pair{0.5, 1.0}}) {
    const Complex p = std::polar(r, theta);
    const Complex c = p / (p - std::conj(p));
    const auto b = complexMatrix(1, 1, {c});
    const auto a = complexMatrix(1, 2, {1, -p});
    const auto xs = column(x);
    const auto y = values(call({b.get(), a.get(), xs.get()}).y.get());
    double y1 = 0, y2 = 0, peak = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
      const double direct = x[n] + 2 * r * std::cos(theta) * y1 - r * r * y2;
      y2 = y1;
      y1 = direct;
      peak = std::max(peak, std::fabs(direct));
      ASSERT_NEAR(y[n], direct, 1e-12 * peak) << r << " " << theta << " at " << n;
    }
  }
}

TEST(Phasorfilter, ChannelsStartFromRestAndStayApart) {
  // Rows 0 and 2 alike, row 1 with a zero a[0]: channels 0 and 2 are identical and equal
  // to their filter run alone, channel 1 is NaN throughout.
  const Bank bank = randomBank(1, 3, 4, 7);
  const auto x = column(testSignal(50));
  const auto b1 = bankMatrix(bank.b), a1 = bankMatrix(bank.a);
  const auto single = values(call({b1.get(), a1.get(), x.get()}).y.get());
  Complexes zeroA0 = bank.a[0];
  zeroA0[0] = 0;
  const auto b = bankMatrix({bank.b[0], bank.b[0], bank.b[0]});
  const auto a = bankMatrix({bank.a[0], zeroA0, bank.a[0]});
  const Call out = call({b.get(), a.get(), x.get()});
  const auto y = values(out.y.get());
  for (std::size_t n = 0; n < 50; ++n) {
    EXPECT_EQ(bits(y[n]), bits(single[n])) << n;
    EXPECT_TRUE(std::isnan(y[50 + n])) << n;
    EXPECT_EQ(bits(y[100 + n]), bits(single[n])) << n;
  }
  // The delay line is the last channel's, the same as the single run's.
  expectComplexBits(complexValues(out.state.get()),
                    complexValues(call({b1.get(), a1.get(), x.get()}).state.get()), "state");
}

TEST(Phasorfilter, ShortSignalLeavesTheOlderDelayElementsAtZero) {
  // L = 6: a delay line of 5; two samples fill elements 0 and 1 (w[1], w[0]).
  const Bank bank = randomBank(1, 6, 2, 11);
  const auto b = bankMatrix(bank.b), a = bankMatrix(bank.a);
  const std::vector<double> x = {1.5, -0.25};
  const auto xs = column(x);
  const Complexes state = complexValues(call({b.get(), a.get(), xs.get()}).state.get());
  ASSERT_EQ(state.size(), 7u);
  const Reference r = reference(bank.b[0], bank.a[0], x);
  EXPECT_LT(std::abs(state[0] - r.w[1]), 1e-14);
  EXPECT_LT(std::abs(state[1] - r.w[0]), 1e-14);
  expectComplexBits({state.begin() + 2, state.end()}, Complexes(5, 0), "older elements");
}

TEST(Phasorfilter, EmptyCalls) {
  const Complexes five = {{1, 2}, 3, {0, 4}, 5, 6}, four = {-1, {0, 2}, 3, {0, -4}};
  const auto given = complexMatrix(1, 5, five);
  const auto given2x2 = complexMatrix(2, 2, four);
  struct Case {
    const char* name;
    host::Array b, a, x;
    const mxArray* state;
    std::size_t yRows, yCols;
    Complexes expectedState;
  };
  const Bank bank = randomBank(2, 2, 3, 5);
  std::vector<Case> cases;
  // No channel: y is nSamples-by-0, and the state returns the given one's first L values.
  cases.push_back({"no channel", host::makeComplex(0, 3), host::makeComplex(0, 2), column({1, 2, 3, 4}),
                   nullptr, 4, 0, Complexes(4, 0)});
  cases.push_back({"no channel, given state",
                   host::makeComplex(0, 3),
                   host::makeComplex(0, 2),
                   column({1, 2}),
                   given.get(),
                   2,
                   0,
                   {five[0], five[1], five[2], 0}});
  cases.push_back({"no channel, given 2x2 state",
                   host::makeReal(0, 1),
                   host::makeReal(0, 4),
                   column({1}),
                   given2x2.get(),
                   1,
                   0,
                   {four[0], four[1], four[2], four[3], 0}});
  cases.push_back({"no channel and no coefficients",
                   host::makeReal(0, 0),
                   host::makeReal(0, 0),
                   column({1}),
                   nullptr,
                   1,
                   0,
                   {0}});
  // No samples: y is 0-by-nChannels and the state is cleared, a given one too.
  cases.push_back({"no samples", bankMatrix(bank.b), bankMatrix(bank.a), host::makeReal(0, 0), given.get(), 0,
                   2, Complexes(4, 0)});
  cases.push_back({"no samples in a 0-by-3 signal", bankMatrix(bank.b), bankMatrix(bank.a),
                   host::makeReal(0, 3), nullptr, 0, 2, Complexes(4, 0)});
  cases.push_back({"no samples in a 1-by-0 signal", bankMatrix(bank.b), bankMatrix(bank.a),
                   host::makeReal(1, 0), nullptr, 0, 2, Complexes(4, 0)});
  for (const Case& c : cases) {
    std::vector<const mxArray*> in{c.b.get(), c.a.get(), c.x.get()};
    if (c.state) in.push_back(c.state);
    const Call out = call(in);
    EXPECT_EQ(mxGetM(out.y.get()), c.yRows) << c.name;
    EXPECT_EQ(mxGetN(out.y.get()), c.yCols) << c.name;
    expectComplexBits(complexValues(out.state.get()), c.expectedState, c.name);
  }
}

TEST(Phasorfilter, GivenStateReachesNeitherOutputWithAChannel) {
  const Bank bank = randomBank(2, 4, 3, 9);
  const auto b = bankMatrix(bank.b), a = bankMatrix(bank.a);
  const auto x = column(testSignal(20));
  const auto given = complexMatrix(2, 3, {1, 2, 3, 4, 5, 6});
  const Call plain = call({b.get(), a.get(), x.get()});
  const Call seeded = call({b.get(), a.get(), x.get(), given.get()});
  expectBits(values(seeded.y.get()), values(plain.y.get()), "y");
  expectComplexBits(complexValues(seeded.state.get()), complexValues(plain.state.get()), "state");
}

TEST(Phasorfilter, RealInputsHaveZeroImaginaryParts) {
  // Real b and a filter as complex ones with zero imaginary parts; a real given state
  // comes back with zero imaginary parts; the imaginary part of a signal is ignored.
  const std::vector<double> bRe = {0.5, -0.25, 0.125, 1, 2, 3}, aRe = {1, -0.5, 0.25, 1, 0.5, 0};
  const Complexes bC(bRe.begin(), bRe.end()), aC(aRe.begin(), aRe.end());
  const std::vector<double> x = testSignal(40);
  Complexes xC(x.begin(), x.end());
  for (std::size_t k = 0; k < xC.size(); ++k) xC[k].imag(std::cos(static_cast<double>(k)));
  const auto bReal = matrix(2, 3, bRe), aReal = matrix(2, 3, aRe);
  const auto bComplex = complexMatrix(2, 3, bC), aComplex = complexMatrix(2, 3, aC);
  const auto xReal = column(x), xComplex = complexMatrix(x.size(), 1, xC);
  const Call expected = call({bComplex.get(), aComplex.get(), xReal.get()});
  for (const auto& in :
       std::vector<std::vector<const mxArray*>>{{bReal.get(), aReal.get(), xReal.get()},
                                                {bReal.get(), aComplex.get(), xReal.get()},
                                                {bComplex.get(), aReal.get(), xComplex.get()}}) {
    const Call out = call(in);
    expectBits(values(out.y.get()), values(expected.y.get()), "y");
    expectComplexBits(complexValues(out.state.get()), complexValues(expected.state.get()), "state");
  }
  const auto none = host::makeReal(0, 2);
  const auto realState = matrix(1, 2, {-3, 4});
  const Call out = call({none.get(), none.get(), xReal.get(), realState.get()});
  expectComplexBits(complexValues(out.state.get()), {-3, 4, 0}, "real state");
}

TEST(Phasorfilter, SignalShapes) {
  // nSamples is the column count, or the row count of a single column; the first nSamples
  // stored values are filtered.
  const Bank bank = randomBank(2, 3, 3, 3);
  const auto b = bankMatrix(bank.b), a = bankMatrix(bank.a);
  std::vector<double> stored = testSignal(12);
  struct Case {
    std::size_t rows, cols, n;
  };
  for (const Case c : {Case{1, 12, 12}, Case{3, 4, 4}, Case{2, 6, 6}, Case{6, 2, 2}, Case{1, 1, 1}}) {
    const auto x = matrix(c.rows, c.cols, {stored.begin(), stored.begin() + c.rows * c.cols});
    const auto asColumn = column({stored.begin(), stored.begin() + c.n});
    const Call out = call({b.get(), a.get(), x.get()});
    const Call expected = call({b.get(), a.get(), asColumn.get()});
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols);
    EXPECT_EQ(mxGetM(out.y.get()), c.n) << what;
    EXPECT_EQ(mxGetN(out.y.get()), 2u) << what;
    expectBits(values(out.y.get()), values(expected.y.get()), what);
    expectComplexBits(complexValues(out.state.get()), complexValues(expected.state.get()), what);
  }
}

TEST(Phasorfilter, RefusalsThroughCortiCall) {
  TempDir dir;
  const auto b2 = complexMatrix(2, 3, Complexes(6, 1));
  const auto a2 = complexMatrix(2, 2, Complexes(4, 1));
  const auto a3 = complexMatrix(3, 2, Complexes(6, 1));
  const auto b1x0 = host::makeComplex(1, 0);
  const auto x = column({1, 2, 3});
  const auto shortState = complexMatrix(1, 2, {1, 2});
  matfile::write(dir / "in.mat", {{"b2", cli::matrixView(b2.get())},
                                  {"a2", cli::matrixView(a2.get())},
                                  {"a3", cli::matrixView(a3.get())},
                                  {"b1x0", cli::matrixView(b1x0.get())},
                                  {"x", cli::matrixView(x.get())},
                                  {"s", cli::matrixView(shortState.get())}});
  const std::string in = dir / "in.mat";
  struct Case {
    std::vector<std::string> args;
    const char* id;
  };
  const std::vector<Case> cases = {
      {{in + ":b2", in + ":a2"}, "[corti:phasorfilter:nargin]"},
      {{in + ":b2", in + ":a3", in + ":x"}, "[corti:phasorfilter:rowMismatch]"},
      {{in + ":b1x0", "1", in + ":x"}, "[corti:phasorfilter:noCoefficients]"},
      {{"1", in + ":b1x0", in + ":x"}, "[corti:phasorfilter:noCoefficients]"},
      {{in + ":b2", in + ":a2", in + ":x", in + ":s"}, "[corti:phasorfilter:stateTooShort]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"call", "phasorfilter"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", dir / "out.mat"});
    const CommandRun run = corti(args);
    EXPECT_EQ(run.status, 1) << c.id;
    EXPECT_NE(run.err.find(c.id), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("phasorfilter(b, a, signal)"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mat")) << c.id;
  }
  // A state long enough, with the same inputs, is accepted.
  const auto ok = complexMatrix(3, 1, {1, 2, 3});
  matfile::write(dir / "ok.mat", {{"s", cli::matrixView(ok.get())}});
  const CommandRun accepted =
      corti({"call", "phasorfilter", in + ":b2", in + ":a2", in + ":x", dir / "ok.mat:s"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
}

TEST(Phasorfilter, RefusesAStateBeyondACount) {
  // No channel and INT_MAX coefficient columns: the state would need one element more.
  const auto b = host::makeReal(0, INT_MAX);
  const auto a = host::makeReal(0, 1);
  const auto x = column({1});
  try {
    plugin("phasorfilter").call(2, {b.get(), a.get(), x.get()});
    ADD_FAILURE() << "not refused";
  } catch (const host::CallError& e) {
    EXPECT_EQ(e.id(), "corti:phasorfilter:tooLarge");
  }
}

TEST(Phasorfilter, ListedByCorti) {
  const CommandRun run = corti({"list"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("phasorfilter     MATLAB R11 native\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace corti::test
