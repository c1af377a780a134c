// LLVM's MC layer for IA-32, set up once per process: the one decoder of
// the image's instructions, for the emulator's instruction map, the
// reports' disassembly and the prover's semantics.
#ifndef EMULATOR_IA32_DISASSEMBLER_H_
#define EMULATOR_IA32_DISASSEMBLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/MC/MCInst.h>

namespace llvm {
class MCAsmInfo;
class MCContext;
class MCDisassembler;
class MCInstPrinter;
class MCInstrInfo;
class MCRegisterInfo;
class MCSubtargetInfo;
}  // namespace llvm

namespace s3wake {

class Ia32Disassembler {
 public:
  static const Ia32Disassembler &Get();

  // Length of the instruction at `bytes`, 0 when it does not decode.
  std::uint64_t Decode(llvm::ArrayRef<std::uint8_t> bytes, std::uint64_t address, llvm::MCInst *inst) const;
  // AT&T syntax, one line, tabs as spaces; immediates in hex with upper-case
  // digits, as every report writes hex, and a branch's target as the
  // absolute address it goes to (jae 0xFFFC024A), as a listing shows it.
  // `size` is the instruction's length: IA-32 branches are relative to the
  // next instruction.
  std::string Print(const llvm::MCInst &inst, std::uint64_t address, std::uint64_t size) const;
  // LLVM's names: the opcode's ("ADD32ri8") and a register's ("EAX", "AL").
  llvm::StringRef OpcodeName(unsigned opcode) const;
  llvm::StringRef RegisterName(unsigned reg) const;
  // Whether the instruction moves esp down and stores into the bytes it
  // moved over: a push of any kind, a call, enter. Each store such an
  // instruction makes is at or above the esp it leaves.
  bool Pushes(const llvm::MCInst &inst) const;
  // Whether the instruction may store to memory.
  bool Stores(const llvm::MCInst &inst) const;

  ~Ia32Disassembler();

 private:
  Ia32Disassembler();

  std::unique_ptr<llvm::MCRegisterInfo> registers_;
  std::unique_ptr<llvm::MCAsmInfo> asm_info_;
  std::unique_ptr<llvm::MCSubtargetInfo> subtarget_;
  std::unique_ptr<llvm::MCInstrInfo> instructions_;
  std::unique_ptr<llvm::MCContext> context_;
  std::unique_ptr<llvm::MCDisassembler> disassembler_;
  std::unique_ptr<llvm::MCInstPrinter> printer_;
};

}  // namespace s3wake

#endif  // EMULATOR_IA32_DISASSEMBLER_H_
