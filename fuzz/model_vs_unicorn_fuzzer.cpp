// The prover's model of one instruction against Unicorn, on fuzzed
// instruction bytes and a fuzzed state: the table of forms is tested on one
// encoding each (tests/model_soundness_test.cpp); here every encoding the
// model takes is fair game, other registers, SIB bytes, displacements,
// prefixes. Bytes the model refuses (not one of its forms, operands it does
// not take) are no finding: the prover stops UNDECIDED on them. Any
// disagreement the model takes is.
//
// Input: kInstructionBytes bytes of instruction (what follows the
// instruction is never run), then eight registers and eflags (little
// endian, zeros past the end of the input), then a seed for the bytes
// around each register.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "tests/model_vs_unicorn.h"

namespace {

constexpr std::size_t kInstructionBytes = 15;  // the longest IA-32 instruction

std::uint32_t Word(const std::uint8_t *data, std::size_t size, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (at + i < size) v |= std::uint32_t{data[at + i]} << (8 * i);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace s3wake;
  const std::vector<std::uint8_t> bytes(data, data + std::min(size, kInstructionBytes));
  if (bytes.empty()) return 0;
  prover::ConcreteState state;
  std::size_t at = kInstructionBytes;
  for (std::uint32_t &r : state.Regs) {
    r = Word(data, size, at);
    at += 4;
  }
  state.Eflags = Word(data, size, at) & prover::kEflagsModelled;
  std::mt19937 rng(Word(data, size, at + 4));
  state.Eip = testing::kInstructionAddress;
  testing::FillAroundRegisters(rng, &state);

  static testing::UnicornCpu cpu;  // opening one costs more than a run
  auto compared = testing::CompareWithUnicorn(cpu, bytes, state);
  if (!compared) {
    llvm::consumeError(compared.takeError());  // outside the model
    return 0;
  }
  if (compared->Differences.empty()) return 0;
  std::fprintf(stderr, "model_vs_unicorn: the model and Unicorn differ from %s:\n",
               testing::StateText(state).c_str());
  for (const std::string &d : compared->Differences) std::fprintf(stderr, "  %s\n", d.c_str());
  __builtin_trap();
}
