#include "sweep/machine_sets.h"

#include "chipset_model/decision_rule.h"

namespace s3wake::sweep {
namespace {

SweepCase Decision(const MachineConfig &bases, std::uint8_t sleep_type_byte, std::optional<std::uint8_t> board) {
  SweepCase c;
  c.Machine = bases;
  c.Machine.SleepTypeByte = sleep_type_byte;
  c.Machine.BoardStatus = board;
  c.Group.Kind = CaseGroup::Sweep::kDecision;
  // Grouped by what is read back from the machine, not by the raw inputs, so a machine without a
  // board gets a group as well.
  c.Group.S3Resume = IsS3Resume(SleepTypeByteRead(c.Machine));
  c.Group.BoardAllows = BoardAllowsReSuspend(BoardRead(c.Machine));
  return c;
}

void AddCorners(const MachineConfig &bases, std::vector<SweepCase> *cases) {
  for (const hw::Block &block : hw::kBlocks) {
    for (const std::uint16_t corner : kCornerBases) {
      for (const std::uint8_t sleep : kDecisiveSleepTypeBytes) {
        for (const std::optional<std::uint8_t> &board : kDecisiveBoards) {
          SweepCase c;
          c.Machine = bases;
          // Only this block moves; the others stay at the user's bases. Each block gives 6 corners
          // x 8 bytes x 5 answers = 240 cases.
          c.Machine.Base(block.Id) = corner;
          c.Machine.SleepTypeByte = sleep;
          c.Machine.BoardStatus = board;
          c.Group.Kind = CaseGroup::Sweep::kCorner;
          c.Group.Block = block.Id;
          c.Group.Corner = corner;
          cases->push_back(c);
        }
      }
    }
  }
}

}  // namespace

bool CaseGroup::SameGroup(const CaseGroup &other) const {
  if (Kind != other.Kind) return false;
  if (Kind == Sweep::kCorner) return Block == other.Block;
  if (Kind == Sweep::kEntryStack) return EntryEsp == other.EntryEsp;
  return S3Resume == other.S3Resume && BoardAllows == other.BoardAllows;
}

std::vector<SweepCase> Machines(MachineSet set, const MachineConfig &bases,
                                llvm::ArrayRef<std::uint32_t> entry_stacks) {
  std::vector<SweepCase> cases;
  if (set == MachineSet::kExhaustive) {
    cases.reserve(256 * 256 + 720);
    for (unsigned sleep = 0; sleep < 256; ++sleep) {
      for (unsigned board = 0; board < 256; ++board) {
        cases.push_back(Decision(bases, static_cast<std::uint8_t>(sleep), static_cast<std::uint8_t>(board)));
      }
    }
  } else {
    for (const std::uint8_t sleep : kDecisiveSleepTypeBytes) {
      for (const std::optional<std::uint8_t> &board : kDecisiveBoards) cases.push_back(Decision(bases, sleep, board));
    }
  }
  AddCorners(bases, &cases);
  if (entry_stacks.empty()) return cases;
  const std::vector<SweepCase> decisive = Machines(MachineSet::kDecisive, bases);
  for (const std::uint32_t esp : entry_stacks) {
    for (SweepCase c : decisive) {
      c.Machine.EntryEsp = esp;
      c.Group = CaseGroup{};
      c.Group.Kind = CaseGroup::Sweep::kEntryStack;
      c.Group.EntryEsp = esp;
      cases.push_back(c);
    }
  }
  return cases;
}

}  // namespace s3wake::sweep
