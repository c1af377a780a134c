#include "image_check/image_check.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "chipset_model/access_sequences.h"
#include "chipset_model/decision_rule.h"
#include "chipset_model/sweep_machines.h"
#include "emulator/image_runner.h"
#include "emulator/pe_image.h"
#include "support/text.h"
#include "wake_filter/module_identity.h"

namespace s3wake::image_check {
namespace {

namespace COFF = llvm::COFF;

std::string SectionFlags(std::uint32_t flags) {
  std::vector<std::string> words;
  if (flags & COFF::IMAGE_SCN_CNT_CODE) words.push_back("code");
  if (flags & COFF::IMAGE_SCN_CNT_INITIALIZED_DATA) words.push_back("initialized data");
  if (flags & COFF::IMAGE_SCN_CNT_UNINITIALIZED_DATA) words.push_back("uninitialized data");
  if (flags & COFF::IMAGE_SCN_MEM_READ) words.push_back("read");
  if (flags & COFF::IMAGE_SCN_MEM_WRITE) words.push_back("write");
  if (flags & COFF::IMAGE_SCN_MEM_EXECUTE) words.push_back("execute");
  if (flags & COFF::IMAGE_SCN_MEM_DISCARDABLE) words.push_back("discardable");
  std::string out;
  for (const auto &word : words) out += (out.empty() ? "" : ", ") + word;
  return out;
}

std::string SectionName(const pe::Section &s) { return Printable(s.Name); }

bool IsCode(const pe::Section &s) {
  return s.Has(COFF::IMAGE_SCN_CNT_CODE | COFF::IMAGE_SCN_MEM_EXECUTE | COFF::IMAGE_SCN_MEM_READ);
}

Property CheckHeader(const pe::PeFile &f, Rules rules) {
  Property p{PropertyId::kPeHeader, Verdict::kHolds, {}};
  std::vector<std::string> why;
  const pe::Headers &h = f.Header();
  if (h.Machine != COFF::IMAGE_FILE_MACHINE_I386) why.push_back(fmt::format("machine {}, not 0x014C (IA-32)", Hex(h.Machine, 4)));
  if (h.Pe32Plus()) why.push_back(fmt::format("optional header magic {} (PE32+), not 0x010B (PE32)", Hex(h.Magic, 4)));
  if (h.Subsystem != COFF::IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    why.push_back(fmt::format("subsystem {}, not 11 (EFI boot service driver)", h.Subsystem));
  }
  if (!(h.Characteristics & COFF::IMAGE_FILE_EXECUTABLE_IMAGE)) {
    why.push_back(fmt::format("characteristics {}: not marked executable", Hex(h.Characteristics, 4)));
  }
  // A volume puts a PE32's data on its section alignment, and the PEI core
  // runs it there: at any other base its sections are not aligned.
  if (h.ImageBase % h.SectionAlignment != 0) {
    why.push_back(fmt::format("ImageBase {} is not a multiple of its section alignment {}", Hex(h.ImageBase, 8),
                              Hex(h.SectionAlignment, 2)));
  }
  if (rules == Rules::kModule) {
    if (!(h.Characteristics & COFF::IMAGE_FILE_RELOCS_STRIPPED)) {
      why.push_back(fmt::format("characteristics {}: relocations not stripped", Hex(h.Characteristics, 4)));
    }
    if (h.DllCharacteristics & COFF::IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE) {
      why.push_back(fmt::format("DllCharacteristics {}: DYNAMIC_BASE set, but it runs at a fixed base",
                                Hex(h.DllCharacteristics, 4)));
    }
  }
  p.Outcome = why.empty() ? Verdict::kHolds : Verdict::kFails;
  p.Evidence = why;
  if (p.Holds() && rules == Rules::kModule) {
    p.Evidence.push_back(fmt::format(
        "machine 0x014C (IA-32), PE32, subsystem 11 (EFI boot service driver), characteristics {} "
        "(executable, relocations stripped), base {} fixed",
        Hex(h.Characteristics, 4), Hex(h.ImageBase, 8)));
  } else if (p.Holds()) {
    p.Evidence.push_back(fmt::format(
        "machine 0x014C (IA-32), PE32, subsystem 11 (EFI boot service driver), characteristics {} (executable), "
        "base {}",
        Hex(h.Characteristics, 4), Hex(h.ImageBase, 8)));
  }
  return p;
}

Property CheckSections(const pe::PeFile &f, Rules rules) {
  Property p{PropertyId::kSections, Verdict::kHolds, {}};
  std::vector<std::string> why, seen;
  for (const pe::Section &s : f.Sections()) {
    const std::string name = SectionName(s);
    seen.push_back(fmt::format("{} ({}, {} bytes at RVA {})", name, SectionFlags(s.Characteristics), s.VirtualSize,
                               Hex(s.VirtualAddress, 4)));
    if (rules != Rules::kModule) continue;
    if (!IsCode(s)) why.push_back(fmt::format("section {} is not read/execute code ({})", name, SectionFlags(s.Characteristics)));
    if (s.Has(COFF::IMAGE_SCN_MEM_WRITE)) why.push_back(fmt::format("section {} is writable", name));
    if (s.Characteristics & (COFF::IMAGE_SCN_CNT_INITIALIZED_DATA | COFF::IMAGE_SCN_CNT_UNINITIALIZED_DATA)) {
      why.push_back(fmt::format("section {} holds data", name));
    }
  }
  const pe::Headers &h = f.Header();
  const std::size_t count = f.Sections().size();
  if (rules == Rules::kModule) {
    if (count != 1) why.insert(why.begin(), fmt::format("{} sections, not one", count));
    if (h.SizeOfInitializedData != 0 || h.SizeOfUninitializedData != 0) {
      why.push_back(fmt::format("SizeOfInitializedData {}, SizeOfUninitializedData {}: not 0",
                                h.SizeOfInitializedData, h.SizeOfUninitializedData));
    }
  } else if (std::none_of(f.Sections().begin(), f.Sections().end(), IsCode)) {
    why.push_back("no read/execute code section");
  }
  p.Outcome = why.empty() ? Verdict::kHolds : Verdict::kFails;
  p.Evidence = why;
  std::string list;
  for (const auto &s : seen) list += (list.empty() ? "" : "; ") + s;
  p.Evidence.push_back(count == 1 && why.empty() ? "one section: " + list : "sections: " + list);
  return p;
}

Property CheckDirectories(const pe::PeFile &f, Rules rules) {
  Property p{PropertyId::kDirectories, Verdict::kHolds, {}};
  std::vector<std::string> why, present;
  for (unsigned i = 0; i < f.Directories().size(); ++i) {
    const pe::DataDirectory &d = f.Directories()[i];
    if (d.Empty()) continue;
    const std::string text =
        fmt::format("{} directory at RVA {}, {} bytes", pe::DirectoryName(i), Hex(d.Rva, 4), d.Size);
    // A PEI core applies base relocations and shows a debugger the debug
    // directory; it resolves no import and reads nothing else.
    const bool peim_may = i == COFF::BASE_RELOCATION_TABLE || i == COFF::DEBUG_DIRECTORY;
    if (rules == Rules::kModule) {
      why.push_back(text);
    } else if (!peim_may) {
      why.push_back(text + ": a PEI core reads no directory but base relocation and debug");
    } else {
      present.push_back(text);
    }
  }
  p.Outcome = why.empty() ? Verdict::kHolds : Verdict::kFails;
  p.Evidence = why;
  if (p.Holds() && rules == Rules::kModule) {
    p.Evidence.push_back(fmt::format(
        "{} directory entries, all empty: no import, export, base relocation or debug directory",
        f.Directories().size()));
  } else if (p.Holds()) {
    std::string list;
    for (const auto &d : present) list += (list.empty() ? "" : "; ") + d;
    p.Evidence.push_back(list.empty() ? "no directory" : list);
  }
  return p;
}

// The symbol a linker map puts at `address`. lld-link writes
// "0001:00000000  _S3WakeFilterEntry  fffc0200 f  s3_wake_filter.obj"; GNU ld
// writes "0xfffc0200  _S3WakeFilterEntry@8". Section names and object files
// on the same lines are not symbols.
std::optional<std::string> MapSymbolAt(std::istream &map, std::uint64_t address) {
  auto is_address = [address](const std::string &token) {
    std::string digits = token;
    if (digits.rfind("0x", 0) == 0) digits.erase(0, 2);
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    return std::stoull(digits, nullptr, 16) == address;
  };
  auto is_symbol = [](const std::string &token) {
    if (token.empty() || token[0] == '.' || token[0] == '*' || token[0] == '(') return false;
    if (token.find(':') != std::string::npos) return false;
    if (token.size() > 4 && (token.rfind(".obj") == token.size() - 4)) return false;
    if (token.size() > 2 && token.rfind(".o") == token.size() - 2) return false;
    const bool leading = std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_';
    return leading && token.find_first_not_of("0123456789abcdefABCDEFx") != std::string::npos;
  };
  std::size_t lines = 0;
  for (std::string line; std::getline(map, line) && lines < 1000000; ++lines) {
    std::istringstream fields(line);
    const std::vector<std::string> tokens{std::istream_iterator<std::string>(fields),
                                          std::istream_iterator<std::string>()};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!is_address(tokens[i])) continue;
      if (i > 0 && is_symbol(tokens[i - 1])) return tokens[i - 1];
      if (i + 1 < tokens.size() && is_symbol(tokens[i + 1])) return tokens[i + 1];
    }
  }
  return std::nullopt;
}

