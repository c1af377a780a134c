#include "emulator/pe_image.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "emulator/ia32_disassembler.h"
#include "pe/pe_edits.h"
#include "support/error.h"

namespace s3wake {
namespace {

// The emulator maps the image in one piece; a PEIM is far smaller.
constexpr std::uint64_t kMaxImageBytes = 16u << 20;

}  // namespace

llvm::Expected<std::unique_ptr<PeImage>> LoadPeImage(const std::string &path) {
  auto file = pe::LoadPeFile(path);
  if (!file) return file.takeError();
  return MakePeImage(std::move(*file));
}

llvm::Expected<std::unique_ptr<PeImage>> MakePeImage(pe::PeFile file) {
  const pe::Headers &h = file.Header();
  // Both tests count: the rest of the code narrows ImageBase to 32 bits, which a PE32+ header
  // would not guarantee.
  if (h.Machine != llvm::COFF::IMAGE_FILE_MACHINE_I386 || h.Pe32Plus()) {
    return BadInput(fmt::format("{}: not an IA-32 PE32 image (machine {:#06x}{})", file.Name(), h.Machine,
                            h.Pe32Plus() ? ", PE32+" : ""));
  }
  auto memory = pe::MemoryImage(file, kMaxImageBytes);
  if (!memory) return memory.takeError();
  // The first section flagged as code, in section table order, is the one swept. Instructions in a
  // later code section get no entry in InstructionRvas.
  const auto code = std::find_if(file.Sections().begin(), file.Sections().end(), [](const pe::Section &s) {
    return s.Has(llvm::COFF::IMAGE_SCN_CNT_CODE);
  });
  if (code == file.Sections().end()) return BadInput(fmt::format("{}: no code section", file.Name()));

  auto image = std::make_unique<PeImage>();
  image->Memory = std::move(*memory);
  image->CodeRva = code->VirtualAddress;
  image->CodeSize = code->MemorySize();
  // Only bytes the file holds are swept: a section that claims more in
  // memory than in the file is zeros there, not code.
  const std::uint32_t code_in_file = code->FileSize();
  // `h` and `code` refer into `file`, so what is needed from them is taken before this move.
  image->File = std::move(file);

  // Linear sweep: compiled code has no data in its code section here.
  // Linkers pad after a function's last ret or jmp with int3 (lld) or nop
  // (GNU ld); no path executes that padding, so it is not counted.
  const Ia32Disassembler &disassembler = Ia32Disassembler::Get();
  std::uint32_t rva = image->CodeRva;
  const std::uint32_t end = image->CodeRva + code_in_file;
  bool after_jump = false;
  while (rva < end) {
    const std::uint8_t opcode = image->Memory[rva];
    // An int3 is skipped wherever an instruction could start, a nop only after a ret or jmp, since
    // elsewhere it may be code that runs. Skipping leaves after_jump set, so a whole run of nops
    // goes: C3 90 90 55 yields entries for C3 and 55 only.
    if (opcode == 0xCC || (after_jump && opcode == 0x90)) {
      ++rva;
      continue;
    }
    after_jump = opcode == 0xC3 || opcode == 0xC2 || opcode == 0xE9 || opcode == 0xEB;
    llvm::MCInst inst;
    // The slice stops at `end`, so an instruction cut off there fails to decode instead of
    // borrowing the bytes that follow.
    const std::uint64_t size = disassembler.Decode(
        llvm::ArrayRef<std::uint8_t>(image->Memory.data() + rva, end - rva),
        std::uint64_t{image->ImageBase()} + rva, &inst);
    // Entries are added in ascending order, and the runner keeps one coverage flag per entry by
    // index. A byte that does not decode gets an entry as well, and the sweep moves on by one so
    // that it always ends.
    image->InstructionRvas.push_back(rva);
    rva += size == 0 ? 1 : static_cast<std::uint32_t>(size);
  }
  return image;
}

std::string DisassembleAt(const PeImage &image, std::uint32_t rva) {
  return DisassembleAt(image, rva, std::uint64_t{image.ImageBase()} + rva);
}

std::string DisassembleAt(const PeImage &image, std::uint32_t rva, std::uint64_t address) {
  // This check also keeps the subtraction below from wrapping. The decoder may read up to the end
  // of the image here, not just of the code section.
  if (rva >= image.Memory.size()) return "(outside the image)";
  const Ia32Disassembler &disassembler = Ia32Disassembler::Get();
  llvm::MCInst inst;
  if (disassembler.Decode(llvm::ArrayRef<std::uint8_t>(image.Memory.data() + rva,
                                                       image.Memory.size() - rva),
                          address, &inst) == 0) {
    return "(bad)";
  }
  return disassembler.Print(inst, address);
}

}  // namespace s3wake
