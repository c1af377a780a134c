// The machines every comparison dispatches on, defined once: the decisive
// sleep-type bytes and board answers, the corners of I/O space a block base
// can sit at, and the two sets built from them. Each machine carries the
// group it counts in, so that a report can say which inputs differ.
#ifndef SWEEP_MACHINE_SETS_H_
#define SWEEP_MACHINE_SETS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include <llvm/ADT/ArrayRef.h>

#include "chipset_model/chipset_model.h"
#include "chipset_model/hardware.h"

namespace s3wake::sweep {

// The sleep-type bytes the rule must tell apart: a cold boot, the S3
// resume, SLP_EN still set, one bit either side of SLP_TYP, and the other
// sleep types.
inline constexpr std::uint8_t kDecisiveSleepTypeBytes[] = {0x00, 0x0C, 0x2C, 0x0D, 0x8C, 0x04, 0x10, 0x14};
// Bit 4 clear alone, every bit but bit 4 (a whole-byte test fails), bit 4
// alone, all set, and no device at all.
inline constexpr std::optional<std::uint8_t> kDecisiveBoards[] = {0x00, 0xEF, 0x10, 0xFF, std::nullopt};
// Where a block base can sit at the edges of I/O space: the bottom, a
// carry out of the low byte, the top page, and the last bases from which
// a register still fits, or no longer does.
inline constexpr std::uint16_t kCornerBases[] = {0x0000, 0x00FF, 0xFF00, 0xFFFB, 0xFFFC, 0xFFFF};

// Why a machine is in a set.
struct CaseGroup {
  enum class Sweep : std::uint8_t {
    kDecision,  // the user's bases, a sleep-type byte and a board answer
    kCorner,    // one block moved to a corner of I/O space
    kEntryStack,  // the decisive machines again, the entry called with another esp
  } Kind = Sweep::kDecision;
  bool S3Resume = false;     // kDecision: the byte read is the S3 resume byte
  bool BoardAllows = false;  // kDecision: the board's answer has bit 4 clear
  hw::BlockId Block = hw::BlockId::kPm1Evt;  // kCorner: the block moved
  std::uint16_t Corner = 0;                  // kCorner: where to
  std::uint32_t EntryEsp = 0;                // kEntryStack: the esp

  // The same group, whatever the corner.
  bool SameGroup(const CaseGroup &other) const;
};

struct SweepCase {
  MachineConfig Machine;
  CaseGroup Group;
};

enum class MachineSet : std::uint8_t {
  // Every sleep-type byte x every board status at the bases (65 536), then
  // each block at each corner with the decisive bytes and answers (720).
  kExhaustive,
  // The decisive bytes x the decisive answers at the bases (40), then the
  // corners as above: what a recording pins.
  kDecisive,
};

// The set, from the user's machine: its bases, PM1_EN and GPE0_EN. Then,
// for each of `entry_stacks`, the decisive set (760) with the entry called
// at that esp: an image can lean on the stack it is given as well as on
// the values it reads, and the machines above all run at one esp.
std::vector<SweepCase> Machines(MachineSet set, const MachineConfig &bases,
                                llvm::ArrayRef<std::uint32_t> entry_stacks = {});

}  // namespace s3wake::sweep

#endif  // SWEEP_MACHINE_SETS_H_