Property CheckEntry(const pe::PeFile &f, const Options &options, Rules rules) {
  Property p{PropertyId::kEntryPoint, Verdict::kHolds, {}};
  const pe::Headers &h = f.Header();
  const std::uint64_t entry = h.ImageBase + h.AddressOfEntryPoint;
  // Code the file holds: the zero-filled rest of a section is no code.
  std::string in_section;
  for (const pe::Section &s : f.Sections()) {
    if (h.AddressOfEntryPoint >= s.VirtualAddress && h.AddressOfEntryPoint - s.VirtualAddress < s.FileSize() &&
        s.Has(COFF::IMAGE_SCN_MEM_EXECUTE)) {
      in_section = SectionName(s);
    }
  }
  const std::string where = fmt::format("entry {} (RVA {})", Hex(entry, 8), Hex(h.AddressOfEntryPoint, 4));
  if (in_section.empty()) {
    p.Outcome = Verdict::kFails;
    p.Evidence.push_back(where + " is not in the file data of an executable section");
  } else {
    p.Evidence.push_back(where + ", in " + in_section);
  }
  // Named only when the file, or its linker's map, says what is there.
  std::optional<std::string> name;
  std::string source;
  if (!options.MapPath.empty()) {
    std::ifstream map(options.MapPath);
    if (!map) {
      p.Outcome = Verdict::kFails;
      p.Evidence.insert(p.Evidence.begin(), fmt::format("cannot read the map {}", options.MapPath));
      return p;
    }
    name = MapSymbolAt(map, entry);
    source = "the map " + options.MapPath;
    if (!name) {
      p.Outcome = Verdict::kFails;
      p.Evidence.insert(p.Evidence.begin(), fmt::format("{} names no symbol at {}", source, Hex(entry, 8)));
      return p;
    }
  } else {
    name = f.SymbolAt(h.AddressOfEntryPoint);
    source = "the file's symbol table";
  }
  if (!name) {
    p.Evidence.push_back("not named: the file has no symbol for it and no map was given");
    return p;
  }
  const std::string shown = Printable(*name);
  // IA-32 C names carry a leading underscore; a stdcall name also carries
  // "@<argument bytes>", and such an entry pops its own arguments.
  std::string plain = *name;
  if (!plain.empty() && plain[0] == '_') plain.erase(0, 1);
  if (plain.find('@') != std::string::npos) {
    p.Outcome = Verdict::kFails;
    p.Evidence.insert(p.Evidence.begin(),
                      fmt::format("{} names the entry {}: a stdcall name, but the PEI Foundation "
                                  "calls the entry with the C convention",
                                  source, shown));
  } else if (rules == Rules::kModule && plain != module::kEntrySymbol) {
    p.Outcome = Verdict::kFails;
    p.Evidence.insert(p.Evidence.begin(), fmt::format("{} names the entry {}, not {}", source, shown, module::kEntrySymbol));
  } else {
    p.Evidence.push_back(fmt::format("named {} by {}", shown, source));
  }
  return p;
}

