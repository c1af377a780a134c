#include "prover/prover.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "chipset_model/access_sequences.h"
#include "chipset_model/decision_rule.h"
#include "chipset_model/hardware.h"
#include "emulator/pei_contract.h"
#include "prover/explorer.h"
#include "support/error.h"

namespace s3wake::prover {
namespace {

using Clock = std::chrono::steady_clock;

// The breach the emulator reports for a violation, so that a computed
// dispatch compares with a replayed one the same way.
BreachKind BreachOf(Violation v) {
  switch (v) {
    case Violation::kCalleeSaved: return BreachKind::kRegisterAtReturn;
    case Violation::kEspAtReturn: return BreachKind::kRegisterAtReturn;
    case Violation::kReturnAddress: return BreachKind::kStoppedBeforeReturn;
    case Violation::kDfAtReturn: return BreachKind::kDirectionFlagAtReturn;
    case Violation::kDfAtCall: return BreachKind::kCpuIoDirectionFlag;
    case Violation::kWrongPeiServices: return BreachKind::kCpuIoWrongPeiServices;
    case Violation::kWrongThis: return BreachKind::kCpuIoWrongThis;
    case Violation::kMemberForbidden: return BreachKind::kCpuIoMemberForbidden;
    case Violation::kPeiServiceCalled: return BreachKind::kPeiServiceCalled;
    case Violation::kCallOutside: return BreachKind::kMemoryFetch;
    case Violation::kCallerFrameWrite: return BreachKind::kCallerFrameWrite;
    case Violation::kWriteBelowEsp: return BreachKind::kWriteBelowEsp;
    case Violation::kWriteOutsideStack: return BreachKind::kMemoryWrite;
    case Violation::kReadNotPermitted: return BreachKind::kMemoryRead;
    case Violation::kForbiddenInstruction: return BreachKind::kEmulationStopped;
    case Violation::kStatus: return BreachKind::kStatusNotSuccess;
    default: return BreachKind::kStoppedBeforeReturn;
  }
}

// Machines `dispatch` builds as the data sheet draws them: each block inside
// I/O space, apart from the others, the PM I/O pair and the board's ports.
z3::expr TidyMachine(z3::context &c, const std::array<z3::expr, kInputs> &in) {
  auto base = [&](Input lo, Input hi) {
    return z3::zext(z3::concat(in[static_cast<int>(hi)], in[static_cast<int>(lo)]), 16);
  };
  struct Span {
    z3::expr First;
    unsigned Bytes;
  };
  std::vector<Span> spans = {
      {base(Input::kPm1EvtLo, Input::kPm1EvtHi), hw::BlockOf(hw::BlockId::kPm1Evt).Bytes},
      {base(Input::kPm1CntLo, Input::kPm1CntHi), hw::BlockOf(hw::BlockId::kPm1Cnt).Bytes},
      {base(Input::kGpe0Lo, Input::kGpe0Hi), hw::BlockOf(hw::BlockId::kGpe0).Bytes},
  };
  const std::size_t blocks = spans.size();
  spans.push_back({c.bv_val(hw::kPmIoIndexPort, 32), 2});
  spans.push_back({c.bv_val(hw::kBoardSelect1Port, 32), 3});
  z3::expr ok = c.bool_val(true);
  for (std::size_t i = 0; i < blocks; ++i) {
    ok = ok && z3::ule(spans[i].First + c.bv_val(spans[i].Bytes, 32), c.bv_val(hw::kIoSpaceLast + 1, 32));
    for (std::size_t j = i + 1; j < spans.size(); ++j) {
      ok = ok && (z3::ule(spans[i].First + c.bv_val(spans[i].Bytes, 32), spans[j].First) ||
                  z3::ule(spans[j].First + c.bv_val(spans[j].Bytes, 32), spans[i].First));
    }
  }
  return ok;
}

// What the proof concluded about a path's end, the obligation by obligation.
struct EndCheck {
  Obligation Id;
  Violation What;
  z3::expr MustHold;
  std::string Register;
};

class Proof {
 public:
  Proof(const ProveOptions &options)
      : options_(options), solver_(c_, options.SolverTimeoutMs), sym_(c_),
        sheet_(MakeDataSheet(c_, sym_.Inputs(MakeDataSheet(c_, sym_.DataSheetReads())))) {}

