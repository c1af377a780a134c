// `s3wake prove`: a symbolic execution of the image's own code that decides,
// for every machine at once, whether a dispatch makes the data sheet's
// accesses and keeps the PEIM contract, and `diff`'s proof that two images
// behave the same on every machine.
//
// Public API (stable; the check and census code build on it):
//   ProveImage / ProveImageFile   -> ProofReport        one image against the data sheet
//   ProveEquivalence              -> EquivalenceReport  two images against each other
//   ReplayMachine                 the counterexample's machine as `dispatch` runs it
// Each answer is one of three, never a false one: kProved (every obligation
// holds on every feasible path, for every value of the symbols below),
// kDisproved (with a concrete counterexample the emulator replays), or
// kUndecided (with what stopped the proof).
//
// What is symbolic: every byte IoRead8 returns (a fresh 8-bit symbol per
// read); the junk a CPU I/O call may leave (eax above the returned byte, or
// all of it after a write; ecx, edx; CF PF AF ZF SF OF; its argument slots
// and everything below the stack pointer); the entry's eax, ecx, edx, ebx,
// esi, edi, ebp, arithmetic flags and FileHandle; the return address; and
// the entry esp ESP0: any 4-byte-aligned address whose frame
// [ESP0 - FrameBytes, ESP0 + 12) neither wraps nor overlaps the image or
// the PEI Foundation's pages. Concrete: the image's bytes (readable, never
// writable), the services table and the CPU I/O PPI where the emulator lays
// them out (emulator/guest_layout.h), DF clear at entry.
//
// Where: at the image's base, and again at each other load address that
// sweep::OtherLoadAddresses picks, the guest laid out there as the emulator
// lays it out (the image's bytes as they are, no relocation applied), so
// that code which leans on its base (an absolute address of its own) is
// refused at the address where it breaks, on a machine `dispatch
// --load-address` replays.
#ifndef PROVER_PROVER_H_
#define PROVER_PROVER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "chipset_model/chipset_model.h"
#include "chipset_model/io_access.h"
#include "emulator/pe_image.h"
#include "prover/data_sheet.h"
#include "sweep/agreement.h"
#include "sweep/load_address.h"