// A PEI core runs the image where it lies in the volume: memory must be the
// file, byte for byte.
Property CheckRunInPlace(const pe::PeFile &f) {
  Property p{PropertyId::kRunInPlace, Verdict::kHolds, {}};
  const pe::Headers &h = f.Header();
  std::vector<std::string> why;
  if (h.SectionAlignment != h.FileAlignment) {
    why.push_back(fmt::format("SectionAlignment {} differs from FileAlignment {}: the loader would "
                              "have to move sections",
                              h.SectionAlignment, h.FileAlignment));
  }
  for (const pe::Section &s : f.Sections()) {
    const std::string name = SectionName(s);
    if (s.SizeOfRawData != 0 && s.PointerToRawData != s.VirtualAddress) {
      why.push_back(fmt::format("{} is at file offset {} but RVA {}", name, Hex(s.PointerToRawData, 4),
                                Hex(s.VirtualAddress, 4)));
    }
    if (s.FileSize() < s.MemorySize()) {
      why.push_back(fmt::format("{} has {} bytes in the file but {} in memory: the rest would be zero-filled",
                                name, s.SizeOfRawData, s.MemorySize()));
    }
  }
  const std::uint64_t file_bytes = f.Bytes().size();
  if (file_bytes < h.SizeOfImage) {
    why.push_back(fmt::format("SizeOfImage {} is more than the file's {} bytes", h.SizeOfImage, file_bytes));
  }
  p.Outcome = why.empty() ? Verdict::kHolds : Verdict::kFails;
  p.Evidence = why;
  if (p.Holds()) {
    p.Evidence.push_back(fmt::format(
        "file alignment = section alignment = {}, every section at the file offset equal to its RVA, "
        "nothing to zero-fill, SizeOfImage {} within the file's {} bytes",
        h.FileAlignment, h.SizeOfImage, file_bytes));
  }
  return p;
}

