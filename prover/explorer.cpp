#include "prover/explorer.h"

#include <fmt/format.h>

#include "emulator/pei_contract.h"

namespace s3wake::prover {
namespace {

// The caller's frame above ESP0: the return address, FileHandle, PeiServices.
constexpr std::int64_t kCallerFrame = 12;
// What the CPU I/O members take on the stack: PeiServices, This, the 64-bit
// Address, and for a write its Data slot.
constexpr std::uint32_t kReadArgs = 16, kWriteArgs = 20;

std::int64_t Signed32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::optional<std::uint64_t> Numeral(const z3::expr &e) {
  const z3::expr s = e.simplify();
  if (!s.is_numeral()) return std::nullopt;
  return s.get_numeral_uint64();
}

class PathMemory : public MemoryPort {
 public:
  PathMemory(Explorer &e, PathState &p) : e_(e), p_(p) {}
  std::optional<z3::expr> Read(const z3::expr &address, unsigned bytes) override { return e_.Read(p_, address, bytes); }
  bool Write(const z3::expr &address, const z3::expr &value, unsigned bytes) override {
    return e_.Write(p_, address, value, bytes);
  }
  z3::expr Undefined(const char *what, unsigned bits) override { return e_.Undefined(p_, what, bits); }

 private:
  Explorer &e_;
  PathState &p_;
};

}  // namespace

Solver::Solver(z3::context &c, unsigned timeout_ms) : solver_(c) {
  z3::params p(c);
  p.set("timeout", timeout_ms);
  solver_.set(p);
}

Solver::Result Solver::Check(const std::vector<z3::expr> &facts, std::optional<z3::model> *model) {
  const auto start = std::chrono::steady_clock::now();
  solver_.push();
  for (const z3::expr &f : facts) solver_.add(f);
  const z3::check_result r = solver_.check();
  if (r == z3::sat && model != nullptr) model->emplace(solver_.get_model());
  solver_.pop();
  time_.SolverSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ++time_.Queries;
  return r == z3::sat ? Result::kSat : r == z3::unsat ? Result::kUnsat : Result::kUnknown;
}

Symbols::Symbols(z3::context &c)
    : C(c),
      Esp0(c.bv_const("esp0", 32)),
      ReturnAddress(c.bv_const("entry.return_address", 32)),
      FileHandle(c.bv_const("entry.file_handle", 32)) {
  for (std::uint8_t r = 0; r < kRegs; ++r) EntryRegs.push_back(c.bv_const(fmt::format("entry.{}", RegName(static_cast<Reg>(r))).c_str(), 32));
  for (std::uint8_t f = 0; f < kFlags; ++f) EntryFlags.push_back(c.bool_const(fmt::format("entry.{}", FlagName(static_cast<Flag>(f))).c_str()));
}

z3::expr Symbols::Read(unsigned k) const { return C.bv_const(fmt::format("read.{}", k).c_str(), 8); }

std::array<z3::expr, kInputs> Symbols::DataSheetReads() const {
  return {Read(0), Read(1), Read(2), Read(3), Read(4), Read(5), Read(6), Read(7)};
}

std::array<z3::expr, kInputs> Symbols::Inputs(const SymbolicDataSheet &sheet) const {
  std::array<z3::expr, kInputs> in = DataSheetReads();
  for (std::size_t k = 0; k < sheet.ReadCarries.size() && k < kInputs; ++k) {
    in[static_cast<int>(sheet.ReadCarries[k])] = Read(static_cast<unsigned>(k));
  }
  return in;
}

Explorer::Explorer(Symbols &symbols, Solver &solver, const PeImage &image, const GuestLayout &layout,
                   const ProveOptions &options)
    : c_(symbols.C), sym_(symbols), solver_(solver), image_(image), layout_(layout), options_(options),
      tables_(TablesPage(layout)) {}

z3::expr Explorer::FrameFacts() const {
  const z3::expr &esp0 = sym_.Esp0;
  const std::uint32_t f = options_.FrameBytes;
  auto apart = [&](std::uint64_t first, std::uint64_t last) {  // the frame misses [first, last]
    return z3::ule(esp0 + c_.bv_val(kCallerFrame, 32), c_.bv_val(first, 32)) ||
           z3::ugt(esp0 - c_.bv_val(f, 32), c_.bv_val(last, 32));
  };
  return (esp0 & c_.bv_val(3, 32)) == c_.bv_val(0, 32) && z3::uge(esp0, c_.bv_val(f, 32)) &&
         z3::ule(esp0, c_.bv_val(static_cast<std::uint64_t>(0xFFFFFFFFu - kCallerFrame + 1), 32)) && apart(layout_.MapFirst, layout_.MapLast) &&
         apart(layout_.TablesPage, layout_.TablesPage + kPage - 1) &&
         apart(layout_.StubsPage, layout_.StubsPage + kPage - 1);
}

const Decoded &Explorer::At(std::uint32_t address) {
  auto it = decoded_.find(address);
  if (it != decoded_.end()) return it->second;
  const std::uint32_t rva = address - layout_.LoadAddress;
  const std::size_t available = image_.Memory.size() - rva;
  return decoded_.emplace(address, DecodeAt(image_.Memory.data() + rva, std::min<std::size_t>(available, 15), address))
      .first->second;
}

void Explorer::Break(PathState &p, Obligation o, Violation v, std::optional<z3::expr> must,
                     std::optional<z3::expr> address) {
  if (p.Stop) return;
  Finding f;
  f.Broken = o;
  f.What = v;
  f.MustHold = std::move(must);
  f.Address = std::move(address);
  f.Rva = current_ - layout_.LoadAddress;
  if (layout_.InImage(current_)) f.Instruction = At(current_).Text;
  p.Stop = std::move(f);
}

void Explorer::Undecide(PathState &p, Stop why, std::uint64_t bound) {
  if (p.Stop) return;
  Finding f;
  f.IsUndecided = true;
  f.Stopped.Why = why;
  f.Stopped.Bound = bound;
  f.Rva = current_ - layout_.LoadAddress;
  f.Stopped.Rva = f.Rva;
  const Decoded &d = At(current_);
  f.Stopped.Bytes = d.Bytes;
  f.Stopped.Instruction = d.Text;
  f.Stopped.Opcode = d.Opcode;
  f.Instruction = d.Text;
  p.Stop = std::move(f);
}

bool Explorer::Require(PathState &p, const z3::expr &must, Obligation o, Violation v, std::optional<z3::expr> address) {
  const z3::expr s = must.simplify();
  if (s.is_true()) return true;
  if (s.is_false()) {
    Break(p, o, v, std::nullopt, address);
    return false;
  }
  std::vector<z3::expr> q = p.Constraint;
  q.push_back(!s);
  switch (solver_.Check(q)) {
    case Solver::Result::kUnsat: return true;
    case Solver::Result::kSat: Break(p, o, v, s, address); return false;
    case Solver::Result::kUnknown: Undecide(p, Stop::kSolverUnknown); return false;
  }
  return false;
}

std::optional<std::uint32_t> Explorer::Pin(PathState &p, const z3::expr &value, Stop why) {
  if (auto n = Numeral(value)) return static_cast<std::uint32_t>(*n);
  std::optional<z3::model> m;
  if (solver_.Check(p.Constraint, &m) != Solver::Result::kSat) {
    Undecide(p, Stop::kSolverUnknown);
    return std::nullopt;
  }
  const z3::expr v = m->eval(value, true);
  std::vector<z3::expr> q = p.Constraint;
  q.push_back(value != v);
  switch (solver_.Check(q)) {
    case Solver::Result::kUnsat: return static_cast<std::uint32_t>(v.get_numeral_uint64());
    case Solver::Result::kSat: Undecide(p, why); return std::nullopt;
    case Solver::Result::kUnknown: Undecide(p, Stop::kSolverUnknown); return std::nullopt;
  }
  return std::nullopt;
}

z3::expr Explorer::Undefined(PathState &p, const char *what, unsigned bits) {
  const std::string name = fmt::format("undefined.{}.{}", what, p.Undefined++);
  return bits == 0 ? c_.bool_const(name.c_str()) : c_.bv_const(name.c_str(), bits);
}

z3::expr Explorer::StackByte(const PathState &p, const z3::expr &a, std::optional<std::int64_t> off) {
  std::vector<std::pair<z3::expr, z3::expr>> chain;
  std::optional<z3::expr> found;
  for (auto e = p.Stack.rbegin(); e != p.Stack.rend() && !found; ++e) {
    if (e->Clobber) {
      if (off && e->Offset) {
        if (*off < *e->Offset) found = z3::select(e->Byte, a);
      } else {
        chain.emplace_back(z3::ult(a, e->Address), z3::select(e->Byte, a));
      }
      continue;
    }
    if (off && e->Offset) {
      if (*off == *e->Offset) found = e->Byte;
      continue;
    }
    const z3::expr same = (a == e->Address).simplify();
    if (same.is_false()) continue;
    if (same.is_true()) {
      found = e->Byte;
    } else {
      chain.emplace_back(same, e->Byte);
    }
  }
  z3::expr v = found ? *found
                     : z3::select(c_.constant("stack.initial", c_.array_sort(c_.bv_sort(32), c_.bv_sort(8))), a);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) v = z3::ite(it->first, it->second, v);
  return v;
}

