// The register map of the parts the module talks to, as data: the
// chipset's PM I/O pair and the ACPI blocks whose bases it holds, the ACPI
// fixed registers in those blocks, the values the module writes, and the
// board device. Stated once, as the data sheet and the ACPI standard state
// them, and apart from the module's own constants on purpose, so that a
// wrong constant in the module cannot agree with itself. The chipset model,
// the expected access sequences, the bus-trace reader, diff, the simulator
// and the tests all read it from here.
#ifndef CHIPSET_MODEL_HARDWARE_H_
#define CHIPSET_MODEL_HARDWARE_H_

#include <cstdint>

namespace s3wake::hw {

// x86 I/O space is 64 KiB: an address above this reaches no device.
constexpr std::uint64_t kIoSpaceLast = 0xFFFF;
// What a read returns where nothing is decoded: the bus floats high.
constexpr std::uint8_t kFloatingBus = 0xFF;
// A block base read through a PM I/O pair that nothing decodes: two
// floating bytes.
constexpr std::uint16_t kFloatingBase = 0xFFFF;

// ---- PM I/O register space ---------------------------------------------------
// The index written at one port, the byte read at the next.
constexpr std::uint16_t kPmIoIndexPort = 0xCD6;
constexpr std::uint16_t kPmIoDataPort = 0xCD7;

// ---- The ACPI register blocks ------------------------------------------------
// Each block's I/O base sits in two PM I/O registers, bits 7:0 at the index
// given and bits 15:8 one above.
enum class BlockId : std::uint8_t { kPm1Evt, kPm1Cnt, kGpe0 };
struct Block {
  BlockId Id;
  const char *Name;         // as ACPI's FADT names it
  std::uint8_t PmIoIndex;   // bits 7:0 of the base; bits 15:8 at PmIoIndex + 1
  unsigned Bytes;           // ports the block decodes from its base
};
inline constexpr Block kBlocks[] = {
    {BlockId::kPm1Evt, "PM1_EVT_BLK", 0x60, 4},  // PM1_STS, PM1_EN
    {BlockId::kPm1Cnt, "PM1_CNT_BLK", 0x62, 2},  // PM1_CNT
    {BlockId::kGpe0, "GPE0_BLK", 0x68, 8},       // GPE0_STS, GPE0_EN
};
constexpr const Block &BlockOf(BlockId id) { return kBlocks[static_cast<unsigned>(id)]; }
static_assert(BlockOf(BlockId::kGpe0).Id == BlockId::kGpe0, "kBlocks in BlockId order");

// ---- The ACPI fixed registers ------------------------------------------------
enum class RegisterId : std::uint8_t { kPm1Sts, kPm1En, kPm1Cnt, kGpe0Sts, kGpe0En };
struct Register {
  RegisterId Id;
  const char *Name;
  BlockId In;
  unsigned Offset;        // from the block's base
  unsigned WidthBits;
  bool WriteOneClears;    // a status register: a 1 written clears the bit, a 0 leaves it
};
inline constexpr Register kRegisters[] = {
    {RegisterId::kPm1Sts, "PM1_STS", BlockId::kPm1Evt, 0, 16, true},
    {RegisterId::kPm1En, "PM1_EN", BlockId::kPm1Evt, 2, 16, false},
    {RegisterId::kPm1Cnt, "PM1_CNT", BlockId::kPm1Cnt, 0, 16, false},
    {RegisterId::kGpe0Sts, "GPE0_STS", BlockId::kGpe0, 0, 32, true},
    {RegisterId::kGpe0En, "GPE0_EN", BlockId::kGpe0, 4, 32, false},
};
constexpr const Register &RegisterOf(RegisterId id) { return kRegisters[static_cast<unsigned>(id)]; }
static_assert(RegisterOf(RegisterId::kGpe0En).Id == RegisterId::kGpe0En, "kRegisters in RegisterId order");
// Every register lies inside its block.
constexpr bool RegistersInTheirBlocks() {
  for (const Register &r : kRegisters) {
    if (r.Offset + r.WidthBits / 8 > BlockOf(r.In).Bytes) return false;
  }
  return true;
}
static_assert(RegistersInTheirBlocks(), "a register runs past its block");

// PM1_STS and PM1_EN bits.
constexpr std::uint16_t kWakSts = 1u << 15;
constexpr std::uint16_t kPwrBtnSts = 1u << 8;
constexpr std::uint16_t kPwrBtnEn = 1u << 8;
constexpr std::uint16_t kSlpBtnSts = 1u << 9;
constexpr std::uint16_t kSlpBtnEn = 1u << 9;
constexpr std::uint16_t kRtcSts = 1u << 10;
constexpr std::uint16_t kRtcEn = 1u << 10;
constexpr std::uint16_t kPciExpWakeSts = 1u << 14;
constexpr std::uint16_t kPciExpWakeDis = 1u << 14;  // in PM1_EN: set, the wake is disabled

// ---- Which events wake a sleeping machine --------------------------------------
// ACPI's PM1 status and enable tables, for the fixed wake events: each sets
// its status bit, and wakes the machine from a sleeping state as its
// enable says. A press of the power button wakes it whatever PWRBTN_EN
// holds (the enable gates only the interrupt in the working state); the
// sleep button and the RTC alarm wake it with their enable bit set; a PCI
// Express wake does unless PCIEXP_WAKE_DIS is set. A general-purpose event
// wakes it only with its GPE0_EN bit set. Every wake sets WAK_STS, and
// SLP_TYP stays as written.
enum class WakeGate : std::uint8_t { kAlways, kEnableSet, kDisableClear };
struct FixedWakeEvent {
  const char *Status;     // as ACPI names the status bit
  std::uint16_t StatusBit;  // in PM1_STS
  const char *Enable;
  std::uint16_t EnableBit;  // in PM1_EN
  WakeGate Gate;
};
inline constexpr FixedWakeEvent kPowerButtonWake{"PWRBTN_STS", kPwrBtnSts, "PWRBTN_EN", kPwrBtnEn, WakeGate::kAlways};
inline constexpr FixedWakeEvent kSleepButtonWake{"SLPBTN_STS", kSlpBtnSts, "SLPBTN_EN", kSlpBtnEn, WakeGate::kEnableSet};
inline constexpr FixedWakeEvent kRtcWake{"RTC_STS", kRtcSts, "RTC_EN", kRtcEn, WakeGate::kEnableSet};
inline constexpr FixedWakeEvent kPciExpressWake{"PCIEXP_WAKE_STS", kPciExpWakeSts, "PCIEXP_WAKE_DIS", kPciExpWakeDis,
                                                WakeGate::kDisableClear};
constexpr bool kGpeWakeNeedsEnable = true;
constexpr bool Wakes(const FixedWakeEvent &event, std::uint16_t pm1_en) {
  switch (event.Gate) {
    case WakeGate::kAlways: return true;
    case WakeGate::kEnableSet: return (pm1_en & event.EnableBit) != 0;
    case WakeGate::kDisableClear: return (pm1_en & event.EnableBit) == 0;
  }
  return false;
}
// PM1_CNT bits: SLP_EN (write-only) and the 3-bit SLP_TYP field.
constexpr std::uint16_t kSlpEn = 1u << 13;
constexpr unsigned kSlpTypShift = 10;
constexpr unsigned kSlpTypMask = 7;
constexpr unsigned kSlpTypS3 = 3;
// The SLP_TYP field of a sleep-type byte (PM1_CNT bits 15:8).
constexpr unsigned SleepTypeOfByte(std::uint8_t byte) { return (byte >> (kSlpTypShift - 8)) & kSlpTypMask; }
// PM1_CNT bits 15:8, the sleep-type byte, on a wake from S3: SLP_TYP 3,
// SLP_EN back to 0.
constexpr std::uint8_t kS3ResumeSleepTypeByte = kSlpTypS3 << (kSlpTypShift - 8);
static_assert(kS3ResumeSleepTypeByte == 0x0C, "SLP_TYP 3 in PM1_CNT bits 15:8");
static_assert(SleepTypeOfByte(0x0C) == kSlpTypS3 && SleepTypeOfByte(0x00) == 0, "bits 12:10");

// ---- The values the module writes on a re-suspend, in order ----------------------
// GPE0_STS: every status bit written 1, which clears it.
constexpr std::uint32_t kGpe0StsClearAll = 0xFFFFFFFF;
// GPE0_EN: GPE 6 the only enabled wake event.
constexpr unsigned kWakeGpe = 6;
constexpr std::uint32_t kGpe0EnWakeGpeOnly = 1u << kWakeGpe;
static_assert(kGpe0EnWakeGpeOnly == 0x00000040, "GPE 6 alone");
// PM1_STS: WAK_STS and PWRBTN_STS cleared, every other bit written 0.
constexpr std::uint16_t kPm1StsClearWake = kWakSts | kPwrBtnSts;
static_assert(kPm1StsClearWake == 0x8100, "WAK_STS and PWRBTN_STS");
// PM1_CNT: SLP_TYP 3 with SLP_EN, a plain write that starts the entry into S3.
constexpr std::uint16_t kPm1CntEnterS3 = kSlpEn | kSlpTypS3 << kSlpTypShift;
static_assert(kPm1CntEnterS3 == 0x2C00, "SLP_EN with SLP_TYP 3");

// ---- The board device ---------------------------------------------------------
// Two select writes, then its status byte.
constexpr std::uint16_t kBoardSelect1Port = 0x1201;
constexpr std::uint16_t kBoardSelect2Port = 0x1202;
constexpr std::uint16_t kBoardStatusPort = 0x1203;
constexpr std::uint8_t kBoardSelect1 = 0xFF;
constexpr std::uint8_t kBoardSelect2 = 0x13;
// Set: the board holds the machine awake.
constexpr std::uint8_t kBoardHoldsAwake = 1u << 4;

}  // namespace s3wake::hw

#endif  // CHIPSET_MODEL_HARDWARE_H_