// The report of a file whose headers lie: the reader's finding fails the
// property it belongs to; nothing else can be judged.
CheckReport MalformedReport(const std::string &path, const MalformedInput &finding) {
  PropertyId failing = PropertyId::kPeHeader;
  switch (finding.Area()) {
    case InputArea::kPeHeader: failing = PropertyId::kPeHeader; break;
    case InputArea::kSections: failing = PropertyId::kSections; break;
    case InputArea::kDirectories: failing = PropertyId::kDirectories; break;
    case InputArea::kEntryPoint: failing = PropertyId::kEntryPoint; break;
    case InputArea::kLayout: failing = PropertyId::kRunInPlace; break;
    case InputArea::kNone: break;
  }
  CheckReport report;
  report.Path = path;
  report.Malformed = finding.message();
  for (const PropertyId id : kAllProperties) {
    if (id == failing) {
      report.Properties.push_back(
          {id, Verdict::kFails, {fmt::format("{} at 0x{:X}: {}", finding.Structure(), finding.Offset(), finding.Reason())}});
    } else {
      report.Properties.push_back(
          {id, Verdict::kNotRun, {fmt::format("not run: the headers do not hold (see {})", PropertyName(failing))}});
    }
  }
  return report;
}

// ---- Running the image -------------------------------------------------------

// The first access where a dispatch parts from what it must do, in one line.
std::string AccessDifference(const IoTrace &image, const IoTrace &expected, long at) {
  const auto index = static_cast<std::size_t>(at);
  auto shown = [&](const IoTrace &trace) { return index < trace.size() ? FormatAccess(trace[index]) : "no access"; };
  return fmt::format("access #{}: the image makes {}, the data sheet {}", at + 1, shown(image), shown(expected));
}

struct Case {
  MachineConfig Machine;
  IoTrace Expected;
};

std::vector<Case> BehaviourCases() {
  std::vector<Case> cases;
  std::vector<MachineConfig> machines = DecisionMachines(expect::DistinctBasesMachine(0, 0));
  for (const MachineConfig &m : CornerBaseMachines(expect::DistinctBasesMachine(0, 0))) machines.push_back(m);
  for (const MachineConfig &m : machines) {
    cases.push_back({m, expect::Dispatch(m, SleepTypeByteRead(m), ShouldReSuspend(m))});
  }
  return cases;
}