std::optional<z3::expr> Explorer::Read(PathState &p, const z3::expr &address, unsigned n) {
  const std::uint32_t frame = options_.FrameBytes;
  const z3::expr d = (address - sym_.Esp0).simplify();
  auto stack = [&](std::optional<std::int64_t> off) {
    std::optional<z3::expr> v;
    for (unsigned i = 0; i < n; ++i) {
      const z3::expr a = (address + c_.bv_val(i, 32)).simplify();
      const z3::expr b = StackByte(p, a, off ? std::optional<std::int64_t>(*off + i) : std::nullopt);
      v = v ? z3::concat(b, *v) : b;
    }
    return v;
  };
  auto absolute = [&](std::uint32_t a) -> std::optional<z3::expr> {
    std::uint64_t v = 0;
    if (layout_.InImage(a) && layout_.InImage(std::uint64_t{a} + n - 1)) {
      for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{image_.Memory[a - layout_.LoadAddress + i]} << (8 * i);
      return c_.bv_val(v, 8 * n);
    }
    if (a >= layout_.TablesPage && std::uint64_t{a} + n <= std::uint64_t{layout_.TablesPage} + kPage &&
        PermittedTableRead(layout_, a, static_cast<int>(n))) {
      for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{tables_[a - layout_.TablesPage + i]} << (8 * i);
      return c_.bv_val(v, 8 * n);
    }
    Break(p, Obligation::kMemory, Violation::kReadNotPermitted, std::nullopt, c_.bv_val(a, 32));
    return std::nullopt;
  };
  if (d.is_numeral()) {
    const std::int64_t o = Signed32(d.get_numeral_uint64());
    if (o < -static_cast<std::int64_t>(frame)) {
      Undecide(p, Stop::kStackBound, frame);
      return std::nullopt;
    }
    if (o + n > kCallerFrame) {
      Break(p, Obligation::kMemory, Violation::kReadNotPermitted, std::nullopt, address);
      return std::nullopt;
    }
    Note(p, o);
    return stack(o);
  }
  if (auto a = Numeral(address)) return absolute(static_cast<std::uint32_t>(*a));
  // An address that is a term: on the stack on every machine, or one
  // address off it, or a breach where it can be neither.
  const z3::expr in_frame =
      z3::ule(address - (sym_.Esp0 - c_.bv_val(frame, 32)), c_.bv_val(frame + kCallerFrame - n, 32));
  std::vector<z3::expr> q = p.Constraint;
  q.push_back(!in_frame);
  std::optional<z3::model> m;
  switch (solver_.Check(q, &m)) {
    case Solver::Result::kUnsat: return stack(std::nullopt);
    case Solver::Result::kUnknown: Undecide(p, Stop::kSolverUnknown); return std::nullopt;
    case Solver::Result::kSat: break;
  }
  z3::expr permitted = in_frame ||
                       (z3::uge(address, c_.bv_val(layout_.LoadAddress, 32)) &&
                        z3::ule(address, c_.bv_val(layout_.LoadAddress + layout_.SizeOfImage - n, 32)));
  if (n == 4) {
    for (std::uint32_t at = layout_.TablesPage; at < layout_.TablesPage + kPage; at += 4) {
      if (PermittedTableRead(layout_, at, 4)) permitted = permitted || address == c_.bv_val(at, 32);
    }
  }
  if (!Require(p, permitted, Obligation::kMemory, Violation::kReadNotPermitted, address)) return std::nullopt;
  const z3::expr v = m->eval(address, true);
  q = p.Constraint;
  q.push_back(address != v);
  switch (solver_.Check(q)) {
    case Solver::Result::kUnsat: return absolute(static_cast<std::uint32_t>(v.get_numeral_uint64()));
    case Solver::Result::kSat: Undecide(p, Stop::kUnresolvedAddress); return std::nullopt;
    case Solver::Result::kUnknown: Undecide(p, Stop::kSolverUnknown); return std::nullopt;
  }
  return std::nullopt;
}

