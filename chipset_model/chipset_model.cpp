/*
 * Plays the chipset and board behind the module's port accesses. Read and Write split an access
 * into bytes, lowest port first, and pass each one through Decode, which locates the ACPI
 * registers from the base bytes held in pmio_ at that moment. Each access also leaves a trace
 * entry and a note of where its first byte landed. A PM1_CNT write that asks for S3 sets the sleep
 * flag once all its bytes are in, and WakeFromS3 clears it.
 */
#include "chipset_model/chipset_model.h"

#include "chipset_model/hardware.h"
#include "support/text.h"

#include <algorithm>

#include <fmt/format.h>

namespace s3wake {
namespace {

using hw::kBoardSelect1Port, hw::kBoardSelect2Port, hw::kBoardStatusPort, hw::kFloatingBus;
using hw::kPmIoDataPort, hw::kPmIoIndexPort;

unsigned WidthBytes(IoOp op) { return OpWidthBits(op) / 8; }

}  // namespace

ChipsetModel::ChipsetModel(const MachineConfig &config)
    : board_status_(config.BoardStatus), entry_esp_(config.EntryEsp) {
  // Must come before the resume step below, which ORs WAK_STS into this register; assigned
  // afterwards, the configured value would overwrite that bit.
  At(hw::RegisterId::kPm1Sts) = config.Pm1Sts;
  At(hw::RegisterId::kPm1En) = config.Pm1En;
  At(hw::RegisterId::kPm1Cnt) = std::uint32_t{config.SleepTypeByte} << 8;
  At(hw::RegisterId::kGpe0Sts) = config.Gpe0Sts;
  At(hw::RegisterId::kGpe0En) = config.Gpe0En;
  // SLP_TYP 3 at dispatch: the machine is resuming from S3, so a wake ended
  // the sleep and left what every wake leaves (WakeFromS3), whichever
  // verb built the machine.
  if (hw::SleepTypeOfByte(config.SleepTypeByte) == hw::kSlpTypS3) WakeFromS3();
  for (const hw::Block &block : hw::kBlocks) {
    const std::uint16_t base = config.Base(block.Id);
    // Low byte at the block's index, high byte at the next: a GPE0 base of 0x0820 puts 0x20 in
    // 0x68 and 0x08 in 0x69.
    pmio_[block.PmIoIndex] = static_cast<std::uint8_t>(base);
    pmio_[block.PmIoIndex + 1] = static_cast<std::uint8_t>(base >> 8);
  }
  // The registers between hold other blocks' bases on real parts; give them
  // values of their own so that reading the wrong index shows.
  for (unsigned i = 0x64; i < 0x68; ++i) pmio_[i] = static_cast<std::uint8_t>(0xA0 + i);
  // A dispatch makes 16 or 20 accesses; room for a few, without regrowing.
  trace_.reserve(32);
  notes_.reserve(32);
}

// Rebuilt from pmio_ on each call, so a write through the data port to a base register moves the
// block for the next byte decoded.
std::uint16_t ChipsetModel::PmIoBase(hw::BlockId block) const {
  const std::uint8_t low = hw::BlockOf(block).PmIoIndex;
  return static_cast<std::uint16_t>(pmio_[low + 1] << 8 | pmio_[low]);
}

// The fixed ports are tested before the ACPI blocks and win if a base overlaps them; among
// overlapping registers, the first in kRegisters wins. `byte` is set on each path, and stays 0
// unless the port falls inside an ACPI register.
IoTarget ChipsetModel::Decode(std::uint64_t port, unsigned *byte) const {
  *byte = 0;
  if (port > hw::kIoSpaceLast) return IoTarget::kNone;
  if (port == kPmIoIndexPort) return IoTarget::kPmIoIndex;
  if (port == kPmIoDataPort) return IoTarget::kPmIoData;
  if (port == kBoardSelect1Port) return IoTarget::kBoardSelect1;
  if (port == kBoardSelect2Port) return IoTarget::kBoardSelect2;
  if (port == kBoardStatusPort) return IoTarget::kBoardStatus;
  for (const hw::Register &r : hw::kRegisters) {
    // Added at 64 bits so that the sum cannot wrap: base 0xFFFE with an offset of 4 gives 0x10002,
    // which no port that passed the range check reaches, instead of port 2.
    const std::uint64_t start = std::uint64_t{PmIoBase(r.In)} + r.Offset;
    if (port >= start && port < start + r.WidthBits / 8) {
      *byte = static_cast<unsigned>(port - start);
      return TargetOf(r.Id);
    }
  }
  return IoTarget::kNone;
}

std::uint8_t ChipsetModel::ReadByte(std::uint64_t port) {
  unsigned byte = 0;
  const IoTarget target = Decode(port, &byte);
  switch (target) {
    case IoTarget::kPmIoIndex: return pmio_index_;
    case IoTarget::kPmIoData: return pmio_[pmio_index_];
    case IoTarget::kPm1Sts:
    case IoTarget::kPm1En:
    case IoTarget::kPm1Cnt:
    case IoTarget::kGpe0Sts:
    // Picks the addressed byte out of the register: with PM1_CNT at 0x0C00, byte 1 reads 0x0C.
    // These labels are all ACPI targets, so AcpiRegister has a value to dereference.
    case IoTarget::kGpe0En: return static_cast<std::uint8_t>(Register(*AcpiRegister(target)) >> (8 * byte));
    case IoTarget::kBoardStatus: return board_status_.value_or(kFloatingBus);
    case IoTarget::kBoardSelect1:
    case IoTarget::kBoardSelect2:
    case IoTarget::kNone: return kFloatingBus;
  }
  return kFloatingBus;
}

void ChipsetModel::WriteByte(std::uint64_t port, std::uint8_t value) {
  unsigned byte = 0;
  const IoTarget target = Decode(port, &byte);
  const unsigned shift = 8 * byte;
  switch (target) {
    case IoTarget::kPmIoIndex: pmio_index_ = value; return;
    case IoTarget::kPmIoData: pmio_[pmio_index_] = value; return;
    case IoTarget::kBoardSelect1:  // the select bytes are only traced
    case IoTarget::kBoardSelect2:
    case IoTarget::kBoardStatus:
    case IoTarget::kNone: return;
    // Only the five ACPI registers get past this switch, which the dereference below relies on.
    default: break;
  }
  const hw::Register &r = hw::RegisterOf(*AcpiRegister(target));
  std::uint32_t &reg = At(r.Id);
  if (r.Id == hw::RegisterId::kPm1Cnt && byte == 1) {
    sleep_type_byte_written_ = value;  // the sleep decision waits for the whole write
  } else if (r.WriteOneClears) {
    // Only the ones written clear bits, and only in this byte: a status of 0x0101 with 0x01
    // written to byte 1 becomes 0x0001.
    reg &= ~(std::uint32_t{value} << shift);
  } else {
    reg = (reg & ~(0xFFu << shift)) | std::uint32_t{value} << shift;
  }
}

void ChipsetModel::Record(IoOp op, std::uint64_t port, std::uint64_t data) {
  unsigned byte = 0;
  const IoTarget target = IsIoPortAccess(op) ? Decode(port, &byte) : IoTarget::kNone;
  trace_.push_back({op, port, data});
  // Pushed together with the trace entry, so that the same index in both vectors means the same
  // access.
  notes_.push_back({target, static_cast<std::uint8_t>(byte), pmio_index_});
}

std::uint64_t ChipsetModel::Read(IoOp op, std::uint64_t port) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < WidthBytes(op); ++i) {
    // Bytes that no device answers come back as 0xFF, so a 16-bit read at 0xFFFF has 0xFF in its
    // upper half.
    value |= std::uint64_t{ReadByte(port + i)} << (8 * i);
  }
  Record(op, port, value);
  return value;
}

