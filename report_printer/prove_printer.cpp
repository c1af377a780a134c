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

// `loaded`, for a proof that ran at several load addresses: the image's
// base and where this stop was.
void StoppedLines(Writer &w, const prover::Undecided &u, const std::string &which,
                  std::optional<std::pair<std::uint32_t, std::uint32_t>> loaded = std::nullopt) {
  w.BeginObject("stopped");
  const bool at_instruction = !u.Instruction.empty();
  Fields fields{{"why", Value::Token(prover::StopToken(u.Why), StopWords(u))},
                {"rva", at_instruction ? AddressValue(u.Rva) : Value::Null("")},
                {"instruction", at_instruction ? Value::Text(u.Instruction) : Value::Null("")},
                {"instruction_bytes", at_instruction ? Value::Text(HexBytes(u.Bytes)) : Value::Null("")},
                {"opcode", u.Opcode.empty() ? Value::Null("") : Value::Text(u.Opcode).Worded(", " + u.Opcode)}};
  std::string where;
  if (loaded) {
    const auto [base, load] = *loaded;
    where = "{load_address}";
    fields.push_back({"load_address", AddressValue(load).Worded(
                                          load == base ? "" : fmt::format(" (loaded at 0x{:08X})", load))});
  }
  w.Line("Stopped: ", at_instruction ? which + "{why} at RVA {rva}: {instruction} ({instruction_bytes}{opcode})" + where
                                     : which + "{why}{rva}{instruction}{instruction_bytes}{opcode}" + where,
         fields);
  w.EndObject();
}

// The machine that replays a counterexample, as a machine file and as the
// options that do: the entry esp where it matters, the load address where
// the image is not at its base.
simulator::MachineDescription Replayed(const MachineConfig &m, bool esp, std::uint32_t entry_esp,
                                       std::optional<std::uint32_t> moved_to) {
  simulator::MachineDescription d;
  d.Config = m;
  d.Config.EntryEsp = esp ? std::optional<std::uint32_t>(entry_esp) : std::nullopt;
  d.LoadAddress = moved_to;
  return d;
}

std::string ReplayOptions(const simulator::MachineDescription &d) {
  const MachineConfig &m = d.Config;
  std::string out = fmt::format("--pm1-evt-base 0x{:04X} --pm1-cnt-base 0x{:04X} --gpe0-base 0x{:04X} "
                                "--sleep-type-byte 0x{:02X} --board 0x{:02X}",
                                m.Pm1EvtBase, m.Pm1CntBase, m.Gpe0Base, m.SleepTypeByte, m.BoardStatus.value_or(0xFF));
  if (m.EntryEsp) out += fmt::format(" --entry-esp 0x{:08X}", *m.EntryEsp);
  if (d.LoadAddress) out += fmt::format(" --load-address 0x{:08X}", *d.LoadAddress);
  return out;
}

// Where the image was loaded on a counterexample's machine: `base` is the
// image's, `load` the proof's address there.
struct Loaded {
  std::uint32_t Base, Load;
  std::optional<std::uint32_t> MovedTo() const { return Load == Base ? std::nullopt : std::optional<std::uint32_t>(Load); }
};

void MachineLines(Writer &w, const std::string &image, const MachineConfig &machine, std::uint32_t entry_esp,
                  bool matters, bool replayable, std::optional<Loaded> loaded = std::nullopt) {
  w.Line("Machine: ", WordedMachine(machine), "machine");
  w.Line("Entry esp: ", matters ? "{entry_esp}{entry_esp_matters}" : "{entry_esp_matters}{entry_esp}",
         {{"entry_esp", AddressValue(entry_esp).Worded(matters ? fmt::format("0x{:08X}", entry_esp) : "")},
          {"entry_esp_matters", Value::Bool(matters, matters ? " (it matters: the emulator's own entry esp does not show it)"
                                                             : "any: the emulator's own shows it")}});
  if (loaded) {
    const bool moved = loaded->MovedTo().has_value();
    // Said only where it is news, as dispatch says it: at the base the
    // image line says it all.
    w.Line("", "{load_address}",
           {{"load_address", AddressValue(loaded->Load)
                                 .Worded(moved ? fmt::format("Loaded:  at 0x{:08X}, not its base", loaded->Load) : "")}});
  }
  w.Line("", "{replayable}",
         {{"replayable", Value::Bool(replayable, replayable ? "" : "Only a machine `dispatch` cannot build shows it.")}});
  const simulator::MachineDescription replay =
      Replayed(machine, matters, entry_esp, loaded ? loaded->MovedTo() : std::nullopt);
  w.Prose("Replay:  s3wake dispatch " + image + " " + ReplayOptions(replay));
  w.Prose("Machine file: " + simulator::MachineFileJson(replay).dump());
}