bool Explorer::Write(PathState &p, const z3::expr &address, const z3::expr &value, unsigned n) {
  const std::int64_t frame = options_.FrameBytes;
  const z3::expr d = (address - sym_.Esp0).simplify();
  const z3::expr esp_d = (p.Cpu.Regs[kEsp] - sym_.Esp0).simplify();
  auto log = [&](std::optional<std::int64_t> off) {
    for (unsigned i = 0; i < n; ++i) {
      p.Stack.push_back({(address + c_.bv_val(i, 32)).simplify(),
                         off ? std::optional<std::int64_t>(*off + i) : std::nullopt,
                         value.extract(8 * i + 7, 8 * i).simplify(), false});
    }
    return true;
  };
  if (d.is_numeral()) {
    const std::int64_t o = Signed32(d.get_numeral_uint64());
    if (o + n > 0) {
      Break(p, Obligation::kMemory, o < kCallerFrame ? Violation::kCallerFrameWrite : Violation::kWriteOutsideStack,
            std::nullopt, address);
      return false;
    }
    if (o < -frame) {
      Undecide(p, Stop::kStackBound, static_cast<std::uint64_t>(frame));
      return false;
    }
    if (!Require(p, !WritesBelowEsp(d, esp_d), Obligation::kMemory, Violation::kWriteBelowEsp, address)) return false;
    Note(p, o);
    return log(o);
  }
  if (Numeral(address)) {
    Break(p, Obligation::kMemory, Violation::kWriteOutsideStack, std::nullopt, address);
    return false;
  }
  if (!Require(p, z3::sle(d, c_.bv_val(-static_cast<std::int64_t>(n), 32)), Obligation::kMemory,
               Violation::kCallerFrameWrite, address) ||
      !Require(p, !WritesBelowEsp(d, esp_d), Obligation::kMemory, Violation::kWriteBelowEsp, address)) {
    return false;
  }
  std::vector<z3::expr> q = p.Constraint;
  q.push_back(z3::slt(d, c_.bv_val(-frame, 32)));
  switch (solver_.Check(q)) {
    case Solver::Result::kUnsat: return log(std::nullopt);
    case Solver::Result::kSat: Undecide(p, Stop::kStackBound, static_cast<std::uint64_t>(frame)); return false;
    case Solver::Result::kUnknown: Undecide(p, Stop::kSolverUnknown); return false;
  }
  return false;
}