namespace s3wake::prover {

struct ProveOptions {
  std::uint64_t MaxInstructionsPerPath = 10000;  // the module takes about 110
  std::size_t MaxPaths = 64;                      // the module has three or four
  unsigned SolverTimeoutMs = 10000;               // per query
  std::uint32_t FrameBytes = 4096;                // the stack the proof lets the image use below ESP0
  // Prove again at the other load addresses (a loader may move an image
  // not marked relocation-free, and `place` moves one that is when its code
  // runs the same elsewhere); false: at the base alone, for a caller that
  // holds the image to other load addresses itself.
  bool AtOtherLoadAddresses = true;
  std::array<std::uint32_t, 2> OtherLoadAddresses = sweep::kOtherLoadAddresses;  // as sweep::OtherLoadAddresses takes them
};

enum class Answer : std::uint8_t { kProved, kDisproved, kUndecided };
const char *AnswerToken(Answer a);  // "proved", "disproved", "undecided"

// What is proved, each a solver query per feasible path that must be
// unsatisfiable.
enum class Obligation : std::uint8_t {
  kAccesses,           // member, width, 64-bit port, value, order and count: the data sheet's for the same reads
  kDecision,           // the re-suspend accesses exactly when the sleep-type byte is 0x0C and board bit 4 is clear
  kReturnValue,        // EFI_SUCCESS
  kCallingConvention,  // ebx esi edi ebp restored, esp = ESP0 + 4, back to the caller, DF clear at calls and return;
                       // each CPU I/O call with PeiServices and This
  kMemory,             // writes only in the frame below ESP0 and not below esp; reads only of the image, the
                       // stack, the CpuIo member and the four PPI members; calls only of those members
  kInstructions,       // no in, out, ins, outs, int, hlt or undefined instruction
  kStackBound,         // the stack stays within FrameBytes below ESP0
};
inline constexpr Obligation kObligations[] = {Obligation::kAccesses,          Obligation::kDecision,
                                              Obligation::kReturnValue,       Obligation::kCallingConvention,
                                              Obligation::kMemory,            Obligation::kInstructions,
                                              Obligation::kStackBound};
const char *ObligationToken(Obligation o);  // "accesses", "decision", ...

// What a counterexample shows broken.
enum class Violation : std::uint8_t {
  kAccessSequence,      // the accesses are not the data sheet's
  kDecision,            // re-suspends (or not) against the rule
  kStatus,              // returned something other than EFI_SUCCESS
  kCalleeSaved,         // Register not restored
  kEspAtReturn,         // esp not ESP0 + 4 after the ret
  kReturnAddress,       // the ret goes somewhere other than the caller
  kDfAtReturn,          // DF set at the ret
  kDfAtCall,            // DF set at a CPU I/O call
  kWrongPeiServices,    // a CPU I/O call's PeiServices is not the one the module was given
  kWrongThis,           // a CPU I/O call's This is not the PPI
  kMemberForbidden,     // a call of a CPU I/O member other than IoRead8, IoWrite8, IoWrite16, IoWrite32
  kPeiServiceCalled,    // a call of a PEI service
  kCallOutside,         // a call or jump to an address outside the image and the PPI's members
  kCallerFrameWrite,    // a write at or above ESP0
  kWriteBelowEsp,       // a write below the esp of the moment
  kWriteOutsideStack,   // a write outside the frame: the image, the tables, anywhere else
  kReadNotPermitted,    // a read outside the image, the frame and the permitted table slots
  kForbiddenInstruction,  // in, out, int, hlt, ud2, or bytes that do not decode
};
const char *ViolationToken(Violation v);  // "access_sequence", ...

// What stopped a proof short of an answer.
enum class Stop : std::uint8_t {
  kNotModelled,        // an instruction (or operand) outside the model
  kInstructionBound,   // a path ran MaxInstructionsPerPath instructions
  kPathBound,          // more than MaxPaths paths
  kUnresolvedTarget,   // a call, jump or return whose target is not one address
  kUnresolvedAddress,  // a memory access that may lie in more than one region
  kStackBound,         // the stack went deeper than FrameBytes below ESP0
  kSolverUnknown,      // the solver timed out or gave up
};
const char *StopToken(Stop s);  // "not_modelled", ...

struct Undecided {
  Stop Why = Stop::kNotModelled;
  std::uint32_t Rva = 0;  // the instruction where it stopped
  std::vector<std::uint8_t> Bytes;
  std::string Instruction;  // disassembled
  std::string Opcode;       // LLVM's name, when it decodes
  std::uint64_t Bound = 0;  // kInstructionBound, kPathBound, kStackBound: the bound
  std::size_t Path = 0;
};

// A machine on which the image breaks an obligation.
struct Counterexample {
  Obligation Broken = Obligation::kAccesses;
  Violation What = Violation::kAccessSequence;
  std::string Register;              // kCalleeSaved
  std::uint64_t Address = 0;         // kWrite*, kRead*, kCall*: where, on this machine
  std::uint32_t Rva = 0;             // the instruction where it shows (the ret for what is checked there)
  std::string Instruction;
  std::size_t Path = 0;
  MachineConfig Machine;             // the three bases, the sleep-type byte, the board
  std::array<std::uint8_t, kInputs> Inputs{};  // the eight bytes read, in the data sheet's order
  std::uint32_t EntryEsp = 0;        // ESP0 on this machine
  bool EntryEspMatters = false;      // false: the emulator's own entry esp shows it too
  std::uint32_t LoadAddress = 0;     // where the image was loaded: its base, or the other load address that shows it
  bool Replayable = true;            // false: only machines `dispatch` cannot build show it
  sweep::Dispatched Predicted;       // what the image does there, as the proof computed it
  sweep::Dispatched DataSheet;       // what the data sheet asks there
  std::optional<sweep::Disagreement> First;  // where the two part, as check and dispatch compare them
};

// One feasible path through the image.
struct PathReport {
  std::uint64_t Instructions = 0;
  std::size_t Accesses = 0;
  bool ReSuspends = false;        // made the longer sequence
  bool Returned = false;          // reached the module's ret (not stopped on the way)
  std::uint32_t StackBytes = 0;   // the deepest below ESP0
  std::vector<std::pair<std::uint32_t, bool>> Branches;  // rva of each symbolic branch, and whether taken
};

struct ObligationResult {
  Obligation Id;
  Answer Result = Answer::kProved;
  std::size_t PathsHeld = 0, PathsChecked = 0;
};

// The proof at one load address.
struct LoadAddressProof {
  std::uint32_t LoadAddress = 0;
  Answer Result = Answer::kUndecided;
  std::size_t Paths = 0;  // feasible paths there
};

struct Timing {
  double Seconds = 0, SolverSeconds = 0;
  std::uint64_t Queries = 0;
};

struct ProofReport {
  std::string Path;
  std::uint32_t ImageBase = 0, EntryRva = 0;
  Answer Result = Answer::kUndecided;  // over every load address
  std::vector<LoadAddressProof> LoadAddresses;  // the base first, then each other load address (none once the base is disproved)
  std::vector<PathReport> Paths;                // at the base
  std::vector<ObligationResult> Obligations;    // in kObligations order, the paths of every load address counted
  std::optional<Counterexample> Counter;      // kDisproved: at the base when it breaks there, else the first address
  std::optional<Undecided> Stopped;           // kUndecided (and on a path a disproof cut short)
  std::uint32_t StopLoadAddress = 0;          // where Stopped stopped
  std::uint32_t StackBytes = 0;               // the deepest over all paths
  std::uint64_t InstructionsModelled = 0;     // distinct instructions executed (at the base)
  ProveOptions Options;
  Timing Time;
};

llvm::Expected<ProofReport> ProveImage(const PeImage &image, const ProveOptions &options = {});
llvm::Expected<ProofReport> ProveImageFile(const std::string &path, const ProveOptions &options = {});

// Two images on the same symbols: the same reads, the same junk per call,
// the same ESP0 and entry registers. Equivalent when, on every pair of
// feasible paths, both end the same way with the same accesses and, where
// both return, the same eax.
struct EquivalenceCounterexample {
  MachineConfig Machine;
  std::array<std::uint8_t, kInputs> Inputs{};
  std::uint32_t EntryEsp = 0;
  bool EntryEspMatters = false;
  bool Replayable = true;
  sweep::Dispatched First, Second;
  std::optional<sweep::Disagreement> Where;
};

struct EquivalenceReport {
  Answer Result = Answer::kUndecided;
  std::size_t FirstPaths = 0, SecondPaths = 0, PathPairs = 0;
  std::optional<EquivalenceCounterexample> Counter;
  std::optional<Undecided> Stopped;
  bool StoppedInSecond = false;
  Timing Time;
};

EquivalenceReport ProveEquivalence(const PeImage &a, const PeImage &b, const ProveOptions &options = {});

}  // namespace s3wake::prover

#endif  // PROVER_PROVER_H_