  z3::context &C() { return c_; }
  Solver &Solve() { return solver_; }
  Symbols &Sym() { return sym_; }
  const SymbolicDataSheet &Sheet() const { return sheet_; }

  // The condition that the path's accesses are the data sheet's.
  z3::expr SameAsSheet(const std::vector<Call> &calls) {
    auto same = [&](const std::vector<ExpectedAccess> &e) {
      if (e.size() != calls.size()) return c_.bool_val(false);
      z3::expr all = c_.bool_val(true);
      for (std::size_t i = 0; i < e.size(); ++i) {
        if (e[i].Op != calls[i].Op) return c_.bool_val(false);
        all = all && e[i].Port == calls[i].Port && e[i].Value == calls[i].Data;
      }
      return all;
    };
    return (sheet_.ShouldReSuspend && same(sheet_.ReSuspend)) || (!sheet_.ShouldReSuspend && same(sheet_.Normal));
  }

  std::vector<EndCheck> EndChecks(const PathState &p) {
    std::vector<EndCheck> out;
    out.push_back({Obligation::kAccesses, Violation::kAccessSequence, SameAsSheet(p.Calls), ""});
    const bool longer = p.Calls.size() > sheet_.Normal.size();
    out.push_back({Obligation::kDecision, Violation::kDecision,
                   longer ? sheet_.ShouldReSuspend : !sheet_.ShouldReSuspend, ""});
    // The return address before the status: a ret that goes elsewhere
    // never hands its caller a status, and a replay stops where it lands.
    out.push_back({Obligation::kCallingConvention, Violation::kReturnAddress, *p.ReturnTarget == sym_.ReturnAddress, ""});
    out.push_back({Obligation::kReturnValue, Violation::kStatus, p.Cpu.Regs[kEax] == c_.bv_val(0, 32), ""});
    out.push_back({Obligation::kCallingConvention, Violation::kEspAtReturn,
                   p.Cpu.Regs[kEsp] == sym_.Esp0 + c_.bv_val(4, 32), "esp"});
    for (Reg r : {kEbx, kEsi, kEdi, kEbp}) {
      out.push_back({Obligation::kCallingConvention, Violation::kCalleeSaved, p.Cpu.Regs[r] == sym_.EntryRegs[r],
                     RegName(r)});
    }
    out.push_back({Obligation::kCallingConvention, Violation::kDfAtReturn, !p.Cpu.Flags[kDf], ""});
    return out;
  }

