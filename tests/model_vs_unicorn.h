// One instruction on one concrete state, run by the prover's model (its z3
// terms evaluated on the state, prover/concrete_step.h) and by Unicorn, an
// independent model of the processor; what they leave must agree: the eight
// registers, eip, the flags the architecture defines there, and every byte
// either of them wrote. A proof is only as good as its model of the
// machine: the soundness table (model_soundness_test.cpp) and the fuzzer
// (fuzz/model_vs_unicorn_fuzzer.cpp) hold the model to Unicorn with this.
#ifndef TESTS_MODEL_VS_UNICORN_H_
#define TESTS_MODEL_VS_UNICORN_H_

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "prover/concrete_step.h"

struct uc_struct;

namespace s3wake::testing {

// Where the instruction sits: a page of its own, nothing else mapped there.
constexpr std::uint32_t kInstructionAddress = 0x7E5A0000;

// A Unicorn engine kept across runs: opening one costs more than a run.
class UnicornCpu {
 public:
  UnicornCpu();
  ~UnicornCpu();
  UnicornCpu(const UnicornCpu &) = delete;
  UnicornCpu &operator=(const UnicornCpu &) = delete;

  // The instruction at before.Eip on a fresh memory that holds `before`'s
  // bytes (and zeros everywhere else, mapped as it is touched). An error
  // when Unicorn stops on it (a fault, an exception).
  llvm::Expected<prover::ConcreteState> Run(const std::vector<std::uint8_t> &bytes,
                                            const prover::ConcreteState &before,
                                            std::vector<std::uint32_t> *written);
  // The last run stopped on an access that runs past 4 GiB (in flat 32-bit
  // mode the processor faults there: #GP, #SS for the stack), or that
  // reaches the top page, where Unicorn cannot run.
  bool CrossedTheTop() const { return stop_.PastTheTop; }

  struct Stop {
    bool PastTheTop = false;
    std::optional<std::uint64_t> Fetched;  // an unmapped fetch: the next instruction's address
    bool Began = false;                    // the instruction under test started
    std::optional<std::uint64_t> Next;     // where the next one would have started
  };

 private:
  uc_struct *uc_ = nullptr;
  Stop stop_;
};

struct Comparison {
  std::vector<std::string> Differences;  // one line each; empty when they agree
  // The processor faults on an access that runs past 4 GiB, where the model
  // wraps it round to 0, or the access reaches the top page: nothing to
  // compare. No proof leans on it: such an access lies outside the stack
  // frame and every table slot the proof permits (the image ends below the
  // top page), so the memory obligation already refuses it.
  bool PastTheTop = false;
  // Unicorn 2.0.1 (QEMU's translator) reads the count of `ret imm16` as a
  // signed word; the processor releases imm16 bytes, zero-extended, as the
  // model does. Such a `ret` compares nothing.
  bool UnicornSignExtendsRetCount = false;
  // The model writes into the instruction's own page: Unicorn throws the
  // instruction's translation away there and runs nothing. No proof leans on
  // it: the image is never writable, so such a store breaks the memory
  // obligation.
  bool WritesItsOwnPage = false;
};

// The differences between the model's run and Unicorn's ("ecx: model
// 0x00000001, Unicorn 0x00000002"). An error when the model does not take
// the instruction (not one of its forms, or operands it refuses): the
// caller says whether that is expected.
llvm::Expected<Comparison> CompareWithUnicorn(UnicornCpu &cpu, const std::vector<std::uint8_t> &bytes,
                                              const prover::ConcreteState &before);

// A state to run an instruction on: each register random or a value at an
// edge of signed and unsigned arithmetic (0, 0x7F, 0x80, 0xFFFF, 0x7FFFFFFF,
// ...), the modelled flags random, and random bytes around every register's
// value (16 below to 32 above), so that a memory operand, the stack and a
// return address read something other than zeros. Eip is
// kInstructionAddress.
prover::ConcreteState RandomState(std::mt19937 &rng);
// Random bytes around every register's value, as RandomState puts them.
void FillAroundRegisters(std::mt19937 &rng, prover::ConcreteState *state);

// The state in a line, to reproduce a mismatch from a report.
std::string StateText(const prover::ConcreteState &state);

}  // namespace s3wake::testing

#endif  // TESTS_MODEL_VS_UNICORN_H_
