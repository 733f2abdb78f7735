// Highway's library as corti opens it (simd/highway.cpp): the target a test forces through
// the library is the one corti's dispatch runs. The test program holds corti's opener, as
// every test does, and links the library itself, as the tests that force targets must.
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tests/highway_test.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace corti::test::HWY_NAMESPACE {

std::int64_t TargetRun() { return HWY_TARGET; }

}  // namespace corti::test::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <gtest/gtest.h>

#include <vector>

namespace corti::test {
namespace {

HWY_EXPORT(TargetRun);

TEST(Highway, TheForcedTargetIsTheOneRun) {
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (const std::int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    EXPECT_EQ(HWY_DYNAMIC_DISPATCH(TargetRun)(), target) << hwy::TargetName(target);
  }
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_EQ(HWY_DYNAMIC_DISPATCH(TargetRun)(), targets.front()) << "the best target after the forcing ends";
}

}  // namespace
}  // namespace corti::test
#endif  // HWY_ONCE
