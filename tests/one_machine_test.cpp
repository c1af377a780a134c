// Images built from the module's own source with one condition added that
// fires on one machine (tests/wrong_images/one_machine.cmake). Each does the
// wrong thing on its machine, which a dispatch there shows. A sampled sweep
// never meets a base value outside its sample: diff's passes the four that
// hang on a base and sees only the one that hangs on a board answer, since
// every board answer is in it; check's, the decisive machines at every entry
// stack, passes all five. The proof, in check and in diff, finds each.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chipset_model/access_sequences.h"
#include "emulator/image_runner.h"
#include "image_check/image_check.h"
#include "report_printer/check_words.h"
#include "simulator/diff.h"
#include "sweep/agreement.h"

namespace s3wake::testing {
namespace {

struct OneMachine {
  const char *image;  // in WRONG_IMAGE_DIR
  MachineConfig machine;  // where it misbehaves
  // Where it first parts from the data sheet there: the 1-based access, or
  // 0 when the accesses agree and something else differs.
  sweep::Disagreement::Field field;
  std::size_t access;
  // The base whose one value makes it misbehave; empty: a board answer.
  std::optional<hw::BlockId> base;
  bool sample_sees_it;  // diff's sample, every sleep-type byte x board status, differs
};
void PrintTo(const OneMachine &value, std::ostream *os) { *os << value.image; }

MachineConfig At(std::uint16_t pm1_evt, std::uint16_t pm1_cnt, std::uint16_t gpe0, std::uint8_t sleep_type_byte,
                 std::uint8_t board) {
  MachineConfig m;
  m.Pm1EvtBase = pm1_evt;
  m.Pm1CntBase = pm1_cnt;
  m.Gpe0Base = gpe0;
  m.SleepTypeByte = sleep_type_byte;
  m.BoardStatus = board;
  m.Gpe0En = 0x00000040;
  return m;
}

using Field = sweep::Disagreement::Field;
// clang-format off
const OneMachine kOneMachine[] = {
  // Board 0x10 forbids: the data sheet's 16 accesses end there; the image
  // goes on to re-suspend.
  {"resuspends_against_the_board", At(0x0800, 0x0804, 0x0A60, 0x0C, 0x10), Field::kAccess, 17, hw::BlockId::kGpe0,   false},
  // GPE0_EN written 0xC0, not 0x40.
  {"arms_another_gpe",             At(0x0B00, 0x0804, 0x0820, 0x0C, 0x00), Field::kAccess, 18, hw::BlockId::kPm1Evt, false},
  // IoWrite8 0xCF9 <- 0x06 where the data sheet reads the sleep-type byte.
  {"resets_the_machine",           At(0x0800, 0x0C04, 0x0820, 0x0C, 0x00), Field::kAccess, 13, hw::BlockId::kPm1Cnt, false},
  // Sleep-type byte 0x0D is no resume; the image re-suspends on it.
  {"takes_another_sleep_type",     At(0x0800, 0x0D04, 0x0820, 0x0D, 0x00), Field::kAccess, 17, hw::BlockId::kPm1Cnt, false},
  {"allows_board_0x5a",            At(0x0800, 0x0804, 0x0820, 0x0C, 0x5A), Field::kAccess, 17, std::nullopt,         true},
};
// clang-format on

class OneMachineTest : public ::testing::TestWithParam<OneMachine> {
 protected:
  std::string Path() const { return fmt::format("{}/{}.efi", WRONG_IMAGE_DIR, GetParam().image); }
};

TEST_P(OneMachineTest, MisbehavesOnItsMachine) {
  auto runner = ImageRunner::Load(Path());
  ASSERT_TRUE(static_cast<bool>(runner)) << llvm::toString(runner.takeError());
  const MachineConfig &machine = GetParam().machine;
  const sweep::Dispatched got = sweep::DispatchOn(**runner, machine);
  EXPECT_TRUE(got.Result.KeptContract()) << "it breaks only the data sheet, not the contract";
  const auto where = sweep::FirstDisagreement(got, sweep::Expected(machine));
  ASSERT_TRUE(where.has_value()) << "it does what the data sheet says on its machine";
  EXPECT_EQ(where->What, GetParam().field);
  EXPECT_EQ(where->Access + 1, GetParam().access);
  // With that base (or board answer) moved it behaves.
  MachineConfig next = machine;
  if (GetParam().base) {
    next.Base(*GetParam().base) = static_cast<std::uint16_t>(machine.Base(*GetParam().base) + 0x10);
  } else {
    next.BoardStatus = 0x4A;
  }
  EXPECT_FALSE(sweep::FirstDisagreement(sweep::DispatchOn(**runner, next), sweep::Expected(next)).has_value());
}

TEST_P(OneMachineTest, TheProofFindsItWhereTheSamplesDoNot) {
  auto report = image_check::CheckImage(Path());
  ASSERT_TRUE(static_cast<bool>(report)) << llvm::toString(report.takeError());
  std::string shown;
  for (const image_check::Property &p : report->Properties) {
    for (const image_check::Finding &f : p.Findings) {
      shown += fmt::format("{}: {}\n", report::PropertyName(p.Id), report::FindingText(f));
    }
  }
  // check fails it on the proof's machine; its sample, the image run on the
  // decisive machines at every entry stack, passes every one of them: the
  // decided proof leaves the exhaustive sample to diff.
  EXPECT_FALSE(report->Passed()) << shown;
  const image_check::Property &behaviour = report->Get(image_check::PropertyId::kBehaviour);
  ASSERT_FALSE(behaviour.Findings.empty());
  EXPECT_EQ(behaviour.Findings.front().Id, image_check::FindingId::kProofDisproved) << shown;
  const bool sample_passed =
      std::any_of(behaviour.Findings.begin(), behaviour.Findings.end(),
                  [](const image_check::Finding &f) { return f.Id == image_check::FindingId::kBehaviourHolds; });
  EXPECT_TRUE(sample_passed) << shown;

  // diff's sample agrees with the shipped image; its proof finds the machine.
  auto diff = simulator::DiffImageFiles(S3WAKE_IMAGE_PATH, Path(), {}, {});
  ASSERT_TRUE(static_cast<bool>(diff)) << llvm::toString(diff.takeError());
  EXPECT_EQ(diff->Differing == 0, !GetParam().sample_sees_it) << diff->Differing << " of " << diff->Compared;
  EXPECT_EQ(diff->Compared, 71576u);
  EXPECT_EQ(diff->Proof.Result, prover::Answer::kDisproved);
  EXPECT_FALSE(diff->BehaviourAgrees());
}

INSTANTIATE_TEST_SUITE_P(WrongImages, OneMachineTest, ::testing::ValuesIn(kOneMachine),
                         [](const auto &info) { return std::string(info.param.image); });

}  // namespace
}  // namespace s3wake::testing
