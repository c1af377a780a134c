// A model of the parts of the chipset and board that the S3 wake filter
// talks to, decoded byte by byte as the I/O bus does:
//   - the PM I/O index/data pair at 0xCD6/0xCD7 behind an index latch, with
//     the three ACPI block bases in registers 0x60..0x63 and 0x68..0x69;
//   - the ACPI fixed registers PM1_STS, PM1_EN, PM1_CNT, GPE0_STS, GPE0_EN
//     at those bases, with write-one-to-clear status bits and the S3 entry
//     that a PM1_CNT write with SLP_EN and SLP_TYP 3 starts;
//   - the board device at 0x1201..0x1203.
// Every other port floats: reads return 0xFF and writes are lost, as on a
// bus where nothing answers. x86 I/O space is 64 KiB, so an address above
// 0xFFFF reaches no device either.
#ifndef CHIPSET_MODEL_CHIPSET_MODEL_H_
#define CHIPSET_MODEL_CHIPSET_MODEL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chipset_model/hardware.h"
#include "chipset_model/io_access.h"

namespace s3wake {

// What a machine looks like when the PEIM is dispatched.
struct MachineConfig {
  std::uint16_t Pm1EvtBase = 0x0800;
  std::uint16_t Pm1CntBase = 0x0804;
  std::uint16_t Gpe0Base = 0x0820;
  // Bits 15:8 of PM1_CNT as the hardware left them: 0x0C after a wake from
  // S3, 0x00 on a cold boot. With SLP_TYP 3 the model starts as a resume:
  // WAK_STS set in PM1_STS besides Pm1Sts.
  std::uint8_t SleepTypeByte = 0x00;
  // The board's status byte at 0x1203; empty when no device is fitted.
  std::optional<std::uint8_t> BoardStatus;
  // Wake state that earlier firmware and the wake itself left behind.
  std::uint16_t Pm1Sts = 0x0000;
  std::uint16_t Pm1En = 0x0100;  // PWRBTN_EN
  std::uint32_t Gpe0Sts = 0x00000000;
  std::uint32_t Gpe0En = 0x00000000;
  // Not the chipset's: the esp the PEI Foundation calls the entry with,
  // which the image's stack accesses follow. Empty: wherever the engine
  // that runs the module keeps its stack.
  std::optional<std::uint32_t> EntryEsp = std::nullopt;

  // A block's base by its name in the register map.
  std::uint16_t Base(hw::BlockId block) const {
    switch (block) {
      case hw::BlockId::kPm1Evt: return Pm1EvtBase;
      case hw::BlockId::kPm1Cnt: return Pm1CntBase;
      case hw::BlockId::kGpe0: return Gpe0Base;
    }
    return 0;
  }
  std::uint16_t &Base(hw::BlockId block) {
    switch (block) {
      case hw::BlockId::kPm1Evt: return Pm1EvtBase;
      case hw::BlockId::kPm1Cnt: return Pm1CntBase;
      case hw::BlockId::kGpe0: break;
    }
    return Gpe0Base;
  }
};

// Where an access landed, for tables a person reads.
enum class IoTarget : std::uint8_t {
  kNone, kPmIoIndex, kPmIoData, kPm1Sts, kPm1En, kPm1Cnt, kGpe0Sts, kGpe0En,
  kBoardSelect1, kBoardSelect2, kBoardStatus,
};
// The ACPI register a target is, when it is one.
std::optional<hw::RegisterId> AcpiRegister(IoTarget target);
constexpr IoTarget TargetOf(hw::RegisterId id) {
  return static_cast<IoTarget>(static_cast<unsigned>(IoTarget::kPm1Sts) + static_cast<unsigned>(id));
}
static_assert(TargetOf(hw::RegisterId::kGpe0En) == IoTarget::kGpe0En, "IoTarget in the register map's order");

// Where one access landed: the register, the byte of it where the access
// starts, and the PM I/O index latched at the time.
struct AccessNote {
  IoTarget Target;
  std::uint8_t Byte;
  std::uint8_t IndexLatch;
};

enum class WakeSource : std::uint8_t { kGpe, kPowerButton, kSleepButton, kRtc, kPciExpress };
// The fixed event a source other than a GPE is, in the register map.
const hw::FixedWakeEvent &FixedEventOf(WakeSource source);

class ChipsetModel {
 public:
  explicit ChipsetModel(const MachineConfig &config = {});