// What one worker saw.
struct Tally {
  std::size_t Dispatched = 0, Differing = 0, Breaking = 0;
  std::size_t FirstDiffering = SIZE_MAX, FirstBreaking = SIZE_MAX;
  std::string DifferingText, BreakingText;
  std::uint32_t DeepestStack = 0;
  std::size_t DeepestAt = SIZE_MAX;
  std::size_t Returned = 0;  // dispatches that came back: only their stack depth is whole
  std::set<IoOp> Members;
  std::size_t NoReturn = 0;  // a worker stops at kNoReturnStop of these
};

// An image that loops costs the whole instruction limit per dispatch: after
// this many the sweep has shown what it will show.
constexpr std::size_t kNoReturnStop = 16;

void RunCases(ImageRunner &runner, const std::vector<Case> &cases, std::size_t first, std::size_t last,
              Tally *t) {
  // `last` comes in by value: a run of dispatches that never return cuts it short.
  for (std::size_t i = first; i < last; ++i) {
    ChipsetModel model(cases[i].Machine);
    const DispatchResult r = runner.Dispatch(model);
    ++t->Dispatched;
    if (r.End == DispatchEnd::kNoReturn && ++t->NoReturn >= kNoReturnStop) last = i + 1;
    if (r.End == DispatchEnd::kReturned) ++t->Returned;
    for (const IoAccess &a : r.Trace) t->Members.insert(a.Op);
    if (t->DeepestAt == SIZE_MAX || r.StackBytes > t->DeepestStack) {
      t->DeepestAt = i;
      t->DeepestStack = r.StackBytes;
    }
    if (!r.KeptContract()) {
      if (t->Breaking++ == 0) {
        t->FirstBreaking = i;
        t->BreakingText = fmt::format("{}: {}", DescribeMachine(cases[i].Machine), FirstBreach(r));
      }
    }
    const long at = FirstDifference(r.Trace, cases[i].Expected);
    if (at >= 0 || r.End != DispatchEnd::kReturned) {
      if (t->Differing++ == 0) {
        t->FirstDiffering = i;
        t->DifferingText = fmt::format("{}: {}", DescribeMachine(cases[i].Machine),
                                       at >= 0 ? AccessDifference(r.Trace, cases[i].Expected, at) : FirstBreach(r));
      }
    }
  }
}

// Runs `cases` on `workers` engines of `image` at `load`; merges the tallies
// so that "first" means the lowest case index, as a single engine would see.
llvm::Expected<Tally> RunOnEngines(const PeImage &image, std::optional<std::uint32_t> load,
                                   const std::vector<Case> &cases, unsigned workers,
                                   std::uint64_t limit) {
  workers = std::max(1u, workers);
  std::vector<std::unique_ptr<ImageRunner>> runners;
  for (unsigned w = 0; w < workers; ++w) {
    std::string error;
    RunnerOptions options;
    options.LoadAddress = load;
    options.InstructionLimit = limit;
    auto runner = ImageRunner::FromImage(std::make_unique<PeImage>(image), &error, options);
    if (!runner) return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s", error.c_str());
    runners.push_back(std::move(runner));
  }
  std::vector<Tally> tallies(workers);
  std::vector<std::thread> threads;
  const std::size_t share = (cases.size() + workers - 1) / workers;
  for (unsigned w = 0; w < workers; ++w) {
    const std::size_t first = std::min(cases.size(), w * share);
    const std::size_t last = std::min(cases.size(), first + share);
    threads.emplace_back([&, w, first, last] { RunCases(*runners[w], cases, first, last, &tallies[w]); });
  }
  for (auto &thread : threads) thread.join();
  Tally all;
  for (const Tally &t : tallies) {  // in slice order: the first found is the lowest index
    all.Dispatched += t.Dispatched;
    all.NoReturn += t.NoReturn;
    all.Returned += t.Returned;
    if (all.Differing == 0 && t.Differing > 0) {
      all.FirstDiffering = t.FirstDiffering;
      all.DifferingText = t.DifferingText;
    }
    if (all.Breaking == 0 && t.Breaking > 0) {
      all.FirstBreaking = t.FirstBreaking;
      all.BreakingText = t.BreakingText;
    }
    all.Differing += t.Differing;
    all.Breaking += t.Breaking;
    if (t.DeepestAt != SIZE_MAX && (all.DeepestAt == SIZE_MAX || t.DeepestStack > all.DeepestStack)) {
      all.DeepestStack = t.DeepestStack;
      all.DeepestAt = t.DeepestAt;
    }
    all.Members.insert(t.Members.begin(), t.Members.end());
  }
  return all;
}

