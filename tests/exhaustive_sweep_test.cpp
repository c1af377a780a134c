// Every sleep-type byte against every board status, and each block at the
// corners of I/O space, on the images and on the host build, each
// dispatch held to the data sheet.
#include <gtest/gtest.h>

#include "tests/backends.h"
#include "tests/sweep.h"

namespace s3wake::testing {
namespace {

class ExhaustiveSweepTest : public ::testing::TestWithParam<Build> {};

TEST_P(ExhaustiveSweepTest, EveryMachineOfTheSweepAgreesWithTheDataSheet) {
  std::size_t dispatched = 0;
  const auto cases = SweepCases(sweep::MachineSet::kExhaustive);
  // Both cores: each worker has an engine of its own.
  for (const auto &report : SweepAgainstDataSheet(GetParam(), cases, 5, 2, &dispatched)) ADD_FAILURE() << report;
  // 256 x 256 decisions, then 3 blocks x 6 corners x 8 bytes x 5 answers.
  EXPECT_EQ(dispatched, 65536u + 720u);
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, ExhaustiveSweepTest, ::testing::ValuesIn(AllBuilds()),
                         [](const auto &info) { return BuildName(info.param); });

}  // namespace
}  // namespace s3wake::testing