void Explorer::CpuIoCall(PathState &p, IoOp op, std::uint32_t return_to) {
  const z3::expr esp = p.Cpu.Regs[kEsp];
  // The call pushes its return address below esp: the image's stack too.
  const z3::expr esp_d = (esp - sym_.Esp0).simplify();
  if (esp_d.is_numeral()) Note(p, Signed32(esp_d.get_numeral_uint64()) - 4);
  auto arg = [&](std::uint32_t at) { return Read(p, (esp + c_.bv_val(at, 32)).simplify(), 4); };
  auto pei = arg(0), self = arg(4), lo = arg(8), hi = arg(12);
  if (!pei || !self || !lo || !hi) return;
  const bool write = !IsRead(op);
  std::optional<z3::expr> data;
  if (write && !(data = arg(16))) return;
  if (!Require(p, !p.Cpu.Flags[kDf], Obligation::kCallingConvention, Violation::kDfAtCall)) return;
  const unsigned width = OpWidthBits(op);
  // A call with the wrong PeiServices or This is a breach, but the service
  // is still entered and makes its access before the dispatch stops: the
  // access is the path's last, as a replay records it.
  if (!Require(p, *pei == c_.bv_val(layout_.PeiServicesSlot, 32), Obligation::kCallingConvention,
               Violation::kWrongPeiServices, *pei) ||
      !Require(p, *self == c_.bv_val(layout_.CpuIoPpi, 32), Obligation::kCallingConvention, Violation::kWrongThis,
               *self)) {
    if (p.Stop && p.Stop->IsUndecided) return;
    p.Calls.push_back({op, z3::concat(*hi, *lo).simplify(),
                       write ? data->extract(width - 1, 0).simplify() : sym_.Read(p.Reads++),
                       current_ - layout_.LoadAddress, return_to});
    return;
  }
  const unsigned k = static_cast<unsigned>(p.Calls.size());
  auto junk = [&](const char *what, unsigned bits) {
    return c_.bv_const(fmt::format("junk.{}.{}", what, k).c_str(), bits);
  };
  z3::expr value(c_);
  if (write) {
    value = data->extract(width - 1, 0).simplify();
    p.Cpu.Regs[kEax] = junk("eax", 32);
  } else {
    value = sym_.Read(p.Reads++);
    p.Cpu.Regs[kEax] = z3::concat(junk("eax", 24), value);
  }
  p.Calls.push_back({op, z3::concat(*hi, *lo).simplify(), value, current_ - layout_.LoadAddress, return_to});
  p.Cpu.Regs[kEcx] = junk("ecx", 32);
  p.Cpu.Regs[kEdx] = junk("edx", 32);
  for (Flag f : {kCf, kPf, kAf, kZf, kSf, kOf}) {
    p.Cpu.Flags[f] = c_.bool_const(fmt::format("junk.{}.{}", FlagName(f), k).c_str());
  }
  // The callee may write its argument slots and anything below them.
  const z3::expr bound = (esp + c_.bv_val(write ? kWriteArgs : kReadArgs, 32)).simplify();
  const z3::expr bd = (bound - sym_.Esp0).simplify();
  p.Stack.push_back({bound, bd.is_numeral() ? std::optional<std::int64_t>(Signed32(bd.get_numeral_uint64())) : std::nullopt,
                     c_.constant(fmt::format("junk.stack.{}", k).c_str(), c_.array_sort(c_.bv_sort(32), c_.bv_sort(8))),
                     true});
  p.Cpu.Eip = return_to;
}

