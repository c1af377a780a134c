#include "chipset_model/chipset_model.h"

#include "chipset_model/hardware.h"
#include "support/text.h"

#include <algorithm>

#include <fmt/format.h>

namespace s3wake {
namespace {

using hw::kBoardSelect1Port, hw::kBoardSelect2Port, hw::kBoardStatusPort, hw::kFloatingBus;
using hw::kPmIoDataPort, hw::kPmIoIndexPort;
// PM1_CNT bit 13 (SLP_EN) within bits 15:8.
constexpr std::uint8_t kSlpEnHigh = hw::kSlpEn >> 8;

unsigned WidthBytes(IoOp op) { return OpWidthBits(op) / 8; }

}  // namespace

std::string DescribeMachine(const MachineConfig &m) {
  return fmt::format("bases {}/{}/{}, PM1_CNT[15:8] {}, board {}", Hex(m.Pm1EvtBase, 4), Hex(m.Pm1CntBase, 4),
                     Hex(m.Gpe0Base, 4), Hex(m.SleepControlHigh, 2),
                     m.BoardStatus ? Hex(*m.BoardStatus, 2) : std::string("none"));
}

ChipsetModel::ChipsetModel(const MachineConfig &config)
    : pm1_sts_(config.Pm1Sts),
      pm1_en_(config.Pm1En),
      pm1_cnt_(static_cast<std::uint16_t>(config.SleepControlHigh << 8)),
      gpe0_sts_(config.Gpe0Sts),
      gpe0_en_(config.Gpe0En),
      board_status_(config.BoardStatus) {
  for (const auto &[index, base] : {std::pair{hw::kPmIoPm1EvtBlk, config.Pm1EvtBase},
                                    std::pair{hw::kPmIoPm1CntBlk, config.Pm1CntBase},
                                    std::pair{hw::kPmIoGpe0Blk, config.Gpe0Base}}) {
    pmio_[index] = static_cast<std::uint8_t>(base);
    pmio_[index + 1] = static_cast<std::uint8_t>(base >> 8);
  }
  // The registers between hold other blocks' bases on real parts; give them
  // values of their own so that reading the wrong index shows.
  for (unsigned i = 0x64; i < 0x68; ++i) pmio_[i] = static_cast<std::uint8_t>(0xA0 + i);
  // A dispatch makes 16 or 20 accesses; room for a few, without regrowing.
  trace_.reserve(32);
  notes_.reserve(32);
}

std::uint16_t ChipsetModel::PmIoBase(std::uint8_t low_index) const {
  return static_cast<std::uint16_t>(pmio_[low_index + 1] << 8 | pmio_[low_index]);
}

IoTarget ChipsetModel::Decode(std::uint64_t port, unsigned *byte) const {
  *byte = 0;
  if (port > hw::kIoSpaceLast) return IoTarget::kNone;
  if (port == kPmIoIndexPort) return IoTarget::kPmIoIndex;
  if (port == kPmIoDataPort) return IoTarget::kPmIoData;
  if (port == kBoardSelect1Port) return IoTarget::kBoardSelect1;
  if (port == kBoardSelect2Port) return IoTarget::kBoardSelect2;
  if (port == kBoardStatusPort) return IoTarget::kBoardStatus;
  auto in = [&](std::uint16_t base, unsigned offset, unsigned size) {
    const std::uint64_t start = std::uint64_t{base} + offset;
    if (port >= start && port < start + size) {
      *byte = static_cast<unsigned>(port - start);
      return true;
    }
    return false;
  };
  if (in(PmIoBase(hw::kPmIoPm1EvtBlk), hw::kPm1StsOffset, 2)) return IoTarget::kPm1Sts;
  if (in(PmIoBase(hw::kPmIoPm1EvtBlk), hw::kPm1EnOffset, 2)) return IoTarget::kPm1En;
  if (in(PmIoBase(hw::kPmIoPm1CntBlk), hw::kPm1CntOffset, 2)) return IoTarget::kPm1Cnt;
  if (in(PmIoBase(hw::kPmIoGpe0Blk), hw::kGpe0StsOffset, 4)) return IoTarget::kGpe0Sts;
  if (in(PmIoBase(hw::kPmIoGpe0Blk), hw::kGpe0EnOffset, 4)) return IoTarget::kGpe0En;
  return IoTarget::kNone;
}

std::uint8_t ChipsetModel::ReadByte(std::uint64_t port) {
  unsigned byte = 0;
  switch (Decode(port, &byte)) {
    case IoTarget::kPmIoIndex: return pmio_index_;
    case IoTarget::kPmIoData: return pmio_[pmio_index_];
    case IoTarget::kPm1Sts: return static_cast<std::uint8_t>(pm1_sts_ >> (8 * byte));
    case IoTarget::kPm1En: return static_cast<std::uint8_t>(pm1_en_ >> (8 * byte));
    case IoTarget::kPm1Cnt: return static_cast<std::uint8_t>(pm1_cnt_ >> (8 * byte));
    case IoTarget::kGpe0Sts: return static_cast<std::uint8_t>(gpe0_sts_ >> (8 * byte));
    case IoTarget::kGpe0En: return static_cast<std::uint8_t>(gpe0_en_ >> (8 * byte));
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
    case IoTarget::kPmIoIndex: pmio_index_ = value; break;
    case IoTarget::kPmIoData: pmio_[pmio_index_] = value; break;
    case IoTarget::kPm1Sts:  // write one to clear
      pm1_sts_ = static_cast<std::uint16_t>(pm1_sts_ & ~(value << shift));
      break;
    case IoTarget::kPm1En:
      pm1_en_ = static_cast<std::uint16_t>((pm1_en_ & ~(0xFFu << shift)) | value << shift);
      break;
    case IoTarget::kPm1Cnt:
      if (byte == 1) {
        pm1_cnt_high_written_ = value;  // the sleep decision waits for the whole write
      } else {
        pm1_cnt_ = static_cast<std::uint16_t>((pm1_cnt_ & 0xFF00u) | value);
      }
      break;
    case IoTarget::kGpe0Sts: gpe0_sts_ &= ~(std::uint32_t{value} << shift); break;
    case IoTarget::kGpe0En:
      gpe0_en_ = (gpe0_en_ & ~(0xFFu << shift)) | std::uint32_t{value} << shift;
      break;
    case IoTarget::kBoardSelect1:  // the select bytes are only traced
    case IoTarget::kBoardSelect2:
    case IoTarget::kBoardStatus:
    case IoTarget::kNone: break;
  }
}

void ChipsetModel::Record(IoOp op, std::uint64_t port, std::uint64_t data) {
  unsigned byte = 0;
  const IoTarget target = IsIoPortAccess(op) ? Decode(port, &byte) : IoTarget::kNone;
  trace_.push_back({op, port, data});
  notes_.push_back({target, static_cast<std::uint8_t>(byte), pmio_index_});
}

std::uint64_t ChipsetModel::Read(IoOp op, std::uint64_t port) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < WidthBytes(op); ++i) {
    value |= std::uint64_t{ReadByte(port + i)} << (8 * i);
  }
  Record(op, port, value);
  return value;
}

