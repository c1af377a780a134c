// The chipset model that every test and the simulator lean on: if it is
// wrong, every comparison against it is worthless.
#include <gtest/gtest.h>

#include "chipset_model/chipset_model.h"
#include "chipset_model/module_backend.h"
#include "tests/trace_difference.h"

namespace s3wake {
namespace {

// The machine this returns is still awake; a test has to call EnterS3 to put it to sleep. PM1_EN
// bit 8 is the power button and GPE0_EN bit 6 is GPE 6, the two events the wake tests expect to
// succeed.
MachineConfig Asleep() {
  MachineConfig m;  // PM1 at 0x800, PM1_CNT at 0x804, GPE0 at 0x820
  m.Pm1En = 1u << 8;
  m.Gpe0En = 1u << 6;
  return m;
}

// Puts the model into S3 the way the module does.
void EnterS3(ChipsetModel &model) { model.Write(IoOp::kIoWrite16, 0x804, 0x2C00); }

// 0x63 selects the high byte of the PM1_CNT base and 0x62 the low byte, so base 0x5524 reads as
// 0x55, then 0x24. Two different bytes keep a swapped pair from passing.
TEST(PmIoPairTest, DataPortReadsTheLatchedIndex) {
  MachineConfig m;
  m.Pm1CntBase = 0x5524;
  ChipsetModel model(m);
  model.Write(IoOp::kIoWrite8, 0xCD6, 0x63);
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0xCD7), 0x55u);
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0xCD7), 0x55u) << "the latch holds";
  model.Write(IoOp::kIoWrite8, 0xCD6, 0x62);
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0xCD7), 0x24u);
  model.Write(IoOp::kIoWrite8, 0xCD6, 0x64);
  EXPECT_NE(model.Read(IoOp::kIoRead8, 0xCD7), 0x24u) << "a neighbouring register is not a base";
}

TEST(PmIoPairTest, WritingABaseRegisterMovesTheBlock) {
  ChipsetModel model;
  model.Write(IoOp::kIoWrite8, 0xCD6, 0x63);
  // This replaces just the high byte of the default base, 0x0804. PM1_CNT's own high byte then
  // answers at 0x905 with zero.
  model.Write(IoOp::kIoWrite8, 0xCD7, 0x09);  // PM1_CNT now at 0x0904
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0x905), 0x00u);
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0x805), 0xFFu) << "the old address floats";
}

TEST(BusTest, UndecodedPortsFloatAndAddressesAboveFfffReachNothing) {
  MachineConfig m;
  // GPE0_EN sits 4 bytes above the base, so here it falls at 0xFFFC + 4 = 0x10000, one past the
  // last port, and the write below aims straight at it.
  m.Gpe0Base = 0xFFFC;
  m.Gpe0En = 0x40;
  ChipsetModel model(m);
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0x1234), 0xFFu);
  EXPECT_EQ(model.Read(IoOp::kIoRead32, 0x10000), 0xFFFFFFFFu);
  model.Write(IoOp::kIoWrite32, 0x10000, 0);  // GPE0_EN would wrap to port 0 on a 16-bit bus
  EXPECT_EQ(model.Gpe0En(), 0x40u);
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0x1203), 0xFFu) << "no board fitted";
}