void Explorer::StepPath(PathState &p, std::vector<PathState> *pending) {
  const std::uint32_t eip = p.Cpu.Eip;
  current_ = eip;
  // Only the image's bytes are code: anything else is a fetch the contract
  // forbids (and bytes the prover does not have).
  if (!layout_.InImage(eip)) {
    Break(p, Obligation::kMemory, Violation::kCallOutside, std::nullopt, c_.bv_val(eip, 32));
    return;
  }
  if (++p.Steps > options_.MaxInstructionsPerPath) {
    Undecide(p, Stop::kInstructionBound, options_.MaxInstructionsPerPath);
    return;
  }
  const Decoded &d = At(eip);
  seen_.insert(eip);
  if (d.Forbidden) {
    Break(p, Obligation::kInstructions, Violation::kForbiddenInstruction, std::nullopt);
    return;
  }
  if (d.Form == nullptr) {
    Undecide(p, Stop::kNotModelled);
    return;
  }
  PathMemory memory(*this, p);
  const Control ctl = Execute(c_, d, p.Cpu, memory);
  if (p.Stop) return;
  const z3::expr esp_d = (p.Cpu.Regs[kEsp] - sym_.Esp0).simplify();
  if (esp_d.is_numeral()) Note(p, Signed32(esp_d.get_numeral_uint64()));
  auto in_code = [&](std::uint32_t a) { return layout_.InImage(a); };
  switch (ctl.What) {
    case Control::Kind::kNext: return;
    case Control::Kind::kRefused: return;
    case Control::Kind::kNotModelled: Undecide(p, Stop::kNotModelled); return;
    case Control::Kind::kBranch: {
      const z3::expr &cond = *ctl.Condition;
      if (cond.is_true() || cond.is_false()) {
        p.Cpu.Eip = cond.is_true() ? ctl.Taken : ctl.Fallthrough;
        return;
      }
      std::vector<z3::expr> taken = p.Constraint, not_taken = p.Constraint;
      taken.push_back(cond);
      not_taken.push_back(!cond);
      const Solver::Result t = solver_.Check(taken), f = solver_.Check(not_taken);
      if (t == Solver::Result::kUnknown || f == Solver::Result::kUnknown) {
        Undecide(p, Stop::kSolverUnknown);
        return;
      }
      const std::uint32_t rva = eip - layout_.LoadAddress;
      if (t == Solver::Result::kSat && f == Solver::Result::kSat) {
        PathState other = p;
        other.Constraint.push_back(!cond);
        other.Branches.emplace_back(rva, false);
        other.Cpu.Eip = ctl.Fallthrough;
        pending->push_back(std::move(other));
        p.Constraint.push_back(cond);
        p.Branches.emplace_back(rva, true);
        p.Cpu.Eip = ctl.Taken;
      } else {
        p.Cpu.Eip = t == Solver::Result::kSat ? ctl.Taken : ctl.Fallthrough;
      }
      return;
    }
    case Control::Kind::kJump: {
      auto target = Pin(p, *ctl.Target, Stop::kUnresolvedTarget);
      if (!target) return;
      if (!in_code(*target)) {
        Break(p, Obligation::kMemory, Violation::kCallOutside, std::nullopt, c_.bv_val(*target, 32));
        return;
      }
      p.Cpu.Eip = *target;
      return;
    }
    case Control::Kind::kCall: {
      auto target = Pin(p, *ctl.Target, Stop::kUnresolvedTarget);
      if (!target) return;
      const z3::expr t = c_.bv_val(*target, 32);
      if (*target >= layout_.PpiStubs && *target < layout_.PpiStubs + kStubSize * kPpiMembers.size()) {
        const IoOp op = kPpiMembers[(*target - layout_.PpiStubs) / kStubSize];
        if ((*target - layout_.PpiStubs) % kStubSize != 0) {
          Break(p, Obligation::kMemory, Violation::kCallOutside, std::nullopt, t);
        } else if (!IsPermittedMember(op)) {
          Break(p, Obligation::kMemory, Violation::kMemberForbidden, std::nullopt, t);
        } else {
          CpuIoCall(p, op, ctl.Fallthrough);
        }
        return;
      }
      if (*target >= layout_.ServiceStubs && *target < layout_.ServiceStubs + kStubSize * kServiceMembers.size()) {
        Break(p, Obligation::kMemory, Violation::kPeiServiceCalled, std::nullopt, t);
        return;
      }
      if (!in_code(*target)) {
        Break(p, Obligation::kMemory, Violation::kCallOutside, std::nullopt, t);
        return;
      }
      // The image's own function: push the return address and go.
      p.Cpu.Regs[kEsp] = (p.Cpu.Regs[kEsp] - c_.bv_val(4, 32)).simplify();
      if (!Write(p, p.Cpu.Regs[kEsp], c_.bv_val(ctl.Fallthrough, 32), 4)) return;
      p.Frames.push_back(ctl.Fallthrough);
      p.Cpu.Eip = *target;
      return;
    }
    case Control::Kind::kReturn: {
      if (p.Frames.empty()) {
        p.Returned = true;
        p.ReturnTarget = *ctl.Target;
        p.ReturnRva = eip - layout_.LoadAddress;
        return;
      }
      auto target = Pin(p, *ctl.Target, Stop::kUnresolvedTarget);
      if (!target) return;
      if (!in_code(*target)) {
        Break(p, Obligation::kMemory, Violation::kCallOutside, std::nullopt, c_.bv_val(*target, 32));
        return;
      }
      if (*target == p.Frames.back()) p.Frames.pop_back();
      p.Cpu.Eip = *target;
      return;
    }
  }
}

