/*
 * Answers questions about the image's instructions from an eip or a block. The constructor builds
 * its tables from InstructionRvas, indexed by byte offset from MapFirst, while image_.Memory and
 * the rvas count from LoadAddress, so the methods convert between the two. Block fills its own
 * cache as blocks are asked for. The object keeps references to the image and the layout, and both
 * must outlive it.
 */
#include "emulator/fault_site.h"

#include <algorithm>

#include <fmt/format.h>

#include "emulator/ia32_disassembler.h"

namespace s3wake {
namespace {

constexpr std::uint8_t kInt3 = 0xCC, kIntN = 0xCD, kInto = 0xCE;
constexpr std::uint8_t kOperandSize = 0x66;

bool IsPortInstruction(std::uint8_t opcode) {
  return (opcode >= 0xE4 && opcode <= 0xE7) || (opcode >= 0xEC && opcode <= 0xEF);  // in/out, imm8 or dx
}

bool PushesAt(const PeImage &image, std::uint32_t rva) {
  if (rva >= image.Memory.size()) return false;
  const Ia32Disassembler &d = Ia32Disassembler::Get();
  llvm::MCInst inst;
  const llvm::ArrayRef<std::uint8_t> bytes(image.Memory.data() + rva, image.Memory.size() - rva);
  return d.Decode(bytes, rva, &inst) != 0 && d.Pushes(inst);
}

}  // namespace

CodeMap::CodeMap(const PeImage &image, const GuestLayout &layout) : image_(image), layout_(layout) {
  const std::uint32_t lead = layout.LoadAddress - layout.MapFirst;
  // One entry more than the mapped bytes, so that a block ending on the last mapped byte still has
  // an end index.
  const std::size_t span = std::size_t{layout.MapLast} - layout.MapFirst + 2;
  index_.resize(span);
  std::size_t next = 0;
  // A single forward walk, which needs InstructionRvas in ascending order. With lead 0 and rvas 0,
  // 1 and 3, entries 0 to 4 are 0, 1, 2, 2, 3, so a block at offset 1 of size 3 covers indexes [1,
  // 3).
  for (std::size_t offset = 0; offset < span; ++offset) {
    while (next < image.InstructionRvas.size() && std::size_t{lead} + image.InstructionRvas[next] < offset) ++next;
    index_[offset] = static_cast<std::uint32_t>(next);
  }
  decoded_.assign(span, 0);
  stores_.assign(span, true);
  pushes_.reserve(image.InstructionRvas.size());
  for (const std::uint32_t rva : image.InstructionRvas) pushes_.push_back(PushesAt(image, rva));
}

CodeMap::BlockFacts CodeMap::Block(std::uint64_t address, std::uint32_t size) {
  const std::uint64_t offset = address - layout_.MapFirst;
  if (address < layout_.MapFirst || offset >= decoded_.size()) return {};
  // A shorter block at the same start is covered by a longer decode. Its store flag may then be
  // true on account of later instructions, which costs only an extra check; it is never wrongly
  // false.
  if (decoded_[offset] >= size) return {std::nullopt, stores_[offset]};
  const Ia32Disassembler &d = Ia32Disassembler::Get();
  BlockFacts facts{std::nullopt, false};
  for (std::uint64_t at = address; at < address + size;) {
    // Outside the image's bytes the fetch itself is the breach.
    if (!layout_.InImage(at) || at - layout_.LoadAddress >= image_.Memory.size()) return {};
    const std::size_t rva = static_cast<std::size_t>(at - layout_.LoadAddress);
    llvm::MCInst inst;
    const std::uint64_t n =
        d.Decode(llvm::ArrayRef<std::uint8_t>(image_.Memory.data() + rva, image_.Memory.size() - rva), at, &inst);
    // Returned before the cache is written, so these bytes are reported again each time the block
    // is asked about.
    if (n == 0) return {static_cast<std::uint32_t>(at), true};
    if (d.Stores(inst) && !d.Pushes(inst)) facts.StoresBesidesPushes = true;
    at += n;
  }
  decoded_[offset] = size;
  stores_[offset] = facts.StoresBesidesPushes;
  return facts;
}

bool CodeMap::Pushes(std::uint32_t eip) const {
  if (!layout_.InImage(eip)) return false;
  const std::uint32_t rva = eip - layout_.LoadAddress;
  // The first listed instruction at or after eip; only an exact match of its rva lets pushes_
  // answer.
  const std::size_t k = index_[eip - layout_.MapFirst];
  if (k < image_.InstructionRvas.size() && image_.InstructionRvas[k] == rva) return pushes_[k];
  return PushesAt(image_, rva);
}

std::optional<std::uint8_t> CodeMap::ByteAt(std::uint32_t eip) const {
  if (!layout_.InImage(eip) || eip - layout_.LoadAddress >= image_.Memory.size()) return std::nullopt;
  return image_.Memory[eip - layout_.LoadAddress];
}

// Takes the nearest listed start below eip: with starts 0x100 and 0x105, eip at rva 0x105 gives
// 0x100. An eip below LoadAddress wraps rva, so the range test must pass before the result is
// used; otherwise eip comes back unchanged.
std::uint32_t CodeMap::InstructionBefore(std::uint32_t eip) const {
  const std::uint32_t rva = eip - layout_.LoadAddress;
  const auto &rvas = image_.InstructionRvas;
  const auto after = std::lower_bound(rvas.begin(), rvas.end(), rva);
  if (eip < layout_.LoadAddress || rva > layout_.SizeOfImage || after == rvas.begin()) return eip;
  return layout_.LoadAddress + *(after - 1);
}

std::uint32_t CodeMap::TrapSite(std::uint32_t eip_after) const {
  // By the bytes before eip, not the sweep: the sweep skips int3 as padding,
  // and a trap is exactly where padding was run.
  if (ByteAt(eip_after - 1) == kInt3 || ByteAt(eip_after - 1) == kInto) return eip_after - 1;
  if (ByteAt(eip_after - 2) == kIntN) return eip_after - 2;
  return eip_after;
}

std::optional<std::uint32_t> CodeMap::PortInstruction(std::size_t first, std::size_t last) const {
  for (std::size_t i = first; i < last && i < image_.InstructionRvas.size(); ++i) {
    const std::uint32_t eip = layout_.LoadAddress + image_.InstructionRvas[i];
    std::optional<std::uint8_t> opcode = ByteAt(eip);
    // A 16-bit port access carries this prefix, as in 66 ED, so the opcode is the byte after it.
    if (opcode == kOperandSize) opcode = ByteAt(eip + 1);
    if (opcode && IsPortInstruction(*opcode)) return eip;
  }
  return std::nullopt;
}

FaultSite CodeMap::Site(std::uint32_t eip) const {
  std::string instruction;
  if (!layout_.InImage(eip)) {
    instruction = fmt::format("(outside the image: {})", DescribeAddress(layout_, eip));
  } else {
    instruction = DisassembleAt(image_, eip - layout_.LoadAddress, eip);
  }
  return FaultSite{eip, std::move(instruction)};
}

}  // namespace s3wake