void ChipsetModel::Write(IoOp op, std::uint64_t port, std::uint64_t data) {
  // Recorded before any byte takes effect, so the note shows the index latch and bases the access
  // met; a write to the index port notes the previous latch, not the new one.
  Record(op, port, data);
  for (unsigned i = 0; i < WidthBytes(op); ++i) {
    WriteByte(port + i, static_cast<std::uint8_t>(data >> (8 * i)));
  }
  if (sleep_type_byte_written_) {
    const std::uint8_t byte = *sleep_type_byte_written_;
    // Emptied here, or the next write to any port would run the sleep decision again.
    sleep_type_byte_written_.reset();
    std::uint32_t &pm1_cnt = At(hw::RegisterId::kPm1Cnt);
    // The low byte is already in the register by now. Writing 0x2C01 gives SLP_TYP 3 with SLP_EN,
    // so the machine enters S3 and PM1_CNT keeps 0x0C01.
    const auto written = static_cast<std::uint16_t>((pm1_cnt & 0x00FFu) | byte << 8);
    const unsigned sleep_type = (written >> hw::kSlpTypShift) & hw::kSlpTypMask;
    // SLP_EN is write-only: it never reads back set.
    pm1_cnt = written & ~std::uint32_t{hw::kSlpEn};
    if ((written & hw::kSlpEn) != 0 && sleep_type == hw::kSlpTypS3) {
      in_s3_ = true;
      ++s3_entries_;
    } else {
      ignored_pm1_cnt_.push_back(written);
    }
  }
}

