/*
 * Builds lists of machines by copying the caller's configuration and overwriting only the fields
 * being varied. The loop nesting fixes the order, with the board status changing fastest.
 */
#include "chipset_model/sweep_machines.h"

#include <cstdint>

namespace s3wake {

std::vector<MachineConfig> DecisionMachines(const MachineConfig &bases) {
  std::vector<MachineConfig> machines;
  machines.reserve(256 * 256);
  // The counters are wider than a byte because a uint8_t would wrap from 255 to 0 and never end
  // the loop. Sleep s with board b lands at index s * 256 + b.
  for (unsigned sleep = 0; sleep < 256; ++sleep) {
    for (unsigned board = 0; board < 256; ++board) {
      MachineConfig m = bases;
      m.SleepTypeByte = static_cast<std::uint8_t>(sleep);
      m.BoardStatus = static_cast<std::uint8_t>(board);
      machines.push_back(m);
    }
  }
  return machines;
}

std::vector<MachineConfig> CornerBaseMachines(const MachineConfig &bases) {
  std::vector<MachineConfig> machines;
  const std::uint16_t corners[] = {0x0000, 0x00FF, 0xFF00, 0xFFFB, 0xFFFC, 0xFFFF};
  for (std::uint16_t MachineConfig::*block :
       {&MachineConfig::Pm1EvtBase, &MachineConfig::Pm1CntBase, &MachineConfig::Gpe0Base}) {
    for (const std::uint16_t corner : corners) {
      for (const std::uint8_t sleep : {0x00, 0x0C, 0x2C}) {
        for (const std::uint8_t board : {0x00, 0xEF, 0x10, 0xFF}) {
          // A fresh copy each time keeps an earlier block's corner from leaking into the next
          // one's machines.
          MachineConfig m = bases;
          m.*block = corner;
          m.SleepTypeByte = sleep;
          m.BoardStatus = board;
          machines.push_back(m);
        }
      }
    }
  }
  return machines;
}

}  // namespace s3wake