  // What a dispatch fixes that the proof leaves free, for the path `p` of
  // an image laid out as `g`: the caller's registers, flags and frame, the
  // stack's junk, and each CPU I/O call's junk as the emulator draws it.
  // One group each, so that a counterexample that needs other junk than
  // the emulator's gives up only that.
  std::vector<z3::expr> EmulatorGroups(const PathState &p, const GuestLayout &g) {
    std::vector<z3::expr> groups;
    auto bv = [&](std::uint64_t v, unsigned bits = 32) { return c_.bv_val(v, bits); };
    auto flags = [&](const std::vector<z3::expr> &fl, std::uint32_t eflags) {
      const std::pair<Flag, std::uint32_t> bits[] = {{kCf, 1u << 0}, {kPf, 1u << 2}, {kAf, 1u << 4},
                                                     {kZf, 1u << 6}, {kSf, 1u << 7}, {kOf, 1u << 11}};
      z3::expr all = c_.bool_val(true);
      for (const auto &[f, bit] : bits) all = all && fl[f] == c_.bool_val((eflags & bit) != 0);
      return all;
    };
    const auto &r = sym_.EntryRegs;
    groups.push_back(r[kEax] == bv(kCallerEax) && r[kEcx] == bv(kCallerEcx) && r[kEdx] == bv(kCallerEdx) &&
                     r[kEbx] == bv(kCallerEbx) && r[kEsi] == bv(kCallerEsi) && r[kEdi] == bv(kCallerEdi) &&
                     r[kEbp] == bv(kCallerEbp));
    groups.push_back(flags(sym_.EntryFlags, kCallerEflags));
    groups.push_back(sym_.FileHandle == bv(g.FileHandle) && sym_.ReturnAddress == bv(g.ReturnPage));
    // The stack's bytes the dispatch has not written, and at each call the
    // return address it pushed and the junk it leaves in the argument
    // slots, byte by byte (an equation of whole arrays is costly to solve,
    // and only the bytes a path reads matter).
    const z3::expr initial = c_.constant("stack.initial", c_.array_sort(c_.bv_sort(32), c_.bv_sort(8)));
    groups.push_back(initial == z3::const_array(c_.bv_sort(32), bv(kStackJunk, 8)));
    std::uint32_t state = kJunkSeed;
    std::size_t k = 0;
    for (const StackEntry &e : p.Stack) {
      if (!e.Clobber) continue;
      if (k >= p.Calls.size()) break;
      const Call &call = p.Calls[k];
      const bool read8 = call.Op == IoOp::kIoRead8;
      const CallJunk junk = DrawCallJunk(state, read8);
      auto named = [&](const char *what, unsigned bits) {
        return c_.bv_const(fmt::format("junk.{}.{}", what, k).c_str(), bits);
      };
      groups.push_back((read8 ? named("eax", 24) == bv(junk.Eax >> 8, 24) : named("eax", 32) == bv(junk.Eax)) &&
                       named("ecx", 32) == bv(junk.Ecx) && named("edx", 32) == bv(junk.Edx));
      std::vector<z3::expr> fl;
      for (std::uint8_t f = 0; f < kFlags; ++f) {
        fl.push_back(c_.bool_const(fmt::format("junk.{}.{}", FlagName(static_cast<Flag>(f)), k).c_str()));
      }
      groups.push_back(flags(fl, junk.Flags));
      z3::expr left = c_.bool_val(true);
      auto put = [&](const z3::expr &at, std::uint32_t v) {
        for (unsigned i = 0; i < 4; ++i) {
          left = left && z3::select(e.Byte, (at + bv(i)).simplify()) == bv((v >> (8 * i)) & 0xFF, 8);
        }
      };
      const z3::expr slots = (e.Address - bv(4 * static_cast<std::uint32_t>(junk.SlotCount))).simplify();
      put((slots - bv(4)).simplify(), call.ReturnTo);
      for (std::size_t i = 0; i < junk.SlotCount; ++i) put((slots + bv(4 * static_cast<std::uint32_t>(i))).simplify(), junk.Slots[i]);
      groups.push_back(left);
      ++k;
    }
    return groups;
  }