// Each case on one engine at `load`, every result kept.
llvm::Expected<std::vector<DispatchResult>> RunEach(const PeImage &image, std::optional<std::uint32_t> load,
                                                    const std::vector<Case> &cases, std::uint64_t limit) {
  std::string error;
  RunnerOptions options;
  options.LoadAddress = load;
  options.InstructionLimit = limit;
  auto runner = ImageRunner::FromImage(std::make_unique<PeImage>(image), &error, options);
  if (!runner) return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s", error.c_str());
  std::vector<DispatchResult> results;
  results.reserve(cases.size());
  for (const Case &c : cases) {
    ChipsetModel model(c.Machine);
    results.push_back(runner->Dispatch(model));
  }
  return results;
}

// The other-address cases: each decisive sleep byte x each kind of board
// answer, and the corner bases.
std::vector<Case> MovedCases(const std::vector<Case> &behaviour) {
  std::vector<Case> cases;
  for (const Case &c : behaviour) {
    const MachineConfig &m = c.Machine;
    const bool decisive_sleep = m.SleepTypeByte == 0x00 || m.SleepTypeByte == 0x0C ||
                                m.SleepTypeByte == 0x2C || m.SleepTypeByte == 0x0D;
    const std::uint8_t board = m.BoardStatus.value_or(0xFF);
    const bool decisive_board = board == 0x00 || board == 0x10 || board == 0xEF || board == 0xFF;
    const bool at_distinct_bases = m.Pm1EvtBase == 0x4410 && m.Pm1CntBase == 0x5524 && m.Gpe0Base == 0x6638;
    if (!at_distinct_bases || (decisive_sleep && decisive_board)) cases.push_back(c);
  }
  return cases;
}

std::vector<std::uint32_t> OtherLoadAddresses(const PeImage &image, const Options &options) {
  std::vector<std::uint32_t> candidates(options.OtherLoadAddresses.begin(), options.OtherLoadAddresses.end());
  for (const std::uint32_t extra : {0x20000000u, 0x00A00040u, 0x30000000u, 0x01000020u}) candidates.push_back(extra);
  const std::uint64_t base = image.ImageBase(), end = base + image.SizeOfImage();
  std::vector<std::uint32_t> chosen;
  for (const std::uint32_t load : candidates) {
    const std::uint64_t load_end = std::uint64_t{load} + image.SizeOfImage();
    const bool overlaps = load < end + 0x1000 && load_end + 0x1000 > base;
    if (overlaps || load_end > (std::uint64_t{1} << 32)) continue;
    if (std::find(chosen.begin(), chosen.end(), load) != chosen.end()) continue;
    chosen.push_back(load);
    if (chosen.size() == 2) break;
  }
  return chosen;
}

std::string MemberList(const std::set<IoOp> &members) {
  std::string out;
  for (const IoOp op : members) out += (out.empty() ? "" : ", ") + std::string(OpName(op));
  return out.empty() ? "none" : out;
}

// What every dispatch at the base shows: whether it kept the PEIM contract,
// and how deep its stack went.
void RunContractAndStack(const Tally &t, const std::vector<Case> &cases, const Options &options,
                         CheckReport *report) {
  Property contract{PropertyId::kPeimContract, t.Breaking == 0 ? Verdict::kHolds : Verdict::kFails, {}};
  if (t.Breaking > 0) {
    contract.Evidence.push_back(fmt::format("{} of {} dispatches break it; first: {}", t.Breaking, t.Dispatched,
                                            t.BreakingText));
  } else {
    contract.Evidence.push_back(fmt::format(
        "in {} dispatches: CPU I/O members called {} (of IoRead8, IoWrite8, IoWrite16, IoWrite32 "
        "allowed); nothing read from the services table but CpuIo; no PEI service called; ebx, esi, "
        "edi, ebp, esp and DF as the caller left them; EFI_SUCCESS; no write outside its own stack",
        t.Dispatched, MemberList(t.Members)));
  }
  report->Properties.push_back(contract);

  // A dispatch that stopped on a fault has not shown how deep it goes: with
  // none that returned there is nothing to hold to the bound.
  Property stack{PropertyId::kStackBound, Verdict::kNotRun, {}};
  if (t.Returned == 0) {
    stack.Evidence.push_back(fmt::format("not run: none of the {} dispatches returned", t.Dispatched));
  } else {
    stack.Outcome = t.DeepestStack <= options.StackBound ? Verdict::kHolds : Verdict::kFails;
    stack.Evidence.push_back(fmt::format("deepest stack {} bytes, {} the bound of {} ({})", t.DeepestStack,
                                         stack.Holds() ? "within" : "over", options.StackBound,
                                         DescribeMachine(cases[t.DeepestAt].Machine)));
  }
  report->Properties.push_back(stack);
}

