// The chipset's, the board's and ACPI's numbers, as the data sheet and the
// ACPI standard state them: where the module's conversation goes on the
// bus. Spelled out here rather than borrowed from the module, so that a
// wrong constant in the module cannot agree with itself; the model, the
// expected access sequences and the bus-trace reader all take them from
// here.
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

// PM I/O register space: the index written at one port, the byte read at
// the next.
constexpr std::uint16_t kPmIoIndexPort = 0xCD6;
constexpr std::uint16_t kPmIoDataPort = 0xCD7;
// PM I/O registers holding the ACPI block bases, bits 7:0 at the even index
// and bits 15:8 one above.
constexpr std::uint8_t kPmIoPm1EvtBlk = 0x60;
constexpr std::uint8_t kPmIoPm1CntBlk = 0x62;
constexpr std::uint8_t kPmIoGpe0Blk = 0x68;

// The ACPI fixed registers, by offset from their block base and width.
constexpr unsigned kPm1StsOffset = 0, kPm1EnOffset = 2;  // PM1 event block, 16 bits each
constexpr unsigned kPm1EvtBlkBytes = 4;
constexpr unsigned kPm1CntOffset = 0;                    // PM1 control block, 16 bits
constexpr unsigned kPm1CntBlkBytes = 2;
constexpr unsigned kGpe0StsOffset = 0, kGpe0EnOffset = 4;  // GPE0 block, 32 bits each
constexpr unsigned kGpe0BlkBytes = 8;

constexpr std::uint16_t kWakSts = 1u << 15;
constexpr std::uint16_t kPwrBtnSts = 1u << 8;
constexpr std::uint16_t kPwrBtnEn = 1u << 8;
constexpr std::uint16_t kSlpEn = 1u << 13;
constexpr unsigned kSlpTypShift = 10;
constexpr unsigned kSlpTypS3 = 3;
// PM1_CNT bits 15:8 on a wake from S3: SLP_TYP 3, SLP_EN back to 0.
constexpr std::uint8_t kS3ResumeSleepByte = kSlpTypS3 << (kSlpTypShift - 8);
static_assert(kS3ResumeSleepByte == 0x0C, "SLP_TYP 3 in PM1_CNT bits 15:8");

// The board device: two select writes, then its status byte.
constexpr std::uint16_t kBoardSelect1Port = 0x1201;
constexpr std::uint16_t kBoardSelect2Port = 0x1202;
constexpr std::uint16_t kBoardStatusPort = 0x1203;
constexpr std::uint8_t kBoardSelect1 = 0xFF;
constexpr std::uint8_t kBoardSelect2 = 0x13;
// Set: the board holds the machine awake.
constexpr std::uint8_t kBoardHoldsAwake = 1u << 4;

}  // namespace s3wake::hw

#endif  // CHIPSET_MODEL_HARDWARE_H_
