// The rule the module must follow, stated once for everything that checks
// it (the simulator, diff, the image contract and the tests), and apart
// from the module's own code: re-suspend only when the sleep-type byte the
// bus returns is exactly 0x0C and the board's status has bit 4 clear. No
// board floats to 0xFF (bit 4 set), and so does a PM1_CNT_BLK whose byte
// at +1 lies past I/O space.
#ifndef CHIPSET_MODEL_DECISION_RULE_H_
#define CHIPSET_MODEL_DECISION_RULE_H_

#include <cstdint>

#include "chipset_model/chipset_model.h"
#include "chipset_model/hardware.h"

namespace s3wake {

constexpr bool IsS3Resume(std::uint8_t sleep_type_byte) { return sleep_type_byte == hw::kS3ResumeSleepTypeByte; }
constexpr bool BoardAllowsReSuspend(std::uint8_t board_read) { return (board_read & hw::kBoardHoldsAwake) == 0; }
constexpr bool ShouldReSuspend(std::uint8_t sleep_type_byte, std::uint8_t board_read) {
  return IsS3Resume(sleep_type_byte) && BoardAllowsReSuspend(board_read);
}

// Whether PM1_CNT bits 15:8, at the block base + 1, lie past I/O space.
constexpr bool SleepTypeByteFloats(const MachineConfig &m) { return std::uint64_t{m.Pm1CntBase} + 1 > hw::kIoSpaceLast; }

// What the module reads on `m`: the bus as it answers.
constexpr std::uint8_t SleepTypeByteRead(const MachineConfig &m) {
  return SleepTypeByteFloats(m) ? hw::kFloatingBus : m.SleepTypeByte;
}
constexpr std::uint8_t BoardRead(const MachineConfig &m) { return m.BoardStatus.value_or(hw::kFloatingBus); }

constexpr bool ShouldReSuspend(const MachineConfig &m) { return ShouldReSuspend(SleepTypeByteRead(m), BoardRead(m)); }

}  // namespace s3wake

#endif  // CHIPSET_MODEL_DECISION_RULE_H_