void Explorer::Run() {
  PathState start;
  start.Cpu.Regs = sym_.EntryRegs;
  start.Cpu.Regs[kEsp] = sym_.Esp0;
  start.Cpu.Flags = sym_.EntryFlags;
  start.Cpu.Flags[kDf] = c_.bool_val(false);
  start.Cpu.Eip = layout_.LoadAddress + image_.EntryRva();
  start.Constraint.push_back(FrameFacts());
  // The caller's frame: the return address, FileHandle, PeiServices.
  const z3::expr frame[] = {sym_.ReturnAddress, sym_.FileHandle, c_.bv_val(layout_.PeiServicesSlot, 32)};
  for (std::int64_t slot = 0; slot < 3; ++slot) {
    for (unsigned i = 0; i < 4; ++i) {
      const std::int64_t off = 4 * slot + i;
      start.Stack.push_back({(sym_.Esp0 + c_.bv_val(off, 32)).simplify(), off,
                             frame[slot].extract(8 * i + 7, 8 * i).simplify(), false});
    }
  }
  std::vector<PathState> pending;
  pending.push_back(std::move(start));
  while (!pending.empty()) {
    if (done_.size() + pending.size() > options_.MaxPaths) {
      Undecided u;
      u.Why = Stop::kPathBound;
      u.Bound = options_.MaxPaths;
      u.Rva = pending.back().Cpu.Eip - layout_.LoadAddress;
      u.Path = done_.size();
      bound_ = u;
      return;
    }
    PathState p = std::move(pending.back());
    pending.pop_back();
    while (!p.Returned && !p.Stop) StepPath(p, &pending);
    done_.push_back(std::move(p));
  }
}

}  // namespace s3wake::prover
