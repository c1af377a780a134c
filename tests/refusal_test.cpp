// The libraries refuse with typed data and no words: a bus trace the image
// does not explain (bus::BusRefused), a placement its proof refuses
// (placement::PlacementRefused), an image `ffs` and `insert` do not take
// (image_check::IntakeRefused). The tools' lines for them are the printers',
// held to their words by the tests that run the verbs; here each refusal is
// held to what it must carry: its kind, where, and the machine.
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus_trace/dispatch_on_bus.h"
#include "chipset_model/access_sequences.h"
#include "image_check/image_check.h"
#include "model_json/model_json.h"
#include "pe/pe_file.h"
#include "placement/image_placement.h"
#include "support/error.h"
#include "sweep/load_address.h"
#include "sweep/machine_sets.h"

namespace s3wake {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What a refusal's own message must not hold: any of the printers' words.
void HasNoWords(const llvm::ErrorInfoBase &refusal, std::initializer_list<const char *> words) {
  const std::string bare = refusal.message();
  for (const char *w : words) EXPECT_THAT(bare, Not(HasSubstr(w)));
}

// The typed refusal `error` carries; null, and the test failed, when it is
// of another type.
template <typename Refused>
std::unique_ptr<Refused> TakeRefusal(llvm::Error error) {
  std::unique_ptr<Refused> typed;
  llvm::Error other = llvm::handleErrors(std::move(error), [&](std::unique_ptr<Refused> r) -> llvm::Error {
    typed = std::move(r);
    return llvm::Error::success();
  });
  EXPECT_FALSE(static_cast<bool>(other)) << llvm::toString(std::move(other));
  return typed;
}

void ExpectMachine(const MachineConfig &got, const MachineConfig &want) {
  EXPECT_EQ(model_json::EncodeMachine(got), model_json::EncodeMachine(want)) << model_json::EncodeMachine(got).dump();
}

// ---- A bus trace the image does not explain ---------------------------------------

// The line QEMU logs for `access` on the unassigned I/O region.
std::string LogLine(const IoAccess &a) {
  return fmt::format("memory_region_ops_{} cpu 0 mr 0x1 addr {:#x} value {:#x} size {} name 'io'\n",
                     IsRead(a.Op) ? "read" : "write", a.Port, a.Data, OpWidthBits(a.Op) / 8);
}

// Some other code's access, the log's first line, so that the dispatch
// starts at line 2.
constexpr IoAccess kStray{IoOp::kIoRead8, 0x80, 0x00};

// A machine that resumes from S3 with a board that allows the re-suspend.
const MachineConfig kResuming = expect::DistinctBasesMachine(0x0C, 0x00);
// Its dispatch up to the board's answer, without the four re-suspend writes
// the image makes after it.
const IoTrace kUpToTheBoard = expect::Dispatch(kResuming, 0x0C, /*re_suspend=*/false);
const IoAccess kFirstReSuspendWrite =
    expect::ReSuspend(kResuming.Pm1EvtBase, kResuming.Pm1CntBase, kResuming.Gpe0Base).front();

IoTrace WithSecondSelect(IoTrace trace, std::uint64_t value) {
  for (IoAccess &a : trace) {
    if (a.Port == hw::kBoardSelect2Port) a.Data = value;
  }
  return trace;
}

struct BusCase {
  const char *name;
  const char *image;
  IoTrace log;  // after the stray access at line 1
  bus::BusRefusal::Kind what;
  std::size_t call;               // kDiffers
  std::optional<IoAccess> seen;   // kDiffers
  std::uint64_t seen_line;        // kDiffers, when the bus shows an access there
};
void PrintTo(const BusCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const BusCase kBusCases[] = {
    {"BoardSelectWrong", S3WAKE_IMAGE_PATH, WithSecondSelect(kUpToTheBoard, 0x14),
     bus::BusRefusal::Kind::kNotADispatch, 0, std::nullopt, 0},
    // The bus goes on with another access where the image writes GPE0_STS.
    {"ReSuspendMissing", S3WAKE_IMAGE_PATH, expect::Concat({kUpToTheBoard, {kStray}}),
     bus::BusRefusal::Kind::kDiffers, 17, kStray, 2 + kUpToTheBoard.size()},
    {"LogEndsBeforeTheReSuspend", S3WAKE_IMAGE_PATH, kUpToTheBoard,
     bus::BusRefusal::Kind::kDiffers, 17, std::nullopt, 0},
    {"ContractBroken", FAULTY_IMAGE_DIR "/direct_out.efi", expect::Dispatch(kResuming, 0x0C, true),
     bus::BusRefusal::Kind::kContractBroken, 0, std::nullopt, 0},
    {"NeverDispatched", S3WAKE_IMAGE_PATH, {},
     bus::BusRefusal::Kind::kNeverDispatched, 0, std::nullopt, 0},
};
// clang-format on

class BusRefusalTest : public ::testing::TestWithParam<BusCase> {};

TEST_P(BusRefusalTest, IsTypedDataNamingTheLogAndTheLine) {
  const BusCase &c = GetParam();
  std::string log = LogLine(kStray);
  for (const IoAccess &a : c.log) log += LogLine(a);
  std::istringstream in(log);
  auto trace = bus::ReadBusTrace(c.image, in, "made.log");
  ASSERT_FALSE(static_cast<bool>(trace)) << "the log was taken";
  EXPECT_TRUE(trace.errorIsA<CheckFailed>()) << "a refused trace is a failed check, not bad input";
  const auto refused = TakeRefusal<bus::BusRefused>(trace.takeError());
  ASSERT_NE(refused, nullptr);
  const bus::BusRefusal &r = refused->Refusal();
  EXPECT_EQ(r.What, c.what);
  EXPECT_EQ(r.Log, "made.log");
  HasNoWords(*refused, {"made.log line", "dispatch of the module", "QEMU's bus", "never dispatched",
                        "breaks its contract", "written to"});
  if (c.what == bus::BusRefusal::Kind::kNeverDispatched) return;
  EXPECT_EQ(r.Line, 2u) << "the line of the dispatch's first access";
  if (c.what == bus::BusRefusal::Kind::kNotADispatch) return;
  ExpectMachine(r.Machine, kResuming);
  if (c.what == bus::BusRefusal::Kind::kContractBroken) {
    ASSERT_FALSE(r.Result.Breaches.empty());
    EXPECT_EQ(r.Result.Breaches.front().Kind, BreachKind::kOutInstruction);
    return;
  }
  EXPECT_EQ(r.Call, c.call);
  EXPECT_EQ(r.Expected, std::optional<IoAccess>(kFirstReSuspendWrite));
  EXPECT_EQ(r.Seen, c.seen);
  EXPECT_EQ(r.SeenLine, c.seen_line);
}

INSTANTIATE_TEST_SUITE_P(Logs, BusRefusalTest, ::testing::ValuesIn(kBusCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A placement the proof refuses --------------------------------------------------

struct PlacementCase {
  const char *name;
  const char *image;
  placement::PlacementRefusal::Kind what;
  BreachKind breach;  // the first breach: at the base (kBrokenAtBase) or at the new base
};
void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.name; }

const PlacementCase kPlacementCases[] = {
    // A table reached by absolute address: at the new base the read misses it.
    {"ReachesATableByAddress", FAULTY_IMAGE_DIR "/needs_relocation.efi",
     placement::PlacementRefusal::Kind::kRunsOtherwise, BreachKind::kMemoryRead},
    {"BrokenAtItsOwnBase", FAULTY_IMAGE_DIR "/direct_out.efi", placement::PlacementRefusal::Kind::kBrokenAtBase,
     BreachKind::kOutInstruction},
};

class PlacementRefusalTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementRefusalTest, IsTypedDataWithTheMachineAndWhereTheDispatchesPart) {
  const PlacementCase &c = GetParam();
  auto image = pe::LoadPeFile(c.image);
  ASSERT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
  const auto new_base = static_cast<std::uint32_t>(std::stoul(S3WAKE_ODD_IMAGE_BASE, nullptr, 16));
  auto placed = placement::PlaceImage(*image, new_base);
  ASSERT_FALSE(static_cast<bool>(placed)) << "placed";
  EXPECT_TRUE(placed.errorIsA<CheckFailed>()) << "a refused proof is a failed check, not bad input";
  const auto refused = TakeRefusal<placement::PlacementRefused>(placed.takeError());
  ASSERT_NE(refused, nullptr);
  const placement::PlacementRefusal &r = refused->Refusal();
  EXPECT_EQ(r.What, c.what);
  EXPECT_EQ(r.ImageName, image->Name());
  EXPECT_EQ(r.OldBase, image->Header().ImageBase);
  EXPECT_EQ(r.NewBase, new_base);
  // Both images fail on the sweep's first machine.
  ExpectMachine(r.Machine, sweep::LoadAddressCases().front().Machine);
  HasNoWords(*refused, {"not placed", "does not run there", "breaks the PEIM contract", "bases 0x"});
  const DispatchResult &broken = c.what == placement::PlacementRefusal::Kind::kBrokenAtBase ? r.AtBase.Result
                                                                                            : r.There.Result;
  ASSERT_FALSE(broken.Breaches.empty());
  EXPECT_EQ(broken.Breaches.front().Kind, c.breach);
  if (c.what == placement::PlacementRefusal::Kind::kRunsOtherwise) {
    EXPECT_TRUE(r.AtBase.Result.KeptContract());
    // Both make the first access (0x60 to the PM I/O index); at the new base
    // the read of the table's first port faults before the second.
    EXPECT_EQ(r.Parted.What, sweep::Disagreement::Field::kAccess);
    EXPECT_EQ(r.Parted.Access, 1u);
    EXPECT_EQ(r.There.Result.Trace.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, PlacementRefusalTest, ::testing::ValuesIn(kPlacementCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- An image `ffs` and `insert` do not take ---------------------------------------

struct IntakeCase {
  const char *name;
  const char *image;
  image_check::Rules rules;
  image_check::PropertyId property;
  image_check::FindingId finding;
};
void PrintTo(const IntakeCase &c, std::ostream *os) { *os << c.name; }

const IntakeCase kIntakeCases[] = {
    // A PEIM a core runs, but it keeps its relocations: not the module.
    {"ProviderAsTheModule", CPU_IO_PROVIDER_EFI, image_check::Rules::kModule, image_check::PropertyId::kPeHeader,
     image_check::FindingId::kRelocationsNotStripped},
    // Not marked relocation-free, no relocation directory, a table at an
    // absolute address: the intake runs it elsewhere before it takes it.
    {"UnmarkedAbsoluteTableAsTheModule", WRONG_IMAGE_DIR "/absolute_table_unmarked.efi", image_check::Rules::kModule,
     image_check::PropertyId::kPeHeader, image_check::FindingId::kRelocatableNotPositionIndependent},
    {"ZeroFilledDataAsAPeim", FAULTY_IMAGE_DIR "/writes_global.efi", image_check::Rules::kPeim,
     image_check::PropertyId::kRunInPlace, image_check::FindingId::kSectionZeroFilled},
};

class IntakeRefusalTest : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(IntakeRefusalTest, IsTypedDataWithTheRulesAndTheProperty) {
  const IntakeCase &c = GetParam();
  auto image = pe::LoadPeFile(c.image);
  ASSERT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
  llvm::Error e = image_check::CheckIntake(*image, c.rules);
  ASSERT_TRUE(static_cast<bool>(e)) << "taken";
  EXPECT_FALSE(e.isA<CheckFailed>()) << "an image it does not take is bad input";
  const auto refused = TakeRefusal<image_check::IntakeRefused>(std::move(e));
  ASSERT_NE(refused, nullptr);
  const image_check::IntakeRefusal &r = refused->Refusal();
  EXPECT_EQ(r.ImageName, image->Name());
  EXPECT_EQ(r.HeldTo, c.rules);
  EXPECT_EQ(r.Failed.Id, c.property);
  EXPECT_EQ(r.Failed.Outcome, image_check::Verdict::kFails);
  ASSERT_FALSE(r.Failed.Findings.empty());
  EXPECT_EQ(r.Failed.Findings.front().Id, c.finding);
  HasNoWords(*refused, {"breaks the image contract", "not a PEIM", "PE header:", "run-in-place layout:"});
}

INSTANTIATE_TEST_SUITE_P(Images, IntakeRefusalTest, ::testing::ValuesIn(kIntakeCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3wake
