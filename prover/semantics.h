// Bit-vector semantics of one IA-32 instruction (a form of forms.h) over
// z3 terms: 32-bit registers, the flags CF PF AF ZF SF OF DF as booleans,
// memory through a port that the caller owns. Control flow is handed back
// to the caller (the prover follows calls, returns and branches; a
// soundness test runs one instruction on a concrete state).
#ifndef PROVER_SEMANTICS_H_
#define PROVER_SEMANTICS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <llvm/MC/MCInst.h>
#include <z3++.h>

#include "prover/forms.h"

namespace s3wake::prover {

enum Reg : std::uint8_t { kEax, kEcx, kEdx, kEbx, kEsp, kEbp, kEsi, kEdi };
constexpr std::size_t kRegs = 8;
const char *RegName(Reg r);  // "eax"

enum Flag : std::uint8_t { kCf, kPf, kAf, kZf, kSf, kOf, kDf };
constexpr std::size_t kFlags = 7;
const char *FlagName(Flag f);  // "CF"

struct CpuState {
  std::vector<z3::expr> Regs;   // kRegs terms of 32 bits
  std::vector<z3::expr> Flags;  // kFlags booleans
  std::uint32_t Eip = 0;
};

// Memory as the caller keeps it. A read or write the port refuses ends the
// step: the port has recorded why.
class MemoryPort {
 public:
  virtual ~MemoryPort() = default;
  virtual std::optional<z3::expr> Read(const z3::expr &address, unsigned bytes) = 0;  // little-endian, 8*bytes bits
  virtual bool Write(const z3::expr &address, const z3::expr &value, unsigned bytes) = 0;
  // A fresh symbol for what the architecture leaves undefined.
  virtual z3::expr Undefined(const char *what, unsigned bits) = 0;  // bits 0: a boolean
};

// One instruction, decoded from the image's bytes.
struct Decoded {
  std::uint32_t Address = 0;
  std::vector<std::uint8_t> Bytes;
  std::string Text;     // AT&T disassembly
  std::string Opcode;   // LLVM's name, "" when the bytes do not decode
  llvm::MCInst Inst;
  const InstructionForm *Form = nullptr;  // null: outside the model (or forbidden)
  bool Forbidden = false;                 // in, out, int, hlt, ud2 ...; or bytes that do not decode
};
Decoded DecodeAt(const std::uint8_t *bytes, std::size_t available, std::uint32_t address);

// What a step leaves for the caller to do.
struct Control {
  enum class Kind : std::uint8_t {
    kNext,      // state.Eip is the next instruction
    kBranch,    // a conditional jump: Condition true goes to Taken, else Fallthrough
    kJump,      // an unconditional jump to Target
    kCall,      // a call of Target, returning to Fallthrough; nothing pushed yet
    kReturn,    // a ret: Target was popped, esp moved past it and the immediate
    kRefused,   // the memory port refused an access
    kNotModelled,  // an operand the model does not take (a segment override, a shift count past the width)
  } What = Kind::kNext;
  std::optional<z3::expr> Condition, Target;
  std::uint32_t Taken = 0, Fallthrough = 0;
};

// Runs `d` (whose Form is set) on `state`. Eip advances on kNext.
Control Execute(z3::context &c, const Decoded &d, CpuState &state, MemoryPort &memory);

// The flag a condition code (LLVM's X86::CondCode numbering, the same as
// the encoding's low nibble) tests, as a boolean term.
z3::expr ConditionOf(unsigned code, const CpuState &state);

}  // namespace s3wake::prover

#endif  // PROVER_SEMANTICS_H_