  // A model of `facts`, preferring machines the emulator replays as they
  // stand: first at the emulator's own entry esp, then anywhere in its
  // stack, then any tidy machine, then any. Within each, the emulator's own
  // junk (`emulator`, group by group) and then the usual bases, each kept
  // only where the machine still breaks the proof: the verdict is the
  // solver's before any preference, only the machine reported changes.
  struct Found {
    z3::model Model;
    bool EspMatters, Replayable;
  };
  std::optional<Found> Model(std::vector<z3::expr> facts, const std::vector<const GuestLayout *> &layouts,
                             const std::vector<z3::expr> &emulator = {}) {
    const z3::expr tidy = TidyMachine(c_, sym_.Inputs(sheet_));
    const GuestLayout &g = *layouts.front();
    const z3::expr esp0 = sym_.Esp0;
    z3::expr own = esp0 == c_.bv_val(g.EntryEsp, 32);
    z3::expr window = z3::uge(esp0, c_.bv_val(g.StackBase + options_.FrameBytes, 32)) &&
                      z3::ule(esp0, c_.bv_val(g.EntryEsp, 32));
    for (const GuestLayout *other : layouts) {
      own = own && esp0 == c_.bv_val(other->EntryEsp, 32);
      window = window && z3::uge(esp0, c_.bv_val(other->StackBase + options_.FrameBytes, 32)) &&
               z3::ule(esp0, c_.bv_val(other->EntryEsp, 32));
    }
    // Then, block by block, where a machine has them unless told otherwise:
    // a counterexample there reads as the inputs that matter changed.
    const MachineConfig usual;
    const auto in = sym_.Inputs(sheet_);
    auto word = [&](Input lo, Input hi, std::uint16_t v) {
      return in[static_cast<int>(lo)] == c_.bv_val(expect::Lo(v), 8) &&
             in[static_cast<int>(hi)] == c_.bv_val(expect::Hi(v), 8);
    };
    const z3::expr usual_blocks[] = {word(Input::kPm1EvtLo, Input::kPm1EvtHi, usual.Pm1EvtBase),
                                     word(Input::kPm1CntLo, Input::kPm1CntHi, usual.Pm1CntBase),
                                     word(Input::kGpe0Lo, Input::kGpe0Hi, usual.Gpe0Base)};
    // Then at any esp `dispatch --entry-esp` lays a stack out at, by the
    // emulator's own list of what that stack keeps clear of, with the
    // proof's whole frame below it: the pages from FrameBytes below esp to
    // the top of the caller's frame (64-bit sums, which do not wrap).
    z3::expr placeable = c_.bool_val(true);
    const z3::expr e = z3::zext(esp0, 32);
    const z3::expr low = (e - c_.bv_val(options_.FrameBytes, 64)) & c_.bv_val(~std::uint64_t{kPage - 1}, 64);
    const z3::expr top = (e + c_.bv_val(kCallerFrameBytes + kPage - 1, 64)) & c_.bv_val(~std::uint64_t{kPage - 1}, 64);
    for (const GuestLayout *layout : layouts) {
      for (const MappedPiece &piece : StackNeighbours(*layout)) {
        placeable = placeable && (z3::ule(top, c_.bv_val(piece.First, 64)) || z3::uge(low, c_.bv_val(piece.End, 64)));
      }
    }
    struct Try {
      std::optional<z3::expr> Facts;
      bool EspMatters, Replayable;
    };
    const std::vector<Try> tries = {{tidy && own, false, true}, {tidy && window, true, true},
                                    {tidy && placeable, true, true}, {tidy, true, false},
                                    {std::nullopt, true, false}};
    for (const Try &t : tries) {
      std::vector<z3::expr> q = facts;
      if (t.Facts) q.push_back(*t.Facts);
      std::optional<z3::model> m;
      if (solver_.Check(q, &m) != Solver::Result::kSat) continue;
      if (!emulator.empty()) {
        std::vector<z3::expr> all = q;
        all.insert(all.end(), emulator.begin(), emulator.end());
        std::optional<z3::model> better;
        if (solver_.Check(all, &better) == Solver::Result::kSat) {
          q = all;
          m = better;
        } else {
          for (const z3::expr &group : emulator) {
            q.push_back(group);
            if (solver_.Check(q, &better) == Solver::Result::kSat) {
              m = better;
            } else {
              q.pop_back();
            }
          }
        }
      }
      for (const z3::expr &block : usual_blocks) {
        q.push_back(block);
        std::optional<z3::model> better;
        if (solver_.Check(q, &better) == Solver::Result::kSat) {
          m = better;
        } else {
          q.pop_back();
        }
      }
      return Found{*m, t.EspMatters, t.Replayable};
    }
    return std::nullopt;
  }

  std::uint64_t Eval(const z3::model &m, const z3::expr &e) { return m.eval(e, true).get_numeral_uint64(); }

  std::array<std::uint8_t, kInputs> InputsOf(const z3::model &m) {
    const auto in = sym_.Inputs(sheet_);
    std::array<std::uint8_t, kInputs> out{};
    for (std::size_t i = 0; i < kInputs; ++i) out[i] = static_cast<std::uint8_t>(Eval(m, in[i]));
    return out;
  }

  // What the path does on the model's machine, as a dispatch shows it.
  sweep::Dispatched Concrete(const z3::model &m, const PathState &p, const MachineConfig &machine,
                             std::optional<Violation> broken) {
    sweep::Dispatched d;
    ChipsetModel chipset(machine);
    for (const Call &call : p.Calls) {
      const IoAccess a{call.Op, Eval(m, call.Port), Eval(m, call.Data)};
      if (IsRead(a.Op)) {
        chipset.Read(a.Op, a.Port);
      } else {
        chipset.Write(a.Op, a.Port, a.Data);
      }
      d.Result.Trace.push_back(a);
    }
    d.ReEnteredS3 = chipset.S3Entries() > 0;
    // Returned as a dispatch sees it: to the caller's return address on
    // this machine, whichever obligation the machine is shown for.
    const bool returned = p.Returned && !(p.Stop && !p.Stop->IsUndecided) &&
                          (!broken || *broken != Violation::kReturnAddress) &&
                          Eval(m, *p.ReturnTarget) == Eval(m, sym_.ReturnAddress);
    d.Result.End = returned ? DispatchEnd::kReturned : DispatchEnd::kFaulted;
    if (returned) d.Result.Status = Eval(m, p.Cpu.Regs[kEax]);
    if (broken && *broken != Violation::kAccessSequence && *broken != Violation::kDecision) {
      Breach b;
      b.Kind = BreachOf(*broken);
      d.Result.Breaches.push_back(b);
    }
    if (returned && d.Result.Status != 0 && (!broken || *broken != Violation::kStatus)) {
      Breach b;
      b.Kind = BreachKind::kStatusNotSuccess;
      d.Result.Breaches.push_back(b);
    }
    return d;
  }

