/*
 * Turns raw IA-32 bytes into LLVM instruction objects, then answers questions about them: their
 * text, their names and how they touch memory. Callers go through the shared instance, decode
 * first, and pass on the filled instruction only if the length came back nonzero. The queries read
 * LLVM tables built in the constructor and change none of them.
 */
#include "emulator/ia32_disassembler.h"

#include <algorithm>
#include <cctype>

#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInstPrinter.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>

namespace s3wake {
namespace {
constexpr const char *kTriple = "i686-pc-windows-msvc";
}  // namespace

const Ia32Disassembler &Ia32Disassembler::Get() {
  // C++ runs this initializer once, even if several threads arrive together; the later ones wait
  // for it.
  static const Ia32Disassembler instance;
  return instance;
}

Ia32Disassembler::Ia32Disassembler() {
  // Registration comes first because the lookup below finds only registered targets. After that,
  // each object is built from the ones before it.
  LLVMInitializeX86TargetInfo();
  LLVMInitializeX86TargetMC();
  LLVMInitializeX86Disassembler();
  std::string error;
  const llvm::Target *target = llvm::TargetRegistry::lookupTarget(kTriple, error);
  llvm::MCTargetOptions options;
  registers_.reset(target->createMCRegInfo(kTriple));
  asm_info_.reset(target->createMCAsmInfo(*registers_, kTriple, options));
  subtarget_.reset(target->createMCSubtargetInfo(kTriple, "i686", ""));
  instructions_.reset(target->createMCInstrInfo());
  context_ = std::make_unique<llvm::MCContext>(llvm::Triple(kTriple), asm_info_.get(), registers_.get(),
                                               subtarget_.get());
  disassembler_.reset(target->createMCDisassembler(*subtarget_, *context_));
  printer_.reset(target->createMCInstPrinter(llvm::Triple(kTriple), 0, *asm_info_, *instructions_, *registers_));
  printer_->setPrintImmHex(true);
  // C style gives the 0x prefix that Print searches for to upper-case digits.
  printer_->setPrintHexStyle(llvm::HexStyle::C);
  printer_->setPrintBranchImmAsAddress(true);
}

// Defined here, where the LLVM types are complete; the header only forward-declares them.
Ia32Disassembler::~Ia32Disassembler() = default;

std::uint64_t Ia32Disassembler::Decode(llvm::ArrayRef<std::uint8_t> bytes, std::uint64_t address,
                                       llvm::MCInst *inst) const {
  std::uint64_t size = 0;
  // A soft failure, an encoding LLVM can read but deems invalid, also counts as undecodable.
  if (disassembler_->getInstruction(*inst, size, bytes, address, llvm::nulls()) != llvm::MCDisassembler::Success) {
    return 0;
  }
  return size;
}

// A two-byte jump at 0xFFFC0240 with offset 8 prints 0xFFFC024A: 0xFFFC0240 + 2 + 8.
std::string Ia32Disassembler::Print(const llvm::MCInst &inst, std::uint64_t address, std::uint64_t size) const {
  std::string text;
  llvm::raw_string_ostream os(text);
  // The printer adds a branch's offset to the address it is given.
  printer_->printInst(&inst, address + size, "", *subtarget_, os);
  os.flush();
  text.erase(0, text.find_first_not_of(" \t"));
  std::replace(text.begin(), text.end(), '\t', ' ');
  // Starting past the prefix keeps its x lower-case, and resuming at at + 2 moves the search
  // forward.
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    for (std::size_t i = at + 2; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
      text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
  }
  return text;
}

llvm::StringRef Ia32Disassembler::OpcodeName(unsigned opcode) const { return instructions_->getName(opcode); }

llvm::StringRef Ia32Disassembler::RegisterName(unsigned reg) const { return registers_->getName(reg); }

bool Ia32Disassembler::Stores(const llvm::MCInst &inst) const {
  // The flag belongs to the opcode, so operands and addresses play no part.
  return instructions_->get(inst.getOpcode()).mayStore();
}

bool Ia32Disassembler::Pushes(const llvm::MCInst &inst) const {
  const llvm::StringRef name = OpcodeName(inst.getOpcode());
  // Prefixes cover every operand form, such as PUSH32r; FARCALL needs its own, as it does not
  // begin with CALL.
  return name.startswith("PUSH") || name.startswith("CALL") || name.startswith("FARCALL") || name.startswith("ENTER");
}

}  // namespace s3wake