void ProveLines(Writer &w, const prover::ProofReport &r) {
  w.BeginObject("image");
  w.Line("Image:  ", "{path} (base {image_base}, entry RVA {entry_rva})",
         {{"path", Value::Text(r.Path)}, {"image_base", AddressValue(r.ImageBase)}, {"entry_rva", AddressValue(r.EntryRva)}});
  w.EndObject();
  const char *what = r.Result == Answer::kProved
                         ? ": every obligation holds on every machine: any eight bytes read, any entry esp, any junk "
                           "the CPU I/O service leaves, at every load address below"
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
  std::vector<Fields> loads;
  for (const prover::LoadAddressProof &l : r.LoadAddresses) {
    const bool base = l.LoadAddress == r.ImageBase;
    loads.push_back({{"load_address", AddressValue(l.LoadAddress)
                                          .Worded(fmt::format("0x{:08X}{}", l.LoadAddress, base ? " (base)" : ""))},
                     {"answer", Value::Token(prover::AnswerToken(l.Result), AnswerWords(l.Result))},
                     {"path_count", Value::Count(l.Paths)}});
  }
  w.Prose(r.LoadAddresses.size() > 1 ? "Load addresses, the image's bytes at each as they are (no relocation applied):"
          : r.Result == Answer::kDisproved
              ? "Load addresses: the base alone, where a machine already breaks an obligation:"
              : "Load addresses: the base alone:");
  w.Rows("load_addresses", "  ",
         {{"load_address", "Load address", 17},
          {"answer", "Answer", 9},
          {"path_count", "Paths", 5, true}},
         loads);
  w.Line("Paths:  ", "{path_count} feasible at the base, {instructions_modelled} distinct instructions run",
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
    MachineLines(w, r.Path, c.Machine, c.EntryEsp, c.EntryEspMatters, c.Replayable, Loaded{r.ImageBase, c.LoadAddress});
    if (c.First) {
      w.Line("Parts:  ", "{disagreement}",
             {{"disagreement", WordedDisagreement(sweep::Parting(*c.First, c.Predicted, c.DataSheet), "the image",
                                                  "the data sheet")}});
    }
    w.EndObject();
  }
  if (!r.Stopped) w.Line("", "{stopped}", {{"stopped", Value::Null("")}});
  if (r.Stopped) {
    StoppedLines(w, *r.Stopped, r.Result == Answer::kDisproved ? "a path also stopped: " : "",
                 std::make_pair(r.ImageBase, r.StopLoadAddress));
  }
  TimeLine(w, r.Time);
}

}  // namespace

void Print(std::ostream &os, const prover::ProofReport &proof, Style style) {
  Render(os, style, schema::kProve, [&](Writer &w) { ProveLines(w, proof); });
}

std::string ProveFailureLine(const prover::ProofReport &r) {
  if (r.Result == Answer::kDisproved && r.Counter) {
    const prover::Counterexample &c = *r.Counter;
    return fmt::format("{}: disproved: {} on {}{}{}", r.Path, ViolationWords(c), DescribeMachine(c.Machine),
                       c.EntryEspMatters ? fmt::format(", entry esp 0x{:08X}", c.EntryEsp) : "",
                       c.LoadAddress != r.ImageBase ? fmt::format(", loaded at 0x{:08X}", c.LoadAddress) : "");
  }
  if (r.Result == Answer::kUndecided && r.Stopped) {
    const prover::Undecided &u = *r.Stopped;
    return fmt::format("{}: undecided: {}{}{}", r.Path, StopWords(u),
                       u.Instruction.empty() ? "" : fmt::format(" at RVA 0x{:08X}: {} ({})", u.Rva, u.Instruction,
                                                                HexBytes(u.Bytes)),
                       r.StopLoadAddress != r.ImageBase ? fmt::format(", loaded at 0x{:08X}", r.StopLoadAddress) : "");
  }
  return "";
}

simulator::MachineDescription ReplayMachine(const prover::ProofReport &r) {
  if (!r.Counter) return {};
  const prover::Counterexample &c = *r.Counter;
  return Replayed(c.Machine, c.EntryEspMatters, c.EntryEsp, Loaded{r.ImageBase, c.LoadAddress}.MovedTo());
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