void RunImage(pe::PeFile file, const Options &options, CheckReport *report) {
  auto not_run = [&](const std::string &why) {
    for (const PropertyId id : {PropertyId::kBehaviour, PropertyId::kOtherLoadAddresses,
                                PropertyId::kPeimContract, PropertyId::kStackBound}) {
      report->Properties.push_back({id, Verdict::kNotRun, {"not run: " + why}});
    }
  };
  auto made = MakePeImage(std::move(file));
  if (!made) return not_run(llvm::toString(made.takeError()));
  const std::unique_ptr<PeImage> &image = *made;
  const std::vector<Case> cases = BehaviourCases();
  llvm::Expected<Tally> at_base =
      RunOnEngines(*image, std::nullopt, cases, options.Workers, options.InstructionLimit);
  if (!at_base) return not_run(llvm::toString(at_base.takeError()));
  const Tally &t = *at_base;

  Property behaviour{PropertyId::kBehaviour, t.Differing == 0 ? Verdict::kHolds : Verdict::kFails, {}};
  if (t.Differing > 0) {
    behaviour.Evidence.push_back(fmt::format("{} of {} dispatches differ from the expected accesses; first: {}",
                                             t.Differing, t.Dispatched, t.DifferingText));
    if (t.NoReturn >= kNoReturnStop) {
      behaviour.Evidence.push_back(fmt::format(
          "the sweep stopped early: {} dispatches did not return within {} instructions", t.NoReturn,
          options.InstructionLimit));
    }
  } else {
    behaviour.Evidence.push_back(fmt::format(
        "all {} dispatches (every sleep byte x board status, and each block at the corner bases) "
        "made the expected accesses",
        t.Dispatched));
  }
  report->Properties.push_back(behaviour);

  // The same behaviour elsewhere: compared with the expected accesses, as at
  // the base; an image that needs its base breaks here.
  // The same behaviour elsewhere: each dispatch compared with the same one
  // at the base (how it ended, its status, its accesses, whether it broke
  // the contract), so an image that is wrong at its base is held to being
  // wrong in the same way. Fault texts name addresses, so only their
  // presence is compared.
  Property moved{PropertyId::kOtherLoadAddresses, Verdict::kHolds, {}};
  const std::vector<Case> moved_cases = MovedCases(cases);
  const std::vector<std::uint32_t> loads = OtherLoadAddresses(*image, options);
  llvm::Expected<std::vector<DispatchResult>> at_home =
      RunEach(*image, std::nullopt, moved_cases, options.InstructionLimit);
  if (!at_home) return not_run(llvm::toString(at_home.takeError()));
  // Two dispatches that never got going look alike anywhere: with none that
  // returned at the base there is no behaviour to hold the others to.
  const bool any_returned = std::any_of(at_home->begin(), at_home->end(),
                                        [](const DispatchResult &r) { return r.End == DispatchEnd::kReturned; });
  if (!any_returned) {
    moved.Outcome = Verdict::kNotRun;
    moved.Evidence.push_back(
        fmt::format("not run: none of the {} dispatches at the base returned", moved_cases.size()));
    report->Properties.push_back(moved);
    return RunContractAndStack(t, cases, options, report);
  }
  if (loads.empty()) {
    moved.Outcome = Verdict::kNotRun;
    moved.Evidence.push_back("not run: no other load address leaves room beside the image");
  }
  for (const std::uint32_t load : loads) {
    llvm::Expected<std::vector<DispatchResult>> there =
        RunEach(*image, load, moved_cases, options.InstructionLimit);
    if (!there) {
      moved.Outcome = Verdict::kFails;
      moved.Evidence.push_back(fmt::format("at {}: {}", Hex(load, 8), llvm::toString(there.takeError())));
      continue;
    }
    std::size_t differing = 0;
    std::string first;
    for (std::size_t i = 0; i < moved_cases.size(); ++i) {
      const DispatchResult &a = (*at_home)[i], &b = (*there)[i];
      const bool same = a.End == b.End && (a.End != DispatchEnd::kReturned || a.Status == b.Status) &&
                        a.Trace == b.Trace && a.Faults.empty() == b.Faults.empty();
      if (same || differing++ > 0) continue;
      first = fmt::format("{}: {} here, {} at the base", DescribeMachine(moved_cases[i].Machine),
                          b.KeptContract() ? std::string("kept the contract") : FirstBreach(b),
                          a.KeptContract() ? std::string("kept the contract") : FirstBreach(a));
      if (a.Trace != b.Trace && b.KeptContract() == a.KeptContract()) {
        first += fmt::format(" (first different access #{})", FirstDifference(b.Trace, a.Trace) + 1);
      }
    }
    if (differing == 0) {
      moved.Evidence.push_back(fmt::format("at {}: all {} dispatches the same as at the base {}", Hex(load, 8),
                                           moved_cases.size(), Hex(image->ImageBase(), 8)));
      continue;
    }
    moved.Outcome = Verdict::kFails;
    moved.Evidence.insert(moved.Evidence.begin(),
                          fmt::format("at {}: {} of {} dispatches differ from the base {}; first: {}",
                                      Hex(load, 8), differing, moved_cases.size(),
                                      Hex(image->ImageBase(), 8), first));
  }
  report->Properties.push_back(moved);

  RunContractAndStack(t, cases, options, report);
}

}  // namespace