TEST(AcpiRegisterTest, StatusBitsClearWhenWrittenOne) {
  MachineConfig m;
  m.Pm1Sts = 1u << 15 | 1u << 8 | 1u << 0;
  m.Gpe0Sts = 0x8000'0041;
  ChipsetModel model(m);
  // 0x8100 has bits 15 and 8 set, so those two clear, while bit 0, written as zero, stays.
  model.Write(IoOp::kIoWrite16, 0x800, 0x8100);
  EXPECT_EQ(model.Pm1Sts(), 1u << 0);
  model.Write(IoOp::kIoWrite32, 0x820, 0x0000'0001);
  EXPECT_EQ(model.Gpe0Sts(), 0x8000'0040u);
  model.Write(IoOp::kIoWrite32, 0x820, 0xFFFF'FFFF);
  EXPECT_EQ(model.Gpe0Sts(), 0u);
}

TEST(AcpiRegisterTest, EnablesReadBackAsWritten) {
  ChipsetModel model;
  model.Write(IoOp::kIoWrite32, 0x824, 0x0000'0140);
  EXPECT_EQ(model.Read(IoOp::kIoRead32, 0x824), 0x140u);
  model.Write(IoOp::kIoWrite16, 0x802, 0x0121);
  EXPECT_EQ(model.Pm1En(), 0x0121u);
}

TEST(SleepTest, SlpEnWithSleepType3EntersS3AndSlpEnReadsZero) {
  ChipsetModel model(Asleep());
  EnterS3(model);
  EXPECT_TRUE(model.InS3());
  // 0x2C00 is SLP_EN (bit 13, 0x2000) plus type 3 in bits 12:10 (3 << 10 = 0x0C00); just the type
  // is left to read.
  EXPECT_EQ(model.Pm1Cnt(), 0x0C00u);
  EXPECT_EQ(model.S3Entries(), 1u);
}

TEST(SleepTest, OtherPm1CntWritesAreRecordedAndDoNotSleep) {
  ChipsetModel model(Asleep());
  model.Write(IoOp::kIoWrite16, 0x804, 0x0C00);  // S3 type without SLP_EN
  model.Write(IoOp::kIoWrite16, 0x804, 0x3400);  // SLP_EN with type 5
  EXPECT_FALSE(model.InS3());
  // 0x3400 is 0x2000 plus 5 << 10. Both values must be listed in the order written and unmodified,
  // SLP_EN included.
  EXPECT_EQ(model.NonSleepPm1CntWrites(), (std::vector<std::uint16_t>{0x0C00, 0x3400}));
}

TEST(WakeTest, EnabledGpeWakesWithWakStsAndSleepTypeKept) {
  ChipsetModel model(Asleep());
  EnterS3(model);
  EXPECT_TRUE(model.SignalWakeEvent(WakeSource::kGpe, 6));
  EXPECT_FALSE(model.InS3());
  EXPECT_EQ(model.Pm1Sts() & (1u << 15), 1u << 15);
  EXPECT_EQ(model.Gpe0Sts(), 1u << 6);
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0x805), 0x0Cu) << "the next dispatch sees an S3 resume";
}

// ACPI's PM1 status and enable tables, bit by bit: which event wakes a
// machine in S3 with which enable. PM1_STS bit 15 WAK_STS, bit 8
// PWRBTN_STS; PM1_EN bit 8 PWRBTN_EN; GPE0_STS/GPE0_EN bit N for GPE N.
struct WakeCase {
  const char *name;
  WakeSource source;
  unsigned gpe;
  std::uint16_t pm1_en;
  std::uint32_t gpe0_en;
  bool wakes;
  std::uint16_t pm1_sts;   // after the event
  std::uint32_t gpe0_sts;  // after the event
};
void PrintTo(const WakeCase &c, std::ostream *os) { *os << c.name; }
const WakeCase kWakeCases[] = {
    // PWRBTN_STS: "in the sleeping or soft-off state, a wake event is
    // generated when the power button is pressed (regardless of the
    // PWRBTN_EN bit setting)".
    {"PowerButtonWithPwrBtnEn", WakeSource::kPowerButton, 0, 0x0100, 0x00000000, true, 0x8100, 0x00000000},
    {"PowerButtonWithoutPwrBtnEn", WakeSource::kPowerButton, 0, 0x0000, 0x00000000, true, 0x8100, 0x00000000},
    {"PowerButtonWithOtherEnables", WakeSource::kPowerButton, 0, 0x0400, 0x00000040, true, 0x8100, 0x00000000},
    // A GPE wakes only with its enable bit.
    {"GpeWithItsEnable", WakeSource::kGpe, 6, 0x0000, 0x00000040, true, 0x8000, 0x00000040},
    {"GpeWithAnotherGpeEnabled", WakeSource::kGpe, 3, 0x0100, 0x00000040, false, 0x0000, 0x00000008},
    {"GpeWithNothingEnabled", WakeSource::kGpe, 0x1A, 0x0000, 0x00000000, false, 0x0000, 0x04000000},
    {"Gpe31WithItsEnable", WakeSource::kGpe, 0x1F, 0x0000, 0x80000000, true, 0x8000, 0x80000000},
    // SLPBTN_STS (bit 9): "a wake event is generated when the sleeping
    // button is pressed and the SLPBTN_EN bit is set".
    {"SleepButtonWithSlpBtnEn", WakeSource::kSleepButton, 0, 0x0200, 0x00000000, true, 0x8200, 0x00000000},
    {"SleepButtonWithoutSlpBtnEn", WakeSource::kSleepButton, 0, 0x0100, 0x00000000, false, 0x0200, 0x00000000},
    // RTC_STS (bit 10): with RTC_EN (bit 10) set, "a resume event".
    {"RtcAlarmWithRtcEn", WakeSource::kRtc, 0, 0x0400, 0x00000000, true, 0x8400, 0x00000000},
    {"RtcAlarmWithoutRtcEn", WakeSource::kRtc, 0, 0x0100, 0x00000000, false, 0x0400, 0x00000000},
    // PCIEXP_WAKE_STS (bit 14): "if this bit is set and the PCIEXP_WAKE_DIS
    // bit is cleared, the system will wake".
    {"PciExpressWakeWithDisClear", WakeSource::kPciExpress, 0, 0x0000, 0x00000000, true, 0xC000, 0x00000000},
    {"PciExpressWakeWithDisSet", WakeSource::kPciExpress, 0, 0x4000, 0x00000000, false, 0x4000, 0x00000000},
};

class WakeTableTest : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeTableTest, StatusBitsAndTheWakeFollowTheTable) {
  const WakeCase &c = GetParam();
  MachineConfig m = Asleep();
  m.Pm1En = c.pm1_en;
  m.Gpe0En = c.gpe0_en;
  ChipsetModel model(m);
  EnterS3(model);
  EXPECT_EQ(model.SignalWakeEvent(c.source, c.gpe), c.wakes);
  EXPECT_EQ(model.InS3(), !c.wakes);
  EXPECT_EQ(model.Pm1Sts(), c.pm1_sts);
  EXPECT_EQ(model.Gpe0Sts(), c.gpe0_sts);
  // SLP_TYP stays 3 whether it woke or not: PM1_CNT bits 15:8 read 0x0C.
  EXPECT_EQ(model.Read(IoOp::kIoRead8, 0x805), 0x0Cu);
}

INSTANTIATE_TEST_SUITE_P(Acpi, WakeTableTest, ::testing::ValuesIn(kWakeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WakeTest, AnEventWhileAwakeSetsItsStatusAndWakesNothing) {
  ChipsetModel model(Asleep());
  EXPECT_FALSE(model.SignalWakeEvent(WakeSource::kPowerButton));
  EXPECT_FALSE(model.SignalWakeEvent(WakeSource::kGpe, 6));
  EXPECT_EQ(model.Pm1Sts(), 0x0100u) << "PWRBTN_STS alone, no WAK_STS";
  EXPECT_EQ(model.Gpe0Sts(), 0x00000040u);
}

TEST(NoteTest, NamesTheRegisterAndTheBitsAnAccessCovers) {
  ChipsetModel model;
  model.Write(IoOp::kIoWrite8, 0xCD6, 0x62);
  model.Read(IoOp::kIoRead8, 0xCD7);
  model.Read(IoOp::kIoRead8, 0x805);
  model.Write(IoOp::kIoWrite32, 0x824, 0x40);
  const auto &notes = model.Notes();
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(DescribeTarget(notes[0], 8), "PM I/O index");
  EXPECT_EQ(DescribeTarget(notes[1], 8), "PM I/O data [0x62] PM1_CNT_BLK 7:0");
  EXPECT_EQ(DescribeTarget(notes[2], 8), "PM1_CNT 15:8");
  EXPECT_EQ(DescribeTarget(notes[3], 32), "GPE0_EN");
}

TEST(StatusTest, NamesEachEncodingAndShowsTheRawValue) {
  struct Case {
    std::uint64_t status;
    const char *described;
  };
  // clang-format off
  const Case cases[] = {
    {0,                      "EFI_SUCCESS (0x00000000)"},
    {0x80000006,             "EFI_NOT_READY (0x80000006)"},         // IA-32
    {0x8000000000000006,     "EFI_NOT_READY (0x8000000000000006)"}, // the host build
    {0x80000021,             "EFI_COMPROMISED_DATA (0x80000021)"},
    {0x80000004,             "EFI_BAD_BUFFER_SIZE (0x80000004)"},
    {0x8000001D,             "0x8000001D"},                         // no error 29
    {0x80000000,             "0x80000000"},
    {0x00000004,             "EFI_WARN_BUFFER_TOO_SMALL (0x00000004)"},
    {0xEAEAEAEA,             "0xEAEAEAEA"},                         // junk eax
    {0x0000000580000006,     "0x0000000580000006"},
  };
  // clang-format on
  for (const Case &c : cases) EXPECT_EQ(DescribeStatus(c.status), c.described);
  Breach not_ready;
  not_ready.Kind = BreachKind::kStatusNotSuccess;
  not_ready.Value = 0x80000006;
  EXPECT_EQ(BreachText(not_ready), "returned EFI_NOT_READY (0x80000006), not EFI_SUCCESS");
}

}  // namespace
}  // namespace s3wake
