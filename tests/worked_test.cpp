// The worked plug-in calls of tests/data, which the Octave and Python suites check too,
// through the stand-in host: every output's shape, class and bits, and the console text,
// on every vector target the machine runs (the plug-ins share the process's Highway, whose
// choice of target the test sets).
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <set>

#include "tests/support.h"

namespace corti::test {
namespace {

void expectSameBits(const mxArray* got, const mxArray* expected, const std::string& what) {
  ASSERT_EQ(mxGetM(got), mxGetM(expected)) << what;
  ASSERT_EQ(mxGetN(got), mxGetN(expected)) << what;
  ASSERT_EQ(mxIsComplex(got), mxIsComplex(expected)) << what;
  const std::size_t n = mxGetNumberOfElements(got);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(bits(mxGetPr(got)[k]), bits(mxGetPr(expected)[k])) << what << " real part " << k;
    if (mxIsComplex(got)) {
      EXPECT_EQ(bits(mxGetPi(got)[k]), bits(mxGetPi(expected)[k])) << what << " imaginary part " << k;
    }
  }
}

TEST(Worked, EveryCallThroughTheHostOnEveryTarget) {
  std::set<std::string> names;
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (const WorkedCall& c : workedCalls()) {
      EXPECT_TRUE(names.insert(c.name).second) << "two worked calls named " << c.name;
      const auto result = plugin(c.plugin).call(static_cast<int>(c.outputs.size()), inputsOf(c));
      EXPECT_EQ(result.console, c.console) << c.name;
      ASSERT_EQ(result.outputs.size(), c.outputs.size()) << c.name;
      for (std::size_t k = 0; k < c.outputs.size(); ++k)
        expectSameBits(result.outputs[k].get(), c.outputs[k].get(),
                       c.name + " output " + std::to_string(k + 1));
    }
    names.clear();
  }
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_FALSE(workedCalls().empty());
}

}  // namespace
}  // namespace corti::test