void ChipsetModel::Write(IoOp op, std::uint64_t port, std::uint64_t data) {
  Record(op, port, data);
  for (unsigned i = 0; i < WidthBytes(op); ++i) {
    WriteByte(port + i, static_cast<std::uint8_t>(data >> (8 * i)));
  }
  if (pm1_cnt_high_written_) {
    const std::uint8_t high = *pm1_cnt_high_written_;
    pm1_cnt_high_written_.reset();
    const auto written = static_cast<std::uint16_t>((pm1_cnt_ & 0x00FFu) | high << 8);
    const unsigned sleep_type = (high >> 2) & 7u;
    // SLP_EN is write-only: it never reads back set.
    pm1_cnt_ = static_cast<std::uint16_t>(written & ~(kSlpEnHigh << 8));
    if ((high & kSlpEnHigh) != 0 && sleep_type == hw::kSlpTypS3) {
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

void ChipsetModel::ClearTrace() {
  trace_.clear();
  notes_.clear();
}

bool ChipsetModel::SignalWakeEvent(WakeSource source, unsigned gpe) {
  bool enabled = false;
  if (source == WakeSource::kGpe) {
    const std::uint32_t bit = 1u << (gpe % 32);
    gpe0_sts_ |= bit;
    enabled = (gpe0_en_ & bit) != 0;
  } else {
    pm1_sts_ |= hw::kPwrBtnSts;
    enabled = (pm1_en_ & hw::kPwrBtnEn) != 0;
  }
  if (!in_s3_ || !enabled) return false;
  in_s3_ = false;
  pm1_sts_ |= hw::kWakSts;
  return true;  // SLP_TYP stays as written: bits 15:8 now read 0x0C
}

const char *ChipsetModel::TargetName(IoTarget target) {
  switch (target) {
    case IoTarget::kNone: return "(nothing decoded)";
    case IoTarget::kPmIoIndex: return "PM I/O index";
    case IoTarget::kPmIoData: return "PM I/O data";
    case IoTarget::kPm1Sts: return "PM1_STS";
    case IoTarget::kPm1En: return "PM1_EN";
    case IoTarget::kPm1Cnt: return "PM1_CNT";
    case IoTarget::kGpe0Sts: return "GPE0_STS";
    case IoTarget::kGpe0En: return "GPE0_EN";
    case IoTarget::kBoardSelect1: return "board select 1";
    case IoTarget::kBoardSelect2: return "board select 2";
    case IoTarget::kBoardStatus: return "board status";
  }
  return "?";
}

const char *ChipsetModel::PmIoRegisterName(std::uint8_t index) {
  switch (index) {
    case hw::kPmIoPm1EvtBlk: return "PM1_EVT_BLK 7:0";
    case hw::kPmIoPm1EvtBlk + 1: return "PM1_EVT_BLK 15:8";
    case hw::kPmIoPm1CntBlk: return "PM1_CNT_BLK 7:0";
    case hw::kPmIoPm1CntBlk + 1: return "PM1_CNT_BLK 15:8";
    case hw::kPmIoGpe0Blk: return "GPE0_BLK 7:0";
    case hw::kPmIoGpe0Blk + 1: return "GPE0_BLK 15:8";
    default: return "other";
  }
}

std::string ChipsetModel::DescribeTarget(const AccessNote &note, unsigned width_bits) {
  if (note.Target == IoTarget::kPmIoData) {
    return fmt::format("PM I/O data [{:#04x}] {}", note.IndexLatch, PmIoRegisterName(note.IndexLatch));
  }
  unsigned register_bits = 8;
  switch (note.Target) {
    case IoTarget::kPm1Sts: case IoTarget::kPm1En: case IoTarget::kPm1Cnt: register_bits = 16; break;
    case IoTarget::kGpe0Sts: case IoTarget::kGpe0En: register_bits = 32; break;
    default: break;
  }
  const unsigned low = 8u * note.Byte;
  if (register_bits <= 8 || (low == 0 && width_bits >= register_bits)) return TargetName(note.Target);
  const unsigned high = std::min(register_bits, low + width_bits) - 1;
  return fmt::format("{} {}:{}", TargetName(note.Target), high, low);
}

}  // namespace s3wake
