// The prover's engine, inside the library: the paths of one image from its
// entry to its ret, each with its constraint, accesses and stack, and what
// stopped a path that did not get there. prover.cpp turns these into the
// obligations and answers.
#ifndef PROVER_EXPLORER_H_
#define PROVER_EXPLORER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <z3++.h>

#include "emulator/guest_layout.h"
#include "emulator/pe_image.h"
#include "prover/prover.h"
#include "prover/semantics.h"

namespace s3wake::prover {

// The solver, shared by the explorers of one proof, timed.
class Solver {
 public:
  enum class Result : std::uint8_t { kSat, kUnsat, kUnknown };
  Solver(z3::context &c, unsigned timeout_ms);
  Result Check(const std::vector<z3::expr> &facts, std::optional<z3::model> *model = nullptr);
  Timing &Time() { return time_; }

 private:
  z3::solver solver_;
  Timing time_;
};

// One CPU I/O call as the path made it.
struct Call {
  IoOp Op;
  z3::expr Port;  // 64 bits, the Address argument whole
  z3::expr Data;  // the access width: the value written, or the read's symbol
  std::uint32_t Rva;
  std::uint32_t ReturnTo = 0;  // the address the call pushed
};

struct StackEntry {
  z3::expr Address;                  // a byte, or for a clobber the bound below which all is junk
  std::optional<std::int64_t> Offset;  // from ESP0, when that is a constant
  z3::expr Byte;                     // a byte; for a clobber the junk array
  bool Clobber = false;
};

// Why a path stopped before the module's ret.
struct Finding {
  bool IsUndecided = false;
  Undecided Stopped;              // IsUndecided
  Obligation Broken = Obligation::kMemory;
  Violation What = Violation::kAccessSequence;
  std::optional<z3::expr> MustHold;  // the condition broken; none: broken on every machine of the path
  std::optional<z3::expr> Address;   // the address of a breach, a term
  std::uint32_t Rva = 0;
  std::string Instruction;
};

struct PathState {
  CpuState Cpu;
  std::vector<z3::expr> Constraint;
  std::vector<StackEntry> Stack;
  std::vector<Call> Calls;
  std::vector<std::uint32_t> Frames;  // return addresses of the image's own calls
  std::uint64_t Steps = 0;
  unsigned Reads = 0, Undefined = 0;
  std::int64_t Deepest = 0;  // the lowest offset from ESP0 touched or held in esp
  std::vector<std::pair<std::uint32_t, bool>> Branches;
  bool Returned = false;
  std::optional<z3::expr> ReturnTarget;  // at the module's ret
  std::uint32_t ReturnRva = 0;
  std::optional<Finding> Stop;
};

// The symbols every image of a proof shares, by name in one context.
struct Symbols {
  explicit Symbols(z3::context &c);
  z3::context &C;
  z3::expr Esp0, ReturnAddress, FileHandle;
  std::vector<z3::expr> EntryRegs;   // kRegs, esp's unused
  std::vector<z3::expr> EntryFlags;  // kFlags, DF's unused
  z3::expr Read(unsigned k) const;   // the k-th IoRead8's byte
  std::array<z3::expr, kInputs> Inputs(const SymbolicDataSheet &sheet) const;  // by Input
  std::array<z3::expr, kInputs> DataSheetReads() const;  // read 0..7 in the data sheet's order of reads
};

class Explorer {
 public:
  Explorer(Symbols &symbols, Solver &solver, const PeImage &image, const GuestLayout &layout,
           const ProveOptions &options);
  // The facts about ESP0 this image's layout asks for.
  z3::expr FrameFacts() const;
  // Every path from the entry, depth first; stops early only at the path bound.
  void Run();

  const std::vector<PathState> &Paths() const { return done_; }
  const std::optional<Undecided> &Bound() const { return bound_; }
  std::size_t Modelled() const { return seen_.size(); }
  const GuestLayout &Layout() const { return layout_; }

  // Memory, as a path sees it (PathMemory calls these).
  std::optional<z3::expr> Read(PathState &p, const z3::expr &address, unsigned bytes);
  bool Write(PathState &p, const z3::expr &address, const z3::expr &value, unsigned bytes);
  z3::expr Undefined(PathState &p, const char *what, unsigned bits);

 private:
  // A value the path pins to one number, or none (and a finding) when it
  // cannot.
  std::optional<std::uint32_t> Pin(PathState &p, const z3::expr &value, Stop why);
  // False (and a finding on the path) when `must` may fail on the path;
  // true when it holds on every machine of the path.
  bool Require(PathState &p, const z3::expr &must, Obligation o, Violation v,
               std::optional<z3::expr> address = std::nullopt);
  void Break(PathState &p, Obligation o, Violation v, std::optional<z3::expr> must,
             std::optional<z3::expr> address = std::nullopt);
  void Undecide(PathState &p, Stop why, std::uint64_t bound = 0);
  z3::expr StackByte(const PathState &p, const z3::expr &address, std::optional<std::int64_t> offset);
  void Note(PathState &p, std::int64_t offset) { p.Deepest = std::min(p.Deepest, offset); }
  void StepPath(PathState &p, std::vector<PathState> *pending);
  void CpuIoCall(PathState &p, IoOp op, std::uint32_t return_to);
  const Decoded &At(std::uint32_t address);

  z3::context &c_;
  Symbols &sym_;
  Solver &solver_;
  const PeImage &image_;
  GuestLayout layout_;
  ProveOptions options_;
  std::array<std::uint8_t, kPage> tables_;
  std::map<std::uint32_t, Decoded> decoded_;
  std::set<std::uint32_t> seen_;
  std::uint32_t current_ = 0;  // the instruction being run
  std::vector<PathState> done_;
  std::optional<Undecided> bound_;
};

}  // namespace s3wake::prover

#endif  // PROVER_EXPLORER_H_
