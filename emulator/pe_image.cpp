#include "emulator/pe_image.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstPrinter.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>

#include "pe/pe_edits.h"
#include "support/error.h"

namespace s3wake {
namespace {

constexpr const char *kTriple = "i686-pc-windows-msvc";

// LLVM's MC layer for IA-32, set up once per process.
class Ia32Disassembler {
 public:
  static Ia32Disassembler &Get() {
    static Ia32Disassembler instance;
    return instance;
  }

  // Length of the instruction at `bytes`, 0 when it does not decode.
  std::uint64_t Decode(llvm::ArrayRef<std::uint8_t> bytes, std::uint64_t address,
                       llvm::MCInst *inst) const {
    std::uint64_t size = 0;
    if (disassembler_->getInstruction(*inst, size, bytes, address, llvm::nulls()) !=
        llvm::MCDisassembler::Success) {
      return 0;
    }
    return size;
  }

  std::string Print(const llvm::MCInst &inst, std::uint64_t address) const {
    std::string text;
    llvm::raw_string_ostream os(text);
    printer_->printInst(&inst, address, "", *subtarget_, os);
    os.flush();
    text.erase(0, text.find_first_not_of(" \t"));
    std::replace(text.begin(), text.end(), '\t', ' ');
    return text;
  }

 private:
  Ia32Disassembler() {
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
    std::string error;
    const llvm::Target *target = llvm::TargetRegistry::lookupTarget(kTriple, error);
    registers_.reset(target->createMCRegInfo(kTriple));
    asm_info_.reset(target->createMCAsmInfo(*registers_, kTriple, options_));
    subtarget_.reset(target->createMCSubtargetInfo(kTriple, "i686", ""));
    instructions_.reset(target->createMCInstrInfo());
    context_ = std::make_unique<llvm::MCContext>(llvm::Triple(kTriple), asm_info_.get(),
                                                 registers_.get(), subtarget_.get());
    disassembler_.reset(target->createMCDisassembler(*subtarget_, *context_));
    printer_.reset(target->createMCInstPrinter(llvm::Triple(kTriple), 0, *asm_info_,
                                               *instructions_, *registers_));
  }

  llvm::MCTargetOptions options_;
  std::unique_ptr<llvm::MCRegisterInfo> registers_;
  std::unique_ptr<llvm::MCAsmInfo> asm_info_;
  std::unique_ptr<llvm::MCSubtargetInfo> subtarget_;
  std::unique_ptr<llvm::MCInstrInfo> instructions_;
  std::unique_ptr<llvm::MCContext> context_;
  std::unique_ptr<llvm::MCDisassembler> disassembler_;
  std::unique_ptr<llvm::MCInstPrinter> printer_;
};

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
  if (!h.Ia32Pe32()) {
    return BadInput(fmt::format("{}: not an IA-32 PE32 image: {}", file.Name(), pe::MachineWords(h)));
  }
  auto memory = pe::MemoryImage(file, kMaxImageBytes);
  if (!memory) return memory.takeError();
  const pe::Section *code = file.FirstCode();
  if (code == nullptr) {
    return BadInput(fmt::format("{}: no code section (one marked code, read and execute)", file.Name()));
  }

  auto image = std::make_unique<PeImage>();
  image->Memory = std::move(*memory);
  image->CodeRva = code->VirtualAddress;
  image->CodeSize = code->MemorySize();
  // Only bytes the file holds are swept: a section that claims more in
  // memory than in the file is zeros there, not code.
  const std::uint32_t code_in_file = code->FileSize();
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
    if (opcode == 0xCC || (after_jump && opcode == 0x90)) {
      ++rva;
      continue;
    }
    after_jump = opcode == 0xC3 || opcode == 0xC2 || opcode == 0xE9 || opcode == 0xEB;
    llvm::MCInst inst;
    const std::uint64_t size = disassembler.Decode(
        llvm::ArrayRef<std::uint8_t>(image->Memory.data() + rva, end - rva),
        std::uint64_t{image->ImageBase()} + rva, &inst);
    image->InstructionRvas.push_back(rva);
    rva += size == 0 ? 1 : static_cast<std::uint32_t>(size);
  }
  return image;
}

std::string DisassembleAt(const PeImage &image, std::uint32_t rva) {
  return DisassembleAt(image, rva, std::uint64_t{image.ImageBase()} + rva);
}

std::string DisassembleAt(const PeImage &image, std::uint32_t rva, std::uint64_t address) {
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