void ChipsetModel::RecordOtherCall(IoOp op, std::uint64_t address, std::uint64_t data) {
  Record(op, address, data);
}

// Both vectors are emptied together to stay parallel; registers, index latch and sleep state are
// kept.
void ChipsetModel::ClearTrace() {
  trace_.clear();
  notes_.clear();
}

const hw::FixedWakeEvent &FixedEventOf(WakeSource source) {
  switch (source) {
    case WakeSource::kSleepButton: return hw::kSleepButtonWake;
    case WakeSource::kRtc: return hw::kRtcWake;
    case WakeSource::kPciExpress: return hw::kPciExpressWake;
    // A GPE has no fixed event and would get the power button's, so callers handle kGpe before
    // they come here.
    case WakeSource::kGpe:
    case WakeSource::kPowerButton: break;
  }
  return hw::kPowerButtonWake;
}

bool ChipsetModel::WakeEnabled(WakeSource source, unsigned gpe) const {
  // The modulo keeps the shift within 32 bits: GPE 38 tests bit 6.
  if (source == WakeSource::kGpe) return !hw::kGpeWakeNeedsEnable || (Gpe0En() & (1u << (gpe % 32))) != 0;
  return hw::Wakes(FixedEventOf(source), Pm1En());
}

bool ChipsetModel::SignalWakeEvent(WakeSource source, unsigned gpe) {
  if (source == WakeSource::kGpe) {
    At(hw::RegisterId::kGpe0Sts) |= 1u << (gpe % 32);
  } else {
    At(hw::RegisterId::kPm1Sts) |= FixedEventOf(source).StatusBit;
  }
  // The status bit is already set at this point, so an event that wakes nothing still stays
  // visible in the register.
  if (!in_s3_ || !WakeEnabled(source, gpe)) return false;
  WakeFromS3();
  return true;
}

void ChipsetModel::WakeFromS3() {
  in_s3_ = false;
  At(hw::RegisterId::kPm1Sts) |= hw::kWakSts;  // SLP_TYP stays as written: bits 15:8 read 0x0C
}

// The inverse of TargetOf, found by search; the PM I/O pair, the board ports and kNone give
// nullopt.
std::optional<hw::RegisterId> AcpiRegister(IoTarget target) {
  for (const hw::Register &r : hw::kRegisters) {
    if (TargetOf(r.Id) == target) return r.Id;
  }
  return std::nullopt;
}

}  // namespace s3wake
