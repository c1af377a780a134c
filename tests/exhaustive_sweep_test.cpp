// Every sleep-type byte against every board status, and the corner bases,
// on the image and on the host build.
#include <gtest/gtest.h>

#include "tests/backends.h"
#include "tests/sweep.h"

namespace s3wake::testing {
namespace {

class ExhaustiveSweepTest : public ::testing::TestWithParam<Build> {};

TEST_P(ExhaustiveSweepTest, EverySleepByteTimesEveryBoardStatus) {
  std::size_t dispatched = 0;
  const auto cases = FullDecisionSweep();
  // Both cores: each worker has an engine of its own.
  for (const auto &report : RunSweepInParallel(GetParam(), cases, 5, 2, &dispatched)) {
    ADD_FAILURE() << report;
  }
  EXPECT_EQ(dispatched, 65536u);
}

TEST_P(ExhaustiveSweepTest, CornerBasesOfEachBlock) {
  std::size_t dispatched = 0;
  const auto cases = CornerBaseSweep();
  for (const auto &report : RunSweep(BackendFor(GetParam()), cases, 5, &dispatched)) {
    ADD_FAILURE() << report;
  }
  EXPECT_EQ(dispatched, cases.size());
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, ExhaustiveSweepTest, ::testing::ValuesIn(AllBuilds()),
                         [](const auto &info) { return BuildName(info.param); });

}  // namespace
}  // namespace s3wake::testing
