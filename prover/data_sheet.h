// The data sheet's side of the proof, over symbols: the access sequence a
// dispatch must make and the rule that picks its length, for the machine
// whose eight input bytes (six base bytes, the sleep-type byte, the board
// status) are bit-vector terms. Nothing here restates a number: the
// sequence is read off chipset_model/access_sequences.h by probing its
// literal data on a few machines, and the rule is decision_rule.h's
// constants; a test holds both to those headers on concrete machines.
#ifndef PROVER_DATA_SHEET_H_
#define PROVER_DATA_SHEET_H_

#include <array>
#include <cstdint>
#include <vector>

#include <z3++.h>

#include "chipset_model/chipset_model.h"
#include "chipset_model/io_access.h"

namespace s3wake::prover {

// The eight bytes a dispatch reads, in the order the data sheet reads them.
enum class Input : std::uint8_t {
  kPm1EvtLo, kPm1EvtHi, kPm1CntLo, kPm1CntHi, kGpe0Lo, kGpe0Hi, kSleepTypeByte, kBoardStatus,
};
constexpr std::size_t kInputs = 8;

// One expected access: the port is a 64-bit term; a write's value is a
// constant of the access width; a read's value is the input it carries.
struct ExpectedAccess {
  IoOp Op;
  z3::expr Port;
  z3::expr Value;  // width bits
  bool IsRead = false;
  Input Carries = Input::kPm1EvtLo;  // reads only
};

struct SymbolicDataSheet {
  // The data sheet's reads in order: Reads[k] carries input ReadCarries[k].
  std::vector<Input> ReadCarries;
  std::vector<ExpectedAccess> Normal;     // no re-suspend
  std::vector<ExpectedAccess> ReSuspend;  // the longer sequence
  z3::expr ShouldReSuspend;               // the decision, over the inputs
};

// `inputs` are 8-bit terms, indexed by Input.
SymbolicDataSheet MakeDataSheet(z3::context &c, const std::array<z3::expr, kInputs> &inputs);

// The machine whose PM I/O registers, sleep-type byte and board answer with
// these eight bytes (the board always fitted: no device reads as 0xFF).
MachineConfig MachineOf(const std::array<std::uint8_t, kInputs> &inputs);

}  // namespace s3wake::prover

#endif  // PROVER_DATA_SHEET_H_
