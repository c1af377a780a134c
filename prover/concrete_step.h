// One modelled instruction run on a concrete state, the way the processor
// would run it: for holding the model to Unicorn. Calls push their return
// address and jump, as the processor does; the prover itself treats calls
// of the CPU I/O members otherwise.
#ifndef PROVER_CONCRETE_STEP_H_
#define PROVER_CONCRETE_STEP_H_

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <llvm/Support/Error.h>

namespace s3wake::prover {

// EFLAGS bits the model keeps.
constexpr std::uint32_t kEflagsCf = 1u << 0, kEflagsPf = 1u << 2, kEflagsAf = 1u << 4, kEflagsZf = 1u << 6,
                        kEflagsSf = 1u << 7, kEflagsDf = 1u << 10, kEflagsOf = 1u << 11;
constexpr std::uint32_t kEflagsModelled = kEflagsCf | kEflagsPf | kEflagsAf | kEflagsZf | kEflagsSf | kEflagsDf | kEflagsOf;

struct ConcreteState {
  std::array<std::uint32_t, 8> Regs{};  // eax ecx edx ebx esp ebp esi edi
  std::uint32_t Eflags = 0;             // only kEflagsModelled bits are read
  std::uint32_t Eip = 0;
  std::map<std::uint32_t, std::uint8_t> Memory;  // bytes the instruction may touch; others read as 0
};

struct ConcreteResult {
  ConcreteState After;
  std::uint32_t UndefinedFlags = 0;  // kEflags* bits the architecture leaves undefined here
  std::vector<std::uint32_t> Written;  // addresses of the bytes written
};

// The model's run of the instruction at `bytes` (at before.Eip). An error
// when it does not decode or is not in kForms, or when the model refuses
// the operands (a segment override, a shift past the width).
llvm::Expected<ConcreteResult> RunConcrete(const std::vector<std::uint8_t> &bytes, const ConcreteState &before);

}  // namespace s3wake::prover

#endif  // PROVER_CONCRETE_STEP_H_