  Counterexample Counter(const Explorer &e, const PathState &p, std::size_t index, Obligation o, Violation v,
                         const std::optional<z3::expr> &must, const std::string &reg,
                         const std::optional<z3::expr> &address, std::uint32_t rva, const std::string &text) {
    std::vector<z3::expr> facts = p.Constraint;
    if (must) facts.push_back(!*must);
    Counterexample cx;
    cx.Broken = o;
    cx.What = v;
    cx.Register = reg;
    cx.Rva = rva;
    cx.Instruction = text;
    cx.Path = index;
    cx.LoadAddress = e.Layout().LoadAddress;
    auto found = Model(facts, {&e.Layout()}, EmulatorGroups(p, e.Layout()));
    if (!found) return cx;  // the solver gave up on a model it had: reported as found, without a machine
    const z3::model &m = found->Model;
    cx.Inputs = InputsOf(m);
    cx.Machine = MachineOf(cx.Inputs);
    cx.EntryEsp = static_cast<std::uint32_t>(Eval(m, sym_.Esp0));
    cx.EntryEspMatters = found->EspMatters;
    cx.Replayable = found->Replayable;
    if (address) cx.Address = Eval(m, *address);
    cx.Predicted = Concrete(m, p, cx.Machine, v);
    cx.DataSheet = sweep::Expected(cx.Machine);
    cx.First = sweep::FirstDisagreement(cx.Predicted, cx.DataSheet);
    return cx;
  }

