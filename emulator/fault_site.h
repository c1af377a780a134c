// Where a dispatch stopped, told from the image's code: the instruction at
// an eip, the instruction a trap or call came from, and the instructions a
// translated block covers. Unicorn reports some events with eip past the
// instruction (an interrupt) or at the start of the block (in, out); the
// site is found from the code instead, so that a report names the faulting
// instruction itself.
#ifndef EMULATOR_FAULT_SITE_H_
#define EMULATOR_FAULT_SITE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chipset_model/module_backend.h"
#include "emulator/guest_layout.h"
#include "emulator/pe_image.h"

namespace s3wake {

class CodeMap {
 public:
  CodeMap(const PeImage &image, const GuestLayout &layout);

  // The instructions of the image's code that start in [address, address +
  // size), as indexes into the image's InstructionRvas: a table lookup, as
  // this runs for every translated block.
  std::pair<std::size_t, std::size_t> InstructionsIn(std::uint64_t address, std::uint32_t size) const {
    const std::size_t offset = static_cast<std::size_t>(address - layout_.MapFirst);
    const std::size_t last = index_.size() - 1;
    return {index_[std::min(offset, last)], index_[std::min(offset + size, last)]};
  }

  // The instruction that ends where `eip` starts, by the code's sweep.
  std::uint32_t InstructionBefore(std::uint32_t eip) const;
  // The trap instruction (int3, int n, into) that left eip at `eip_after`.
  std::uint32_t TrapSite(std::uint32_t eip_after) const;
  // The first in or out instruction among the instructions [first, last).
  std::optional<std::uint32_t> PortInstruction(std::size_t first, std::size_t last) const;

  // The site: eip and its instruction disassembled.
  FaultSite Site(std::uint32_t eip) const;

  // Whether the instruction at `eip` pushes (Ia32Disassembler::Pushes): by
  // a table for the code's own instructions, as a stack write asks it of
  // every push and call; decoded afresh where a jump lands inside one.
  bool Pushes(std::uint32_t eip) const;

  // What the block [address, address + size) holds, by the one decoder
  // (Ia32Disassembler), as the prover takes its instructions. Each block is
  // decoded once, when it first runs.
  struct BlockFacts {
    // The first bytes that decode to no instruction: a processor raises #UD
    // there, where Unicorn may run something (it takes 8F with a reg field
    // other than 0 for a pop).
    std::optional<std::uint32_t> Undecodable;
    // Whether an instruction other than a push may store: only such a
    // store can land below esp, so only in such a block does a stack write
    // ask the processor for esp and eip.
    bool StoresBesidesPushes = true;
  };
  BlockFacts Block(std::uint64_t address, std::uint32_t size);

 private:
  // The byte at `eip` in the image, if it is one.
  std::optional<std::uint8_t> ByteAt(std::uint32_t eip) const;

  const PeImage &image_;
  const GuestLayout &layout_;
  // index_[o]: how many instructions start before MapFirst + o, over the
  // mapped pages and one past their end.
  std::vector<std::uint32_t> index_;
  std::vector<bool> pushes_;  // one per entry of the image's InstructionRvas
  // decoded_[o]: how many bytes from MapFirst + o are known to decode.
  std::vector<std::uint32_t> decoded_;
  std::vector<bool> stores_;  // stores_[o]: that block stores besides pushes
};

}  // namespace s3wake

#endif  // EMULATOR_FAULT_SITE_H_
