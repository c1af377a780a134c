// The module's expected access sequences, written the way the data sheet
// tables read: operation, port, value, in order, in named slices. Numbers
// are the hardware's own (chipset_model/hardware.h), never the module's
// constants, so a wrong constant cannot agree with itself. The image
// contract and the tests both hold dispatches to these.
#ifndef CHIPSET_MODEL_ACCESS_SEQUENCES_H_
#define CHIPSET_MODEL_ACCESS_SEQUENCES_H_

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "chipset_model/chipset_model.h"
#include "chipset_model/hardware.h"
#include "chipset_model/io_access.h"

namespace s3wake::expect {

// A machine whose three bases have two different bytes each, so that a byte
// swap or a wrong PM I/O index moves a port and shows in the trace.
inline MachineConfig DistinctBasesMachine(std::uint8_t sleep_type_byte,
                                          std::optional<std::uint8_t> board) {
  MachineConfig m;
  m.Pm1EvtBase = 0x4410;
  m.Pm1CntBase = 0x5524;
  m.Gpe0Base = 0x6638;
  m.SleepTypeByte = sleep_type_byte;
  m.BoardStatus = board;
  return m;
}

constexpr std::uint8_t Lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }
constexpr std::uint8_t Hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }

// Accesses 1-12: the ACPI block bases through the PM I/O index/data pair,
// each index written right before its data read, low byte first.
inline IoTrace PmIoBaseReads(std::uint16_t pm1_evt, std::uint16_t pm1_cnt, std::uint16_t gpe0) {
  using hw::kPmIoIndexPort, hw::kPmIoDataPort;
  constexpr std::uint8_t kEvt = hw::BlockOf(hw::BlockId::kPm1Evt).PmIoIndex;
  constexpr std::uint8_t kCnt = hw::BlockOf(hw::BlockId::kPm1Cnt).PmIoIndex;
  constexpr std::uint8_t kGpe = hw::BlockOf(hw::BlockId::kGpe0).PmIoIndex;
  static_assert(kEvt == 0x60 && kCnt == 0x62 && kGpe == 0x68, "the data sheet's PM I/O registers");
  // clang-format off
  return {
    {IoOp::kIoWrite8, kPmIoIndexPort, kEvt},     {IoOp::kIoRead8, kPmIoDataPort, Lo(pm1_evt)},
    {IoOp::kIoWrite8, kPmIoIndexPort, kEvt + 1}, {IoOp::kIoRead8, kPmIoDataPort, Hi(pm1_evt)},
    {IoOp::kIoWrite8, kPmIoIndexPort, kCnt},     {IoOp::kIoRead8, kPmIoDataPort, Lo(pm1_cnt)},
    {IoOp::kIoWrite8, kPmIoIndexPort, kCnt + 1}, {IoOp::kIoRead8, kPmIoDataPort, Hi(pm1_cnt)},
    {IoOp::kIoWrite8, kPmIoIndexPort, kGpe},     {IoOp::kIoRead8, kPmIoDataPort, Lo(gpe0)},
    {IoOp::kIoWrite8, kPmIoIndexPort, kGpe + 1}, {IoOp::kIoRead8, kPmIoDataPort, Hi(gpe0)},
  };
  // clang-format on
}

// The port of a register at the given block base: the sum at full width,
// never wrapped to 16 bits.
inline std::uint64_t PortOf(hw::RegisterId id, std::uint16_t block_base) {
  return std::uint64_t{block_base} + hw::RegisterOf(id).Offset;
}

// Access 13: bits 15:8 of PM1_CNT, one byte above the block base.
inline IoTrace SleepTypeRead(std::uint16_t pm1_cnt, std::uint8_t value) {
  return {{IoOp::kIoRead8, PortOf(hw::RegisterId::kPm1Cnt, pm1_cnt) + 1, value}};
}

// Accesses 14-16: the board device's two select writes and its status.
inline IoTrace BoardProbe(std::uint8_t status) {
  // clang-format off
  return {
    {IoOp::kIoWrite8, hw::kBoardSelect1Port, hw::kBoardSelect1},
    {IoOp::kIoWrite8, hw::kBoardSelect2Port, hw::kBoardSelect2},
    {IoOp::kIoRead8,  hw::kBoardStatusPort,  status},
  };
  // clang-format on
}

// Accesses 17-20: clear all GPE0 status, arm GPE 6 alone, clear WAK_STS and
// PWRBTN_STS, then SLP_TYP 3 with SLP_EN.
inline IoTrace ReSuspend(std::uint16_t pm1_evt, std::uint16_t pm1_cnt, std::uint16_t gpe0) {
  using hw::RegisterId;
  // clang-format off
  return {
    {IoOp::kIoWrite32, PortOf(RegisterId::kGpe0Sts, gpe0),   hw::kGpe0StsClearAll},
    {IoOp::kIoWrite32, PortOf(RegisterId::kGpe0En, gpe0),    hw::kGpe0EnWakeGpeOnly},
    {IoOp::kIoWrite16, PortOf(RegisterId::kPm1Sts, pm1_evt), hw::kPm1StsClearWake},
    {IoOp::kIoWrite16, PortOf(RegisterId::kPm1Cnt, pm1_cnt), hw::kPm1CntEnterS3},
  };
  // clang-format on
}

inline IoTrace Concat(std::initializer_list<IoTrace> parts) {
  IoTrace out;
  out.reserve(20);
  for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What one dispatch on `machine` must do. `sleep_byte_read` is what the
// bus returns at PM1_CNT + 1 (0xFF when that address decodes nothing).
inline IoTrace Dispatch(const MachineConfig &machine, std::uint8_t sleep_byte_read,
                        bool re_suspend) {
  const std::uint8_t board = machine.BoardStatus.value_or(hw::kFloatingBus);
  if (!re_suspend) {
    return Concat({PmIoBaseReads(machine.Pm1EvtBase, machine.Pm1CntBase, machine.Gpe0Base),
                   SleepTypeRead(machine.Pm1CntBase, sleep_byte_read), BoardProbe(board)});
  }
  return Concat({PmIoBaseReads(machine.Pm1EvtBase, machine.Pm1CntBase, machine.Gpe0Base),
                 SleepTypeRead(machine.Pm1CntBase, sleep_byte_read), BoardProbe(board),
                 ReSuspend(machine.Pm1EvtBase, machine.Pm1CntBase, machine.Gpe0Base)});
}

}  // namespace s3wake::expect

#endif  // CHIPSET_MODEL_ACCESS_SEQUENCES_H_
