// `prove`'s report: the answer, the paths, each obligation, and the machine
// that breaks one (with the command and the machine file that replay it) or
// what stopped the proof; and the equivalence proof `diff` adds.
#include <fmt/format.h>

#include "support/hex_values.h"
#include "report_printer/model_words.h"
#include "report_printer/printer.h"
#include "report_printer/vocabulary.h"
#include "simulator/machine.h"

namespace s3wake::report {
namespace {

using prover::Answer;
using prover::Obligation;
using prover::Stop;
using prover::Violation;

const char *AnswerWords(Answer a) {
  switch (a) {
    case Answer::kProved: return "PROVED";
    case Answer::kDisproved: return "DISPROVED";
    case Answer::kUndecided: return "UNDECIDED";
  }
  return "?";
}

const char *ObligationWords(Obligation o) {
  switch (o) {
    case Obligation::kAccesses: return "the data sheet's accesses (member, width, 64-bit port, value, order, count)";
    case Obligation::kDecision: return "the decision (re-suspend exactly on 0x0C and board bit 4 clear)";
    case Obligation::kReturnValue: return "the return value EFI_SUCCESS";
    case Obligation::kCallingConvention: return "the calling convention (ebx esi edi ebp, esp + 4, DF, PeiServices, This)";
    case Obligation::kMemory: return "memory (writes in the frame below ESP0 and esp; reads of the image, stack, CpuIo, PPI)";
    case Obligation::kInstructions: return "no in, out, ins, outs, int, hlt or undefined instruction";
    case Obligation::kStackBound: return "the stack bound";
  }
  return "?";
}

std::string ViolationWords(const prover::Counterexample &c) {
  switch (c.What) {
    case Violation::kAccessSequence: return "the accesses are not the data sheet's";
    case Violation::kDecision: return "it re-suspends against the rule, or does not where the rule says to";
    case Violation::kStatus: return "it returns a status other than EFI_SUCCESS";
    case Violation::kCalleeSaved: return fmt::format("it returns with {} not as the caller left it", c.Register);
    case Violation::kEspAtReturn: return "it returns with esp other than the entry's + 4";
    case Violation::kReturnAddress: return "its ret does not go back to the caller";
    case Violation::kDfAtReturn: return "it returns with DF set";
    case Violation::kDfAtCall: return "it calls the CPU I/O service with DF set";
    case Violation::kWrongPeiServices: return fmt::format("it passes PeiServices 0x{:08X}, not the one it was given", c.Address);
    case Violation::kWrongThis: return fmt::format("it passes This 0x{:08X}, not the PPI", c.Address);
    case Violation::kMemberForbidden: return "it calls a CPU I/O member other than IoRead8, IoWrite8, IoWrite16, IoWrite32";
    case Violation::kPeiServiceCalled: return "it calls a PEI service";
    case Violation::kCallOutside: return fmt::format("it calls or jumps to 0x{:08X}, outside the image", c.Address);
    case Violation::kCallerFrameWrite: return fmt::format("it writes at 0x{:08X}, at or above the entry esp", c.Address);
    case Violation::kWriteBelowEsp: return fmt::format("it writes at 0x{:08X}, below esp", c.Address);
    case Violation::kWriteOutsideStack: return fmt::format("it writes at 0x{:08X}, outside its stack", c.Address);
    case Violation::kReadNotPermitted: return fmt::format("it reads at 0x{:08X}, which it may not", c.Address);
    case Violation::kForbiddenInstruction: return "it reaches an instruction the contract forbids";
  }
  return "?";
}

std::string StopWords(const prover::Undecided &u) {
  switch (u.Why) {
    case Stop::kNotModelled: return "an instruction outside the model";
    case Stop::kInstructionBound: return fmt::format("a path ran {} instructions, the bound", u.Bound);
    case Stop::kPathBound: return fmt::format("more than {} paths, the bound", u.Bound);
    case Stop::kUnresolvedTarget: return "a call, jump or return whose target is not one address";
    case Stop::kUnresolvedAddress: return "a memory access that may lie in more than one region";
    case Stop::kStackBound: return fmt::format("the stack went deeper than {} bytes below the entry esp, the bound", u.Bound);
    case Stop::kSolverUnknown: return "the solver gave no answer in time";
  }
  return "?";
}

std::string HexBytes(const std::vector<std::uint8_t> &bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

Value Micros(double seconds) { return Value::Count(static_cast<std::uint64_t>(seconds * 1e6 + 0.5)); }

void TimeLine(Writer &w, const prover::Timing &t) {
  const double share = t.Seconds > 0 ? 100.0 * t.SolverSeconds / t.Seconds : 0;
  w.Line("Time:   ", "{time_us}, the solver {solver_time_us} in {queries} queries",
         {{"time_us", Micros(t.Seconds).Worded(fmt::format("{:.3f} s", t.Seconds))},
          {"solver_time_us", Micros(t.SolverSeconds).Worded(fmt::format("{:.3f} s ({:.0f}%)", t.SolverSeconds, share))},
          {"queries", Value::Count(t.Queries)}});
}

void StoppedLines(Writer &w, const prover::Undecided &u, const std::string &which) {
  w.BeginObject("stopped");
  const bool at_instruction = !u.Instruction.empty();
  w.Line("Stopped: ", at_instruction ? which + "{why} at RVA {rva}: {instruction} ({instruction_bytes}{opcode})"
                                     : which + "{why}{rva}{instruction}{instruction_bytes}{opcode}",
         {{"why", Value::Token(prover::StopToken(u.Why), StopWords(u))},
          {"rva", at_instruction ? AddressValue(u.Rva) : Value::Null("")},
          {"instruction", at_instruction ? Value::Text(u.Instruction) : Value::Null("")},
          {"instruction_bytes", at_instruction ? Value::Text(HexBytes(u.Bytes)) : Value::Null("")},
          {"opcode", u.Opcode.empty() ? Value::Null("") : Value::Text(u.Opcode).Worded(", " + u.Opcode)}});
  w.EndObject();
}

// The machine file that replays a counterexample, and the options that do.
nlohmann::ordered_json ReplayFile(MachineConfig m, bool esp, std::uint32_t entry_esp) {
  if (esp) m.EntryEsp = entry_esp;
  return simulator::MachineFileJson(m);
}

std::string ReplayOptions(const MachineConfig &m, bool esp, std::uint32_t entry_esp) {
  std::string out = fmt::format("--pm1-evt-base 0x{:04X} --pm1-cnt-base 0x{:04X} --gpe0-base 0x{:04X} "
                                "--sleep-type-byte 0x{:02X} --board 0x{:02X}",
                                m.Pm1EvtBase, m.Pm1CntBase, m.Gpe0Base, m.SleepTypeByte, m.BoardStatus.value_or(0xFF));
  if (esp) out += fmt::format(" --entry-esp 0x{:08X}", entry_esp);
  return out;
}

void MachineLines(Writer &w, const std::string &image, const MachineConfig &machine, std::uint32_t entry_esp,
                  bool matters, bool replayable) {
  w.Line("Machine: ", WordedMachine(machine), "machine");
  w.Line("Entry esp: ", matters ? "{entry_esp}{entry_esp_matters}" : "{entry_esp_matters}{entry_esp}",
         {{"entry_esp", AddressValue(entry_esp).Worded(matters ? fmt::format("0x{:08X}", entry_esp) : "")},
          {"entry_esp_matters", Value::Bool(matters, matters ? " (it matters: the emulator's own entry esp does not show it)"
                                                             : "any: the emulator's own shows it")}});
  w.Line("", "{replayable}",
         {{"replayable", Value::Bool(replayable, replayable ? "" : "Only a machine `dispatch` cannot build shows it.")}});
  w.Prose("Replay:  s3wake dispatch " + image + " " + ReplayOptions(machine, matters, entry_esp));
  w.Prose("Machine file: " + ReplayFile(machine, matters, entry_esp).dump());
}

void ProveLines(Writer &w, const prover::ProofReport &r) {
  w.BeginObject("image");
  w.Line("Image:  ", "{path} (base {image_base}, entry RVA {entry_rva})",
         {{"path", Value::Text(r.Path)}, {"image_base", AddressValue(r.ImageBase)}, {"entry_rva", AddressValue(r.EntryRva)}});
  w.EndObject();
  const char *what = r.Result == Answer::kProved
                         ? ": every obligation holds on every machine: any eight bytes read, any entry esp, any junk "
                           "the CPU I/O service leaves"
                     : r.Result == Answer::kDisproved ? ": a machine breaks an obligation"
                                                      : ": the proof stopped short; nothing is claimed";
  w.Line("Proof:  ", "{answer}", {{"answer", Value::Token(prover::AnswerToken(r.Result), std::string(AnswerWords(r.Result)) + what)}});
  std::vector<Fields> rows;
  for (std::size_t i = 0; i < r.Paths.size(); ++i) {
    const prover::PathReport &p = r.Paths[i];
    std::vector<Value> branches;
    for (const auto &[rva, taken] : p.Branches) {
      branches.push_back(Value::Object({{"rva", AddressValue(rva)}, {"taken", Value::Bool(taken)}},
                                       fmt::format("{:X}{}", rva, taken ? "+" : "-")));
    }
    rows.push_back({{"number", Value::Count(i + 1)},
                    {"instructions", Value::Count(p.Instructions)},
                    {"access_count", Value::Count(p.Accesses)},
                    {"re_suspend", Value::Bool(p.ReSuspends, p.ReSuspends ? "yes" : "no")},
                    {"returned", Value::Bool(p.Returned, p.Returned ? "yes" : "no")},
                    {"stack_bytes", Value::Bytes(p.StackBytes)},
                    {"branches", Value::List(branches, Value::List(branches).TableText())}});
  }
  w.Line("Paths:  ", "{path_count} feasible, {instructions_modelled} distinct instructions run",
         {{"path_count", Value::Count(r.Paths.size())}, {"instructions_modelled", Value::Count(r.InstructionsModelled)}});
  w.Rows("paths", "  ",
         {{"number", "Path", 4, true},
          {"instructions", "Instructions", 12, true},
          {"access_count", "Accesses", 8, true},
          {"re_suspend", "Re-suspends", 11},
          {"returned", "Returns", 7},
          {"stack_bytes", "Stack", 5, true},
          {"branches", "Branches (RVA, + taken)", 0}},
         rows);
  rows.clear();
  for (const prover::ObligationResult &o : r.Obligations) {
    rows.push_back({{"obligation", Value::Token(prover::ObligationToken(o.Id), ObligationWords(o.Id))},
                    {"answer", Value::Token(prover::AnswerToken(o.Result), AnswerWords(o.Result))},
                    {"paths_held", Value::Count(o.PathsHeld)},
                    {"paths_checked", Value::Count(o.PathsChecked)}});
  }
  w.Prose("Obligations, each a solver query per path that must be unsatisfiable:");
  w.Rows("obligations", "  ",
         {{"answer", "Answer", 9},
          {"paths_held", "Held", 4, true},
          {"paths_checked", "Of", 2, true},
          {"obligation", "Obligation", 0}},
         rows);
  w.Line("Stack:  ", "{stack_bytes} at the deepest below the entry esp (frame bound {frame_bytes})",
         {{"stack_bytes", Value::Bytes(r.StackBytes).Worded(fmt::format("{} bytes", r.StackBytes))},
          {"frame_bytes", Value::Bytes(r.Options.FrameBytes).Worded(fmt::format("{} bytes", r.Options.FrameBytes))}});
  if (!r.Counter) w.Line("", "{counterexample}", {{"counterexample", Value::Null("")}});
  if (r.Counter) {
    w.BeginObject("counterexample");
    const prover::Counterexample &c = *r.Counter;
    w.Line("Broken: ", "{obligation}: {violation}, at RVA {rva}: {instruction} (path {path_number})",
           {{"obligation", Value::Token(prover::ObligationToken(c.Broken), prover::ObligationToken(c.Broken))},
            {"violation", Value::Token(prover::ViolationToken(c.What), ViolationWords(c))},
            {"rva", AddressValue(c.Rva)},
            {"instruction", Value::Text(c.Instruction)},
            {"path_number", Value::Count(c.Path + 1)}});
    MachineLines(w, r.Path, c.Machine, c.EntryEsp, c.EntryEspMatters, c.Replayable);
    if (c.First) {
      w.Line("Parts:  ", "{disagreement}",
             {{"disagreement", WordedDisagreement(sweep::Parting(*c.First, c.Image, c.DataSheet), "the image",
                                                  "the data sheet")}});
    }
    w.EndObject();
  }
  if (!r.Stopped) w.Line("", "{stopped}", {{"stopped", Value::Null("")}});
  if (r.Stopped) StoppedLines(w, *r.Stopped, r.Result == Answer::kDisproved ? "a path also stopped: " : "");
  TimeLine(w, r.Time);
}

}  // namespace

void Print(std::ostream &os, const prover::ProofReport &proof, Style style) {
  Render(os, style, schema::kProve, [&](Writer &w) { ProveLines(w, proof); });
}

std::string ProveFailureLine(const prover::ProofReport &r) {
  if (r.Result == Answer::kDisproved && r.Counter) {
    const prover::Counterexample &c = *r.Counter;
    return fmt::format("{}: disproved: {} on {}{}", r.Path, ViolationWords(c), DescribeMachine(c.Machine),
                       c.EntryEspMatters ? fmt::format(", entry esp 0x{:08X}", c.EntryEsp) : "");
  }
  if (r.Result == Answer::kUndecided && r.Stopped) {
    const prover::Undecided &u = *r.Stopped;
    return fmt::format("{}: undecided: {}{}", r.Path, StopWords(u),
                       u.Instruction.empty() ? "" : fmt::format(" at RVA 0x{:08X}: {} ({})", u.Rva, u.Instruction,
                                                                HexBytes(u.Bytes)));
  }
  return "";
}

void ProofLines(Writer &w, const std::string &first_image, const prover::EquivalenceReport &r) {
  w.BeginObject("proof");
  const char *what = r.Result == Answer::kProved ? ": the same accesses and return value on every machine"
                     : r.Result == Answer::kDisproved ? ": a machine on which they part"
                                                      : ": the proof stopped short; nothing is claimed";
  w.Line("Proof:  ", "{answer} ({path_pairs} pairs of paths)",
         {{"answer", Value::Token(prover::AnswerToken(r.Result), std::string(AnswerWords(r.Result)) + what)},
          {"path_pairs", Value::Count(r.PathPairs)}});
  if (!r.Counter) w.Line("", "{counterexample}", {{"counterexample", Value::Null("")}});
  if (r.Counter) {
    w.BeginObject("counterexample");
    const prover::EquivalenceCounterexample &c = *r.Counter;
    MachineLines(w, first_image, c.Machine, c.EntryEsp, c.EntryEspMatters, c.Replayable);
    if (c.Where) {
      w.Line("Parts:  ", "{disagreement}",
             {{"disagreement", WordedDisagreement(sweep::Parting(*c.Where, c.First, c.Second), "the first image",
                                                  "the second")}});
    }
    w.EndObject();
  }
  if (!r.Stopped) w.Line("", "{stopped}", {{"stopped", Value::Null("")}});
  if (r.Stopped) StoppedLines(w, *r.Stopped, r.StoppedInSecond ? "in the second image: " : "in the first image: ");
  TimeLine(w, r.Time);
  w.EndObject();
}

}  // namespace s3wake::report
