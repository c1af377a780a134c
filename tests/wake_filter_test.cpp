// Behaviour of the S3 wake filter, stated as access sequences and run
// against every build of the module: the host build and the IA-32 image.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chipset_model/access_sequences.h"
#include "sweep/machine_sets.h"
#include "tests/backends.h"
#include "tests/trace_difference.h"

namespace s3wake::testing {
namespace {

using ::testing::Combine;
using ::testing::TestWithParam;
using ::testing::Values;
using ::testing::ValuesIn;

// Bases whose two bytes differ, so a byte swap or a wrong index moves a port.
MachineConfig Machine(std::uint8_t sleep_type_byte, std::optional<std::uint8_t> board) {
  return expect::DistinctBasesMachine(sleep_type_byte, board);
}

DispatchResult DispatchOn(Build build, ChipsetModel &model) {
  DispatchResult result = BackendFor(build).Dispatch(model);
  for (const Breach &breach : result.Breaches) ADD_FAILURE() << BuildName(build) << ": " << BreachText(breach);
  return result;
}

void ExpectTrace(const DispatchResult &result, const IoTrace &expected) {
  EXPECT_EQ(FirstDifference(result.Trace, expected), -1)
      << DescribeDifference(result.Trace, expected);
}

// ---- The decision: sleep-type byte x board status --------------------------

struct SleepByteCase {
  const char *name;
  std::uint8_t value;
  bool s3_resume;
};
void PrintTo(const SleepByteCase &value, std::ostream *os) { *os << value.name; }
struct BoardCase {
  const char *name;
  std::optional<std::uint8_t> status;
  bool allows;
};
void PrintTo(const BoardCase &value, std::ostream *os) { *os << value.name; }

// What the data sheet says of each byte and board answer, as literals: the
// oracle. The machines come from the sweep's decisive set; each must have
// its line here.
// clang-format off
constexpr SleepByteCase kSleepByteOracle[] = {
  {"ColdBoot",        0x00, false},
  {"S3Resume",        0x0C, true},
  {"SlpEnStillSet",   0x2C, false},
  {"S3PlusBit8",      0x0D, false},
  {"S3PlusBit15",     0x8C, false},
  {"SleepType1",      0x04, false},
  {"SleepType4",      0x10, false},
  {"SleepType5",      0x14, false},
};
const BoardCase kBoardOracle[] = {
  {"Status00",        0x00,          true},
  {"StatusEF",        0xEF,          true},   // every bit but bit 4: a whole-byte test fails
  {"Status10",        0x10,          false},
  {"StatusFF",        0xFF,          false},
  {"NoBoard",         std::nullopt,  false},  // the bus floats to 0xFF
};
// clang-format on

// A decisive input the oracle has no line for: named, and failed by the test.
constexpr SleepByteCase kUnknownSleepByte{"NotInTheOracle", 0, false};
const BoardCase kUnknownBoard{"NotInTheOracle", std::nullopt, false};

std::vector<SleepByteCase> DecisiveSleepBytes() {
  std::vector<SleepByteCase> out;
  for (const std::uint8_t value : sweep::kDecisiveSleepTypeBytes) {
    const auto *line = std::find_if(std::begin(kSleepByteOracle), std::end(kSleepByteOracle),
                                    [&](const SleepByteCase &c) { return c.value == value; });
    out.push_back(line != std::end(kSleepByteOracle) ? *line : kUnknownSleepByte);
  }
  return out;
}

std::vector<BoardCase> DecisiveBoards() {
  std::vector<BoardCase> out;
  for (const std::optional<std::uint8_t> &status : sweep::kDecisiveBoards) {
    const auto *line = std::find_if(std::begin(kBoardOracle), std::end(kBoardOracle),
                                    [&](const BoardCase &c) { return c.status == status; });
    out.push_back(line != std::end(kBoardOracle) ? *line : kUnknownBoard);
  }
  return out;
}

class DecisionTest : public TestWithParam<std::tuple<Build, SleepByteCase, BoardCase>> {};

TEST_P(DecisionTest, ReSuspendsOnlyOnAnAllowedS3Resume) {
  const auto [build, sleep, board] = GetParam();
  ASSERT_STRNE(sleep.name, kUnknownSleepByte.name) << "a decisive sleep-type byte the oracle does not state";
  ASSERT_STRNE(board.name, kUnknownBoard.name) << "a decisive board answer the oracle does not state";
  const MachineConfig machine = Machine(sleep.value, board.status);
  ChipsetModel model(machine);
  const bool re_suspend = sleep.s3_resume && board.allows;

  const DispatchResult result = DispatchOn(build, model);

  EXPECT_EQ(result.Status, 0u) << "EFI_SUCCESS on every path";
  // The board is asked on every dispatch; ACPI registers are written only
  // on a re-suspend. One whole-trace comparison proves both.
  ExpectTrace(result, expect::Dispatch(machine, sleep.value, re_suspend));
  EXPECT_EQ(model.InS3(), re_suspend);
}

INSTANTIATE_TEST_SUITE_P(
    AllBuilds, DecisionTest, Combine(ValuesIn(AllBuilds()), ValuesIn(DecisiveSleepBytes()), ValuesIn(DecisiveBoards())),
    [](const auto &info) {
      return BuildName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name + "_" +
             std::get<2>(info.param).name;
    });

// ---- What the registers hold afterwards ------------------------------------

class RegisterEffectTest : public TestWithParam<Build> {};

TEST_P(RegisterEffectTest, ReSuspendArmsGpe6AloneAndClearsTheWake) {
  MachineConfig machine = Machine(0x0C, 0x00);
  machine.Pm1Sts = 1u << 15 | 1u << 8 | 1u << 0;  // WAK_STS, PWRBTN_STS, TMR_STS pending
  machine.Pm1En = 1u << 8 | 1u << 5;              // PWRBTN_EN, GBL_EN
  machine.Gpe0Sts = 0x8000'0041;
  machine.Gpe0En = 0x0000'0F00;
  ChipsetModel model(machine);

  DispatchOn(GetParam(), model);

  EXPECT_EQ(model.Gpe0Sts(), 0u);
  EXPECT_EQ(model.Gpe0En(), 1u << 6);
  EXPECT_EQ(model.Pm1Sts(), 1u << 0) << "only WAK_STS and PWRBTN_STS are cleared";
  EXPECT_EQ(model.Pm1En(), 1u << 8 | 1u << 5) << "PM1_EN is left as earlier firmware set it";
  EXPECT_TRUE(model.InS3());
  EXPECT_EQ(model.PmIoIndexLatch(), 0x69);
}

TEST_P(RegisterEffectTest, NormalBootLeavesAcpiRegistersAndLatchAt0x69) {
  MachineConfig machine = Machine(0x00, 0x00);
  machine.Pm1Sts = 1u << 8;
  machine.Gpe0Sts = 0x40;
  machine.Gpe0En = 0x0F00;
  ChipsetModel model(machine);

  DispatchOn(GetParam(), model);

  EXPECT_EQ(model.Pm1Sts(), 1u << 8);
  EXPECT_EQ(model.Gpe0Sts(), 0x40u);
  EXPECT_EQ(model.Gpe0En(), 0x0F00u);
  EXPECT_EQ(model.Pm1Cnt(), 0x0000u);
  EXPECT_FALSE(model.InS3());
  EXPECT_EQ(model.PmIoIndexLatch(), 0x69) << "the index port is left holding the last index";
}

TEST_P(RegisterEffectTest, EveryDispatchStartsFromTheHardware) {
  // Nothing is kept between dispatches: a resume after a cold boot, on the
  // same backend, behaves as a resume alone.
  ChipsetModel cold(Machine(0x00, 0x00));
  DispatchOn(GetParam(), cold);
  ChipsetModel resume(Machine(0x0C, 0x00));
  const DispatchResult result = DispatchOn(GetParam(), resume);
  ExpectTrace(result, expect::Dispatch(Machine(0x0C, 0x00), 0x0C, true));
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, RegisterEffectTest, ValuesIn(AllBuilds()),
                         [](const auto &info) { return BuildName(info.param); });

// ---- Bases at the corners of I/O space -------------------------------------

struct CornerCase {
  const char *name;
  std::uint16_t pm1_evt, pm1_cnt, gpe0;
  std::uint8_t sleep_byte_read;  // what the bus returns at PM1_CNT + 1
  bool re_suspend;
  // The addresses that show the sums are 64-bit: literal, not computed.
  std::uint64_t sleep_byte_port, gpe0_en_port;
};
void PrintTo(const CornerCase &value, std::ostream *os) { *os << value.name; }

// clang-format off
constexpr CornerCase kCorners[] = {
  // GPE0_EN at 0xFFFC + 4 lands at 0x10000, not at port 0.
  {"Gpe0AtFFFC",   0x4410, 0x5524, 0xFFFC, 0x0C, true,  0x5525,  0x10000},
  {"Gpe0AtFFFF",   0x4410, 0x5524, 0xFFFF, 0x0C, true,  0x5525,  0x10003},
  {"Gpe0AtFFFB",   0x4410, 0x5524, 0xFFFB, 0x0C, true,  0x5525,  0xFFFF},
  {"Gpe0At0000",   0x4410, 0x5524, 0x0000, 0x0C, true,  0x5525,  0x0004},
  {"Pm1EvtAtFFFF", 0xFFFF, 0x5524, 0x6638, 0x0C, true,  0x5525,  0x663C},
  // The sleep-type byte of a PM1_CNT block at 0xFFFF is read at 0x10000, where
  // nothing answers: the machine boots on.
  {"Pm1CntAtFFFF", 0x4410, 0xFFFF, 0x6638, 0xFF, false, 0x10000, 0},
  {"Pm1CntAt00FF", 0x4410, 0x00FF, 0x6638, 0x0C, true,  0x0100,  0x663C},
  {"Pm1CntAtFF00", 0x4410, 0xFF00, 0x6638, 0x0C, true,  0xFF01,  0x663C},
};
// clang-format on

class CornerBaseTest : public TestWithParam<std::tuple<Build, CornerCase>> {};

TEST_P(CornerBaseTest, AddressSumsAreFormedAtFullWidth) {
  const auto [build, corner] = GetParam();
  MachineConfig machine = Machine(0x0C, 0x00);
  machine.Pm1EvtBase = corner.pm1_evt;
  machine.Pm1CntBase = corner.pm1_cnt;
  machine.Gpe0Base = corner.gpe0;
  ChipsetModel model(machine);

  const DispatchResult result = DispatchOn(build, model);

  ExpectTrace(result, expect::Dispatch(machine, corner.sleep_byte_read, corner.re_suspend));
  ASSERT_GE(result.Trace.size(), 13u);
  EXPECT_EQ(result.Trace[12].Port, corner.sleep_byte_port);
  if (corner.re_suspend) {
    ASSERT_EQ(result.Trace.size(), 20u);
    EXPECT_EQ(result.Trace[17].Port, corner.gpe0_en_port);
  }
}

INSTANTIATE_TEST_SUITE_P(AllBuilds, CornerBaseTest, Combine(ValuesIn(AllBuilds()), ValuesIn(kCorners)),
                         [](const auto &info) {
                           return BuildName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---- A build that does not load ---------------------------------------------

TEST(BrokenBuild, FailsOnlyItsOwnDispatches) {
  // An image that cannot be read stands in as a backend whose dispatches
  // fail with the reason: its own cases fail, the run goes on, and the host
  // build still passes.
  auto broken = LoadImageBackend("Image", "/nonexistent/S3WakeFilterPei.efi");
  ChipsetModel model(Machine(0x0C, 0x00));
  const DispatchResult result = broken->Dispatch(model);
  EXPECT_FALSE(result.KeptContract());
  EXPECT_EQ(result.End, DispatchEnd::kFaulted);
  ASSERT_FALSE(result.Breaches.empty());
  EXPECT_NE(BreachText(result.Breaches.front()).find("the image did not load: /nonexistent/S3WakeFilterPei.efi"),
            std::string::npos)
      << BreachText(result.Breaches.front());
  ChipsetModel host_model(Machine(0x0C, 0x00));
  EXPECT_TRUE(BackendFor(Build::kHost).Dispatch(host_model).KeptContract());
}

}  // namespace
}  // namespace s3wake::testing