 private:
  ProveOptions options_;
  z3::context c_;
  Solver solver_;
  Symbols sym_;
  SymbolicDataSheet sheet_;
};

std::int64_t Depth(const PathState &p) { return -p.Deepest; }

}  // namespace

const char *AnswerToken(Answer a) {
  switch (a) {
    case Answer::kProved: return "proved";
    case Answer::kDisproved: return "disproved";
    case Answer::kUndecided: return "undecided";
  }
  return "?";
}

const char *ObligationToken(Obligation o) {
  switch (o) {
    case Obligation::kAccesses: return "accesses";
    case Obligation::kDecision: return "decision";
    case Obligation::kReturnValue: return "return_value";
    case Obligation::kCallingConvention: return "calling_convention";
    case Obligation::kMemory: return "memory";
    case Obligation::kInstructions: return "instructions";
    case Obligation::kStackBound: return "stack_bound";
  }
  return "?";
}

const char *ViolationToken(Violation v) {
  switch (v) {
    case Violation::kAccessSequence: return "access_sequence";
    case Violation::kDecision: return "decision";
    case Violation::kStatus: return "status";
    case Violation::kCalleeSaved: return "callee_saved";
    case Violation::kEspAtReturn: return "esp_at_return";
    case Violation::kReturnAddress: return "return_address";
    case Violation::kDfAtReturn: return "df_at_return";
    case Violation::kDfAtCall: return "df_at_call";
    case Violation::kWrongPeiServices: return "wrong_pei_services";
    case Violation::kWrongThis: return "wrong_this";
    case Violation::kMemberForbidden: return "member_forbidden";
    case Violation::kPeiServiceCalled: return "pei_service_called";
    case Violation::kCallOutside: return "call_outside";
    case Violation::kCallerFrameWrite: return "caller_frame_write";
    case Violation::kWriteBelowEsp: return "write_below_esp";
    case Violation::kWriteOutsideStack: return "write_outside_stack";
    case Violation::kReadNotPermitted: return "read_not_permitted";
    case Violation::kForbiddenInstruction: return "forbidden_instruction";
  }
  return "?";
}

const char *StopToken(Stop s) {
  switch (s) {
    case Stop::kNotModelled: return "not_modelled";
    case Stop::kInstructionBound: return "instruction_bound";
    case Stop::kPathBound: return "path_bound";
    case Stop::kUnresolvedTarget: return "unresolved_target";
    case Stop::kUnresolvedAddress: return "unresolved_address";
    case Stop::kStackBound: return "stack_bound";
    case Stop::kSolverUnknown: return "solver_unknown";
  }
  return "?";
}

namespace {

// The proof with the image loaded at `load`: its paths, obligations, and
// the first counterexample or stop. Without `find_machine` a breach is
// counted and placed but no machine is searched for: the report already
// has the one it shows, and the search for a replayable machine is most of
// a disproof's time.
llvm::Expected<ProofReport> ProveAt(const PeImage &image, std::uint32_t load, const ProveOptions &options,
                                    bool find_machine) {
  const auto start = Clock::now();
  auto layout = LayOutGuest(image, load);
  if (!layout) return layout.takeError();
  ProofReport report;
  report.Path = image.Path();
  report.ImageBase = image.ImageBase();
  report.EntryRva = image.EntryRva();
  report.Options = options;
  try {
    Proof proof(options);
    Explorer explorer(proof.Sym(), proof.Solve(), image, *layout, options);
    explorer.Run();
    std::map<Obligation, ObligationResult> results;
    for (Obligation o : kObligations) results[o] = {o, Answer::kProved, 0, 0};
    auto held = [&](Obligation o) {
      ++results[o].PathsChecked;
      ++results[o].PathsHeld;
    };
    auto broke = [&](Obligation o) {
      ++results[o].PathsChecked;
      results[o].Result = Answer::kDisproved;
    };
    bool undecided = explorer.Bound().has_value(), disproved = false;
    if (undecided) report.Stopped = *explorer.Bound();
    const auto &paths = explorer.Paths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const PathState &p = paths[i];
      PathReport pr;
      pr.Instructions = p.Steps;
      pr.Accesses = p.Calls.size();
      pr.ReSuspends = p.Calls.size() > proof.Sheet().Normal.size();
      pr.Returned = p.Returned;
      pr.StackBytes = static_cast<std::uint32_t>(Depth(p));
      pr.Branches = p.Branches;
      report.StackBytes = std::max(report.StackBytes, pr.StackBytes);
      report.Paths.push_back(pr);
      if (p.Stop) {
        const Finding &f = *p.Stop;
        if (f.IsUndecided) {
          undecided = true;
          if (!report.Stopped) {
            report.Stopped = f.Stopped;
            report.Stopped->Path = i;
          }
          if (f.Stopped.Why == Stop::kStackBound) results[Obligation::kStackBound].Result = Answer::kUndecided;
        } else {
          broke(f.Broken);
          if (!report.Counter && find_machine) {
            report.Counter = proof.Counter(explorer, p, i, f.Broken, f.What, f.MustHold, "", f.Address, f.Rva,
                                           f.Instruction);
          }
          disproved = true;
        }
        continue;
      }
      held(Obligation::kMemory);
      held(Obligation::kInstructions);
      held(Obligation::kStackBound);
      std::map<Obligation, bool> ok;
      for (const EndCheck &check : proof.EndChecks(p)) {
        if (ok.count(check.Id) && !ok[check.Id]) continue;  // one counterexample per obligation and path
        std::vector<z3::expr> q = p.Constraint;
        q.push_back(!check.MustHold);
        const Solver::Result r = proof.Solve().Check(q);
        if (r == Solver::Result::kUnknown) {
          undecided = true;
          ok[check.Id] = false;
          if (!report.Stopped) {
            Undecided u;
            u.Why = Stop::kSolverUnknown;
            u.Rva = p.ReturnRva;
            u.Path = i;
            report.Stopped = u;
          }
          results[check.Id].Result = Answer::kUndecided;
          continue;
        }
        if (!ok.count(check.Id)) ok[check.Id] = true;
        if (r == Solver::Result::kSat) {
          ok[check.Id] = false;
          disproved = true;
          if (!report.Counter && find_machine) {
            const Decoded d = DecodeAt(image.Memory.data() + p.ReturnRva,
                                       std::min<std::size_t>(15, image.Memory.size() - p.ReturnRva),
                                       layout->LoadAddress + p.ReturnRva);
            report.Counter = proof.Counter(explorer, p, i, check.Id, check.What, check.MustHold, check.Register,
                                           std::nullopt, p.ReturnRva, d.Text);
          }
        }
      }
      for (const auto &[id, good] : ok) {
        if (good) {
          held(id);
        } else if (results[id].Result != Answer::kUndecided) {
          broke(id);
        }
      }
    }
    for (Obligation o : kObligations) {
      ObligationResult r = results[o];
      if (r.Result == Answer::kProved && (r.PathsChecked < paths.size() || explorer.Bound())) r.Result = Answer::kUndecided;
      report.Obligations.push_back(r);
    }
    report.InstructionsModelled = explorer.Modelled();
    report.Result = disproved ? Answer::kDisproved : undecided ? Answer::kUndecided : Answer::kProved;
    report.Time = proof.Solve().Time();
  } catch (const z3::exception &e) {
    return BadInput(fmt::format("{}: the solver failed: {}", image.Path(), e.msg()));
  }
  report.Time.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report.LoadAddresses.push_back({load, report.Result, report.Paths.size()});
  if (report.Stopped) report.StopLoadAddress = load;
  return report;
}

// `other`, the proof at another load address, folded into `into`: an
// obligation holds where it holds at every address, the first
// counterexample and the first stop are kept, and the answer is the worst.
void Fold(ProofReport &into, ProofReport other) {
  into.LoadAddresses.push_back(other.LoadAddresses.front());
  for (std::size_t i = 0; i < into.Obligations.size() && i < other.Obligations.size(); ++i) {
    ObligationResult &a = into.Obligations[i];
    const ObligationResult &b = other.Obligations[i];
    a.PathsHeld += b.PathsHeld;
    a.PathsChecked += b.PathsChecked;
    if (a.Result == Answer::kDisproved || b.Result == Answer::kDisproved) {
      a.Result = Answer::kDisproved;
    } else if (b.Result == Answer::kUndecided) {
      a.Result = Answer::kUndecided;
    }
  }
  if (!into.Counter && other.Counter) into.Counter = std::move(other.Counter);
  if (!into.Stopped && other.Stopped) {
    into.Stopped = std::move(other.Stopped);
    into.StopLoadAddress = other.StopLoadAddress;
  }
  into.StackBytes = std::max(into.StackBytes, other.StackBytes);
  into.Result = (into.Result == Answer::kDisproved || other.Result == Answer::kDisproved) ? Answer::kDisproved
                : (into.Result == Answer::kUndecided || other.Result == Answer::kUndecided)  ? Answer::kUndecided
                                                                                              : Answer::kProved;
  into.Time.SolverSeconds += other.Time.SolverSeconds;
  into.Time.Queries += other.Time.Queries;
}

}  // namespace

