// The stand-in host: loading, the output table, the console, refusals and scratch memory.
#include <gtest/gtest.h>

#include "frame/nfarray.h"
#include "frame/scratch.h"
#include "host/zeros.h"
#include "tests/support.h"

namespace corti::test {
namespace {

host::Plugin probe() { return host::Plugin::open(CORTI_TEST_PROBE_DIR, "probe"); }

TEST(Host, OutputsStoredBeyondNlhsAreKeptAndConsoleIsCollected) {
  const auto mode = scalar(0);
  const auto result = probe().call(0, {mode.get()});
  ASSERT_EQ(result.outputs.size(), 2u);
  EXPECT_EQ(mxGetM(result.outputs[0].get()), 2u);
  EXPECT_EQ(mxGetN(result.outputs[0].get()), 3u);
  EXPECT_EQ(values(result.outputs[0].get()), (std::vector<double>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(values(result.outputs[1].get()), std::vector<double>{2});
  EXPECT_EQ(result.console, "probe");
}

TEST(Host, AnEmptySlotBeforeAStoredOutputStaysEmpty) {
  const auto mode = scalar(2);
  const auto result = probe().call(1, {mode.get()});
  ASSERT_EQ(result.outputs.size(), 2u);
  EXPECT_EQ(result.outputs[0], nullptr);
  EXPECT_EQ(values(result.outputs[1].get()), std::vector<double>{7});
}

TEST(Host, ARefusedCallReportsIdMessageAndConsoleAndReturnsNothing) {
  const auto mode = scalar(1);
  try {
    probe().call(1, {mode.get()});
    FAIL() << "the call was not refused";
  } catch (const host::CallError& e) {
    EXPECT_EQ(e.id(), "corti:probe:refused");
    EXPECT_STREQ(e.what(), "probe: asked to refuse. Usage: probe(mode, ...)");
    EXPECT_EQ(e.console(), "before ");
  }
  // The host is ready for the next call: nothing of the refused one is left in progress.
  const auto ok = scalar(0);
  EXPECT_EQ(probe().call(1, {ok.get()}).console, "probe");
}

TEST(Host, FrameChecksRefuseWhatAPlugInMustNotRead) {
  struct Case {
    const char* what;
    std::vector<host::Array> inputs;
    const char* id;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"no input",
                   {},
                   "corti:probe:nargin",
                   "probe: expects at least 1 input, got 0. Usage: probe(mode, ...)"});
  cases.push_back({"text mode",
                   {},
                   "corti:probe:notDouble",
                   "probe: input 1 (mode) must be a full double matrix. Usage: probe(mode, ...)"});
  cases.back().inputs.push_back(host::makeOther(host::Kind::Char, 1, 3));
  cases.push_back({"empty mode",
                   {},
                   "corti:probe:empty",
                   "probe: input 1 (mode) must hold a value, got an empty matrix. Usage: probe(mode, ...)"});
  cases.back().inputs.push_back(host::makeReal(0, 0));
  cases.push_back({"missing matrix",
                   {},
                   "corti:probe:nargin",
                   "probe: expects at least 2 inputs, got 1. Usage: probe(mode, ...)"});
  cases.back().inputs.push_back(scalar(3));
  cases.push_back({"sparse matrix",
                   {},
                   "corti:probe:notDouble",
                   "probe: input 2 (matrix) must be a full double matrix. Usage: probe(mode, ...)"});
  cases.back().inputs.push_back(scalar(3));
  cases.back().inputs.push_back(host::makeOther(host::Kind::Sparse, 3, 3));
  cases.push_back(
      {"rows beyond int",
       {},
       "corti:probe:tooLarge",
       "probe: input 2 (matrix) has 2147483648 rows, more than 2147483647. Usage: probe(mode, ...)"});
  cases.back().inputs.push_back(scalar(3));
  cases.back().inputs.push_back(host::makeReal(2147483648u, 0));
  cases.push_back(
      {"columns beyond int",
       {},
       "corti:probe:tooLarge",
       "probe: input 2 (matrix) has 3000000000 columns, more than 2147483647. Usage: probe(mode, ...)"});
  cases.back().inputs.push_back(scalar(3));
  cases.back().inputs.push_back(host::makeReal(0, 3000000000u));

  for (const auto& c : cases) {
    std::vector<const mxArray*> prhs;
    for (const auto& m : c.inputs) prhs.push_back(m.get());
    try {
      probe().call(1, prhs);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const host::CallError& e) {
      EXPECT_EQ(e.id(), c.id) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

TEST(Host, ComplexAndLargestCountsPassTheFrameChecks) {
  const auto mode = scalar(3);
  const auto z = host::makeComplex(2, 5);
  EXPECT_EQ(values(probe().call(1, {mode.get(), z.get()}).outputs[0].get()), std::vector<double>{7});
  const auto wide = host::makeReal(0, 2147483647u);
  EXPECT_EQ(values(probe().call(1, {mode.get(), wide.get()}).outputs[0].get()),
            std::vector<double>{2147483647.0});
}

TEST(Host, LoaderRefusesNamesThatAreNotPlainAndFilesThatAreNotPlugIns) {
  for (const char* name : {"", "../plugins/haircell", "haircell.so", "a/b", "hair cell"})
    EXPECT_THROW(host::Plugin::open(pluginFolder(), name), host::LoadError) << name;
  EXPECT_THROW(host::Plugin::open(pluginFolder(), "nosuchplugin"), host::LoadError);
  // The host library itself exports neither entry.
  TempDir dir;
  std::filesystem::copy_file(
      std::filesystem::path(CORTI_TEST_PROBE_DIR).parent_path() / "lib" / "libcorti_host.so",
      dir.path() / "fake.so");
  EXPECT_THROW(host::Plugin::open(dir.path(), "fake"), host::LoadError);
}

TEST(Host, APlugInAtFaultIsReportedNotFatal) {
  // An entry that throws fails its call; a version of no text fails the version.
  const auto one = scalar(1);
  for (const char* name : {"throwsint", "throwserror"}) {
    try {
      host::Plugin::open(CORTI_TEST_PROBE_DIR, name).call(1, {one.get()});
      ADD_FAILURE() << name << " returned";
    } catch (const host::CallError& e) {
      EXPECT_EQ(e.id(), "corti:host:threw") << name;
    }
  }
  EXPECT_THROW(host::Plugin::open(CORTI_TEST_PROBE_DIR, "noversion").version(), host::LoadError);
  EXPECT_EQ(
      values(host::Plugin::open(CORTI_TEST_PROBE_DIR, "noversion").call(1, {one.get()}).outputs[0].get()),
      std::vector<double>{1});
  EXPECT_THROW(host::listPlugins("/nonexistent"), host::LoadError);
}

TEST(Host, EveryPlugInReportsTheVersionText) {
  const auto names = host::listPlugins(pluginFolder());
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_EQ(plugin(name).version(), "MATLAB R11 native") << name;
}

TEST(Host, NewMatricesAreZerosOfTheirOwnAtEverySize) {
  // Below, at and above the size from which a matrix is mapped pages of its own, real and
  // complex: every element 0, writable, and apart from every other matrix's.
  const std::size_t mapped = host::Zeros::kMappedBytes / sizeof(double);
  std::vector<host::Array> made;
  for (const std::size_t n : {std::size_t{1}, mapped - 1, mapped, 3 * mapped + 5}) {
    for (bool complex : {false, true}) {
      host::Array m = complex ? host::makeComplex(n, 1) : host::makeReal(1, n);
      for (double* part : {mxGetPr(m.get()), mxGetPi(m.get())}) {
        if (!part) continue;
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(bits(part[k]), 0u) << n << " at " << k;
        part[0] = part[n - 1] = 1;
      }
      made.push_back(std::move(m));
    }
  }
  for (const host::Array& m : made) {
    const std::size_t n = mxGetNumberOfElements(m.get());
    for (double* part : {mxGetPr(m.get()), mxGetPi(m.get())}) {
      if (!part) continue;
      EXPECT_EQ(part[0], 1);
      EXPECT_EQ(part[n - 1], 1);
      if (n > 2) {
        EXPECT_EQ(part[n - 2], 0);
      }
    }
  }
  EXPECT_EQ(mxGetPr(host::makeReal(0, 2147483647u).get()), nullptr);
}

TEST(Scratch, BlocksAreZeroAndComeFromTheInnermostScope) {
  ScratchScope outer;
  double* a = NFArray(4);
  {
    ScratchScope inner;
    double* b = NFArray(3);
    EXPECT_EQ(inner.blocks(), 1u);
    EXPECT_EQ(b[0] + b[1] + b[2], 0.0);
  }
  EXPECT_EQ(outer.blocks(), 1u);
  EXPECT_EQ(a[0] + a[1] + a[2] + a[3], 0.0);
  EXPECT_NE(NFArray(0), nullptr);
}

}  // namespace
}  // namespace corti::test