const char *PropertyName(PropertyId id) {
  switch (id) {
    case PropertyId::kPeHeader: return "PE header";
    case PropertyId::kSections: return "sections";
    case PropertyId::kDirectories: return "directories";
    case PropertyId::kEntryPoint: return "entry point";
    case PropertyId::kRunInPlace: return "run-in-place layout";
    case PropertyId::kBehaviour: return "behaviour";
    case PropertyId::kOtherLoadAddresses: return "other load addresses";
    case PropertyId::kPeimContract: return "PEIM contract";
    case PropertyId::kStackBound: return "stack bound";
  }
  return "?";
}

bool CheckReport::Passed() const { return Count(Verdict::kHolds) == Properties.size(); }

std::size_t CheckReport::Count(Verdict verdict) const {
  return static_cast<std::size_t>(
      std::count_if(Properties.begin(), Properties.end(), [&](const Property &p) { return p.Outcome == verdict; }));
}

const Property &CheckReport::Get(PropertyId id) const {
  for (const Property &p : Properties) {
    if (p.Id == id) return p;
  }
  return Properties.front();  // every report holds every property
}

std::vector<Property> CheckFile(const pe::PeFile &file, const Options &options, Rules rules) {
  return {CheckHeader(file, rules), CheckSections(file, rules), CheckDirectories(file, rules),
          CheckEntry(file, options, rules), CheckRunInPlace(file)};
}

llvm::Error CheckIntake(const pe::PeFile &file, Rules rules) {
  for (const Property &p : CheckFile(file, {}, rules)) {
    if (p.Holds()) continue;
    return llvm::createStringError(
        llvm::inconvertibleErrorCode(), "%s",
        fmt::format("{}: {}: {}: {}", file.Name(),
                    rules == Rules::kModule ? "breaks the image contract" : "not a PEIM a PEI core runs in place",
                    PropertyName(p.Id), p.Evidence.front())
            .c_str());
  }
  return llvm::Error::success();
}

llvm::Expected<CheckReport> CheckImage(const std::string &path, const Options &options) {
  llvm::Expected<pe::PeFile> file = pe::LoadPeFile(path);
  if (!file) {
    std::optional<CheckReport> malformed;
    llvm::Error unreadable = llvm::handleErrors(
        file.takeError(), [&](const MalformedInput &finding) { malformed = MalformedReport(path, finding); });
    if (unreadable) return std::move(unreadable);
    return std::move(*malformed);
  }
  CheckReport report;
  report.Path = path;
  report.Properties = CheckFile(*file, options, Rules::kModule);
  RunImage(std::move(*file), options, &report);
  return report;
}

}  // namespace s3wake::image_check