llvm::Expected<ProofReport> ProveImage(const PeImage &image, const ProveOptions &options) {
  const auto start = Clock::now();
  std::vector<std::uint32_t> others;
  if (options.AtOtherLoadAddresses) {
    others = sweep::OtherLoadAddresses(image.ImageBase(), image.SizeOfImage(), options.OtherLoadAddresses);
  }
  // Each address its own solver and explorer, one after the other: the
  // decoder they share is set up once per process for one caller at a time.
  auto report = ProveAt(image, image.ImageBase(), options, true);
  if (!report) return report.takeError();
  // A machine that breaks it at its base answers for every address: the
  // others would only cost the time of the same disproof again.
  if (report->Result == Answer::kDisproved) others.clear();
  for (const std::uint32_t load : others) {
    auto there = ProveAt(image, load, options, !report->Counter);
    if (!there) return there.takeError();
    Fold(*report, std::move(*there));
  }
  report->Time.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return report;
}

llvm::Expected<ProofReport> ProveImageFile(const std::string &path, const ProveOptions &options) {
  auto image = LoadPeImage(path);
  if (!image) return image.takeError();
  return ProveImage(**image, options);
}

EquivalenceReport ProveEquivalence(const PeImage &a, const PeImage &b, const ProveOptions &options) {
  const auto start = Clock::now();
  EquivalenceReport report;
  auto la = LayOutGuest(a, a.ImageBase());
  auto lb = LayOutGuest(b, b.ImageBase());
  if (!la || !lb) {
    llvm::consumeError(la.takeError());
    llvm::consumeError(lb.takeError());
    Undecided u;
    u.Why = Stop::kNotModelled;
    report.Stopped = u;
    return report;
  }
  try {
    Proof proof(options);
    z3::context &c = proof.C();
    Explorer first(proof.Sym(), proof.Solve(), a, *la, options), second(proof.Sym(), proof.Solve(), b, *lb, options);
    first.Run();
    second.Run();
    report.FirstPaths = first.Paths().size();
    report.SecondPaths = second.Paths().size();
    auto stopped = [&](const Explorer &e, bool in_second) {
      if (report.Stopped) return;
      if (e.Bound()) {
        report.Stopped = *e.Bound();
        report.StoppedInSecond = in_second;
        return;
      }
      for (std::size_t i = 0; i < e.Paths().size(); ++i) {
        const auto &s = e.Paths()[i].Stop;
        if (s && s->IsUndecided) {
          report.Stopped = s->Stopped;
          report.Stopped->Path = i;
          report.StoppedInSecond = in_second;
          return;
        }
      }
    };
    stopped(first, false);
    stopped(second, true);
    // Both paths end the same way, with the same accesses, and the same eax
    // where they return.
    auto agree = [&](const PathState &x, const PathState &y) {
      const bool x_ret = x.Returned && !x.Stop, y_ret = y.Returned && !y.Stop;
      if (x_ret != y_ret || x.Calls.size() != y.Calls.size()) return c.bool_val(false);
      z3::expr all = c.bool_val(true);
      for (std::size_t i = 0; i < x.Calls.size(); ++i) {
        if (x.Calls[i].Op != y.Calls[i].Op) return c.bool_val(false);
        all = all && x.Calls[i].Port == y.Calls[i].Port && x.Calls[i].Data == y.Calls[i].Data;
      }
      if (x_ret) all = all && x.Cpu.Regs[kEax] == y.Cpu.Regs[kEax];
      return all;
    };
    bool unknown = false;
    for (const PathState &x : first.Paths()) {
      if (x.Stop && x.Stop->IsUndecided) continue;
      for (const PathState &y : second.Paths()) {
        if (y.Stop && y.Stop->IsUndecided) continue;
        std::vector<z3::expr> q = x.Constraint;
        q.insert(q.end(), y.Constraint.begin(), y.Constraint.end());
        if (proof.Solve().Check(q) == Solver::Result::kUnsat) continue;  // no machine takes both
        ++report.PathPairs;
        q.push_back(!agree(x, y));
        const Solver::Result r = proof.Solve().Check(q);
        if (r == Solver::Result::kUnknown) unknown = true;
        if (r != Solver::Result::kSat || report.Counter) continue;
        std::vector<z3::expr> emulator = proof.EmulatorGroups(x, first.Layout());
        for (const z3::expr &group : proof.EmulatorGroups(y, second.Layout())) emulator.push_back(group);
        auto found = proof.Model(q, {&first.Layout(), &second.Layout()}, emulator);
        EquivalenceCounterexample cx;
        if (found) {
          const z3::model &m = found->Model;
          cx.Inputs = proof.InputsOf(m);
          cx.Machine = MachineOf(cx.Inputs);
          cx.EntryEsp = static_cast<std::uint32_t>(proof.Eval(m, proof.Sym().Esp0));
          cx.EntryEspMatters = found->EspMatters;
          cx.Replayable = found->Replayable;
          cx.First = proof.Concrete(m, x, cx.Machine, std::nullopt);
          cx.Second = proof.Concrete(m, y, cx.Machine, std::nullopt);
          cx.Where = sweep::FirstDisagreement(cx.First, cx.Second);
        }
        report.Counter = cx;
      }
    }
    if (unknown && !report.Stopped) {
      Undecided u;
      u.Why = Stop::kSolverUnknown;
      report.Stopped = u;
    }
    report.Result = report.Counter ? Answer::kDisproved : report.Stopped ? Answer::kUndecided : Answer::kProved;
    report.Time = proof.Solve().Time();
  } catch (const z3::exception &e) {
    Undecided u;
    u.Why = Stop::kSolverUnknown;
    u.Instruction = e.msg();
    report.Stopped = u;
    report.Result = Answer::kUndecided;
  }
  report.Time.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return report;
}

}  // namespace s3wake::prover