  // Port accesses of 8, 16, 32 or 64 bits, little endian, recorded.
  std::uint64_t Read(IoOp op, std::uint64_t port);
  void Write(IoOp op, std::uint64_t port, std::uint64_t data);
  // Calls of CPU I/O members that are not single port accesses (memory, the
  // block-transfer members): recorded so a trace shows them, nothing decoded.
  void RecordOtherCall(IoOp op, std::uint64_t address, std::uint64_t data);

  const IoTrace &Trace() const { return trace_; }
  // Where each recorded access landed, parallel to Trace().
  const std::vector<AccessNote> &Notes() const { return notes_; }
  void ClearTrace();

  // Machine state.
  bool InS3() const { return in_s3_; }
  std::uint32_t Register(hw::RegisterId id) const { return acpi_[static_cast<unsigned>(id)]; }
  std::uint16_t Pm1Sts() const { return static_cast<std::uint16_t>(Register(hw::RegisterId::kPm1Sts)); }
  std::uint16_t Pm1En() const { return static_cast<std::uint16_t>(Register(hw::RegisterId::kPm1En)); }
  std::uint16_t Pm1Cnt() const { return static_cast<std::uint16_t>(Register(hw::RegisterId::kPm1Cnt)); }
  std::uint32_t Gpe0Sts() const { return Register(hw::RegisterId::kGpe0Sts); }
  std::uint32_t Gpe0En() const { return Register(hw::RegisterId::kGpe0En); }
  std::uint8_t PmIoIndexLatch() const { return pmio_index_; }
  // PM1_CNT writes that did not start a sleep (no SLP_EN, or another type).
  const std::vector<std::uint16_t> &NonSleepPm1CntWrites() const { return ignored_pm1_cnt_; }
  unsigned S3Entries() const { return s3_entries_; }

  void SetBoardStatus(std::optional<std::uint8_t> status) { board_status_ = status; }
  // The machine's entry esp, carried for the engine that runs the module.
  std::optional<std::uint32_t> EntryEsp() const { return entry_esp_; }

  // An event while the machine sleeps in S3: sets its status bit and, when
  // the event wakes from a sleeping state (hw::FixedWakeEvent and
  // hw::kGpeWakeNeedsEnable: a GPE with its enable bit set, the power
  // button always, ...), wakes the machine
  // (WAK_STS set, SLP_TYP kept, so PM1_CNT bits 15:8 read 0x0C). Returns
  // whether the machine woke.
  bool SignalWakeEvent(WakeSource source, unsigned gpe = 0);
  // Whether the event would wake the machine from S3 as the enables stand.
  bool WakeEnabled(WakeSource source, unsigned gpe = 0) const;

 private:
  std::uint8_t ReadByte(std::uint64_t port);
  void WriteByte(std::uint64_t port, std::uint8_t value);
  IoTarget Decode(std::uint64_t port, unsigned *byte) const;
  std::uint16_t PmIoBase(hw::BlockId block) const;
  // The state a wake from S3 leaves: out of S3, WAK_STS set, SLP_TYP kept.
  // A signalled wake and a machine that starts as a resume (SLP_TYP 3) both
  // come here: one model of the resume for every verb.
  void WakeFromS3();
  std::uint32_t &At(hw::RegisterId id) { return acpi_[static_cast<unsigned>(id)]; }
  void Record(IoOp op, std::uint64_t port, std::uint64_t data);

  std::array<std::uint8_t, 256> pmio_{};
  std::uint8_t pmio_index_ = 0;
  std::array<std::uint32_t, std::size(hw::kRegisters)> acpi_{};  // by RegisterId
  std::optional<std::uint8_t> board_status_;
  std::optional<std::uint32_t> entry_esp_;
  std::optional<std::uint8_t> sleep_type_byte_written_;
  bool in_s3_ = false;
  unsigned s3_entries_ = 0;
  std::vector<std::uint16_t> ignored_pm1_cnt_;
  IoTrace trace_;
  std::vector<AccessNote> notes_;
};

}  // namespace s3wake

#endif  // CHIPSET_MODEL_CHIPSET_MODEL_H_
