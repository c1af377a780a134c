#include "report_printer/check_words.h"

#include <algorithm>

#include <fmt/format.h>

#include "model_json/model_json.h"
#include "report_printer/model_words.h"
#include "support/value_json.h"

namespace s3wake::image_check {
namespace {

// A finding holds its machine, breach and parting as the model's JSON
// (image_check/findings.h); each is read back to be worded, "?" when it
// does not read.
nlohmann::json JsonOf(const Value &v) { return nlohmann::json(ToJson(v)); }

std::string MachineWords(const Value &v) {
  MachineConfig m;
  const nlohmann::json machine = JsonOf(v);
  for (const auto &item : machine.items()) {
    auto known = model_json::DecodeMachineKey(item.key(), item.value(), m);
    if (!known) {
      llvm::consumeError(known.takeError());
      return "?";
    }
  }
  return DescribeMachine(m);
}

std::string FirstBreachWords(const Value &v) {
  auto first = model_json::DecodeFirstBreach(JsonOf(v));
  if (!first) {
    llvm::consumeError(first.takeError());
    return "?";
  }
  return BreachText(first->What) + (first->Site ? SiteText(*first->Site, first->What) : std::string());
}

std::string DisagreementWords(const Value &v, const char *a_label, const char *b_label) {
  auto parting = model_json::DecodeParting(JsonOf(v));
  if (!parting) {
    llvm::consumeError(parting.takeError());
    return "?";
  }
  return s3wake::DisagreementWords(*parting, a_label, b_label);
}

// A value's table words; "?" when a finding lacks it, which a test of every
// kind's words would show.
// The values a check puts into a finding bare are worded here by their key:
// a machine, a breach, a disagreement (whose sides the finding names), the
// property a refusal fails, and a file offset as the reader gives it.
std::string W(const Finding &f, const char *key) {
  const Value *v = Find(f.Values, key);
  if (v == nullptr) return "?";
  const std::string k = key;
  if (k == "machine") return MachineWords(*v);
  if (k == "first_breach") return FirstBreachWords(*v);
  if (k == "disagreement") {
    return f.Id == FindingId::kDiffersAtLoadAddress ? DisagreementWords(*v, "here", "at the base")
                                                     : DisagreementWords(*v, "the image", "the data sheet");
  }
  if (k == "property") {
    if (const auto id = FromToken(kProperties, v->String())) return PropertyName(*id);
  }
  if (k == "offset" && f.Id == FindingId::kMalformed) return fmt::format("0x{:X}", v->Number());
  return v->TableText();
}

// A token as words: "access_sequence" as "access sequence".
std::string Spaced(std::string token) {
  std::replace(token.begin(), token.end(), '_', ' ');
  return token;
}

std::string TextOf(const Finding &f, const char *key) {
  const Value *v = Find(f.Values, key);
  return v == nullptr ? std::string() : v->String();
}

// The entry stacks beside the first: a finding counts them all.
std::string OtherStacks(const Finding &f) {
  const Value *v = Find(f.Values, "entry_stack_count");
  return v != nullptr && v->Number() > 0 ? fmt::format("{}", v->Number() - 1) : "?";
}

// "code, read, execute": the flag tokens as words.
std::string FlagsText(const Value *flags) {
  std::string out;
  if (flags == nullptr) return out;
  for (const Value &flag : flags->Items()) {
    std::string word = flag.String();
    for (char &c : word) c = c == '_' ? ' ' : c;
    out += (out.empty() ? "" : ", ") + word;
  }
  return out;
}

std::string SectionsText(const Finding &f) {
  const Value *list = Find(f.Values, "pe_sections");
  std::string out;
  if (list == nullptr) return out;
  for (const Value &s : list->Items()) {
    out += fmt::format("{}{} ({}, {} bytes at RVA {})", out.empty() ? "" : "; ", Find(s.Fields(), "section")->TableText(),
                       FlagsText(Find(s.Fields(), "flags")), Find(s.Fields(), "bytes")->TableText(),
                       Find(s.Fields(), "rva")->TableText());
  }
  return out;
}

std::string DirectoriesText(const Value &list) {
  std::string out;
  for (const Value &d : list.Items()) {
    out += fmt::format("{}{} directory at RVA {}, {} bytes", out.empty() ? "" : "; ",
                       Find(d.Fields(), "directory")->TableText(), Find(d.Fields(), "rva")->TableText(),
                       Find(d.Fields(), "bytes")->TableText());
  }
  return out;
}

std::string NamedBy(const Finding &f) {
  const Value *by = Find(f.Values, "named_by");
  if (by != nullptr && by->String() == "map") return "the map " + W(f, "path");
  return "the file's symbol table";
}

}  // namespace

std::string IntakeRefusalText(const IntakeRefusal &r) {
  return fmt::format("{}: {}: {}: {}", r.Image,
                     r.HeldTo == Rules::kModule ? "breaks the image contract" : "not a PEIM a PEI core runs in place",
                     PropertyName(r.Failed.Id), FindingText(r.Failed.Findings.front()));
}

const char *PropertyName(PropertyId id) { return NameOf(kProperties, id); }

std::string FindingText(const Finding &f) {
  switch (f.Id) {
    case FindingId::kHeaderHolds: {
      const Value *stripped = Find(f.Values, "relocations_stripped");
      const bool fixed = stripped != nullptr && stripped->AsBool();
      return fmt::format("machine {} (IA-32), PE32, subsystem {} (EFI boot service driver), characteristics {} "
                         "(executable{}), base {}{}",
                         W(f, "coff_machine"), W(f, "subsystem"), W(f, "characteristics"),
                         fixed ? ", relocations stripped" : "", W(f, "image_base"),
                         fixed ? " fixed" : ", not fixed: no relocation to apply");
    }
    case FindingId::kNotIa32: return fmt::format("machine {}, not 0x014C (IA-32)", W(f, "coff_machine"));
    case FindingId::kPe32Plus: return fmt::format("optional header magic {} (PE32+), not 0x010B (PE32)", W(f, "magic"));
    case FindingId::kNotBootServiceDriver:
      return fmt::format("subsystem {}, not 11 (EFI boot service driver)", W(f, "subsystem"));
    case FindingId::kNotExecutable: return fmt::format("characteristics {}: not marked executable", W(f, "characteristics"));
    case FindingId::kBaseOffSectionAlignment:
      return fmt::format("ImageBase {} is not a multiple of its section alignment {}", W(f, "image_base"),
                         W(f, "section_alignment"));
    case FindingId::kRelocationsNotStripped:
      return fmt::format("characteristics {}: relocations not stripped", W(f, "characteristics"));
    case FindingId::kRelocatableNotPositionIndependent:
      return fmt::format("characteristics {}: relocations not stripped, and its code is not shown to run the same "
                         "at other load addresses, where a loader may move it",
                         W(f, "characteristics"));
    case FindingId::kBasedWhereItSits:
      return fmt::format("ImageBase {} is where its PE32 data sits", W(f, "image_base"));
    case FindingId::kNotBasedWhereItSits:
      return fmt::format("ImageBase {}, its PE32 data at {}: not based where it sits", W(f, "image_base"),
                         W(f, "address"));
    case FindingId::kSeatUnknown:
      return fmt::format("ImageBase {}; where its PE32 data sits is not known: its volume's images give no address",
                         W(f, "image_base"));
    case FindingId::kDynamicBase:
      return fmt::format("DllCharacteristics {}: DYNAMIC_BASE set, but it runs at a fixed base", W(f, "dll_characteristics"));
    case FindingId::kSectionCount: return fmt::format("{} sections, not one", W(f, "count"));
    case FindingId::kSectionNotCode:
      return fmt::format("section {} is not read/execute code ({})", W(f, "section"), FlagsText(Find(f.Values, "flags")));
    case FindingId::kSectionWritable: return fmt::format("section {} is writable", W(f, "section"));
    case FindingId::kSectionHoldsData: return fmt::format("section {} holds data", W(f, "section"));
    case FindingId::kDataSizes:
      return fmt::format("SizeOfInitializedData {}, SizeOfUninitializedData {}: not 0", W(f, "initialized_bytes"),
                         W(f, "uninitialized_bytes"));
    case FindingId::kNoCodeSection: return "no read/execute code section";
    case FindingId::kSections: {
      const Value *list = Find(f.Values, "pe_sections");
      return (list != nullptr && list->Items().size() == 1 ? "one section: " : "sections: ") + SectionsText(f);
    }
    case FindingId::kDirectoryPresent:
    case FindingId::kDirectoryAPeiCoreIgnores: {
      const std::string text = DirectoriesText(Value::List({Value::Object(f.Values)}));
      return f.Id == FindingId::kDirectoryPresent
                 ? text
                 : text + ": a PEI core reads no directory but base relocation and debug";
    }
    case FindingId::kNoDirectory:
      return fmt::format("{} directory entries, all empty: no import, export, base relocation or debug directory",
                         W(f, "count"));
    case FindingId::kDirectoriesAllowed: {
      const Value *list = Find(f.Values, "directories");
      return list ? DirectoriesText(*list) : "?";
    }
    case FindingId::kEntryInCode:
      return fmt::format("entry {} (RVA {}), in {}", W(f, "address"), W(f, "rva"), W(f, "section"));
    case FindingId::kEntryNotInCode:
      return fmt::format("entry {} (RVA {}) is not in the file data of a code section", W(f, "address"),
                         W(f, "rva"));
    case FindingId::kMapUnreadable: return fmt::format("cannot read the map {}", W(f, "path"));
    case FindingId::kMapNamesNothing: return fmt::format("the map {} names no symbol at {}", W(f, "path"), W(f, "address"));
    case FindingId::kEntryNamed: return fmt::format("named {} by {}", W(f, "symbol"), NamedBy(f));
    case FindingId::kEntryNotNamed: return "not named: the file has no symbol for it and no map was given";
    case FindingId::kEntryStdcall:
      return fmt::format("{} names the entry {}: a stdcall name, but the PEI Foundation calls the entry with the C "
                         "convention",
                         NamedBy(f), W(f, "symbol"));
    case FindingId::kEntryMisnamed:
      return fmt::format("{} names the entry {}, not {}", NamedBy(f), W(f, "symbol"), W(f, "expected_symbol"));
    case FindingId::kLayoutHolds:
      return fmt::format("file alignment = section alignment = {}, every section at the file offset equal to its RVA, "
                         "nothing to zero-fill, SizeOfImage {} within the file's {} bytes",
                         W(f, "file_alignment"), W(f, "size_of_image"), W(f, "file_bytes"));
    case FindingId::kAlignmentsDiffer:
      return fmt::format("SectionAlignment {} differs from FileAlignment {}: the loader would have to move sections",
                         W(f, "section_alignment"), W(f, "file_alignment"));
    case FindingId::kSectionMoved:
      return fmt::format("{} is at file offset {} but RVA {}", W(f, "section"), W(f, "file_offset"), W(f, "rva"));
    case FindingId::kSectionZeroFilled:
      return fmt::format("{} has {} bytes in the file but {} in memory: the rest would be zero-filled", W(f, "section"),
                         W(f, "file_bytes"), W(f, "memory_bytes"));
    case FindingId::kImageLongerThanFile:
      return fmt::format("SizeOfImage {} is more than the file's {} bytes", W(f, "size_of_image"), W(f, "file_bytes"));
    case FindingId::kSectionOffAlignment:
      return fmt::format("{} at RVA {} is not a multiple of SectionAlignment {}: a loader maps it there, but in place "
                         "its data, on FileAlignment in the file, cannot sit at its RVA",
                         W(f, "section"), W(f, "rva"), W(f, "section_alignment"));
    case FindingId::kSizeOfImageOffAlignment:
      return fmt::format("SizeOfImage {} is not a multiple of SectionAlignment {}: a loader rounds it up, but a "
                         "PEIM run in place must fill its last section",
                         W(f, "size_of_image"), W(f, "section_alignment"));
    case FindingId::kBehaviourProved:
      return fmt::format("proved on every machine: the data sheet's accesses and the decision, for all 2^64 values "
                         "of the eight bytes read, at every entry esp whose frame lies clear of the image and the "
                         "PEI tables, whatever junk the CPU I/O service leaves ({} paths)",
                         W(f, "path_count"));
    case FindingId::kContractProved:
      return fmt::format("proved on every machine ({} paths): EFI_SUCCESS; ebx, esi, edi, ebp restored, esp + 4, DF "
                         "clear at every call and the return; writes only in its frame below the entry esp and "
                         "never below esp; reads only of the image, its stack, CpuIo and the four PPI members; no "
                         "in, out, int or undefined instruction",
                         W(f, "path_count"));
    case FindingId::kProofDisproved:
      if (Find(f.Values, "machine") == nullptr) return fmt::format("disproved: {}", Spaced(W(f, "obligation")));
      return fmt::format("disproved: {} ({}) on {}: {}", Spaced(W(f, "obligation")), Spaced(W(f, "violation")),
                         W(f, "machine"),
                         Find(f.Values, "disagreement") ? W(f, "disagreement") : std::string("see prove"));
    case FindingId::kProofUndecided:
      if (Find(f.Values, "rva") == nullptr) return "not proved: " + W(f, "why");
      return fmt::format("not proved ({} at RVA {}: {}): the sample is all there is", Spaced(W(f, "why")),
                         W(f, "rva"), W(f, "instruction"));
    case FindingId::kBehaviourHolds:
      if (TextOf(f, "machine_set") == "decisive") {
        return fmt::format("under emulation, all {} dispatches (the decisive machines at each of {} entry stacks) "
                           "made the expected accesses",
                           W(f, "dispatch_count"), W(f, "entry_stack_count"));
      }
      return fmt::format("all {} dispatches (every sleep-type byte x board status, each block at the corner "
                         "bases, and the decisive machines at each of {} other entry stacks) made the expected "
                         "accesses",
                         W(f, "dispatch_count"), OtherStacks(f));
    case FindingId::kDiffersFromDataSheet:
      return fmt::format("{} of {} dispatches differ from the data sheet; first: {}: {}", W(f, "differing"),
                         W(f, "dispatch_count"), W(f, "machine"), W(f, "disagreement"));
    case FindingId::kStoppedEarly:
      return fmt::format("the sweep stopped early: {} dispatches did not return within {} instructions",
                         W(f, "no_return_count"), W(f, "instruction_limit"));
    case FindingId::kSameAtLoadAddress:
      return fmt::format("at {}: all {} dispatches the same as at the base {}", W(f, "load_address"),
                         W(f, "dispatch_count"), W(f, "image_base"));
    case FindingId::kDiffersAtLoadAddress:
      return fmt::format("at {}: {} of {} dispatches differ from the base {}; first: {}: {}", W(f, "load_address"),
                         W(f, "differing"), W(f, "dispatch_count"), W(f, "image_base"), W(f, "machine"),
                         W(f, "disagreement"));
    case FindingId::kCannotRunAt: return fmt::format("at {}: {}", W(f, "load_address"), W(f, "reason"));
    case FindingId::kNoOtherLoadAddress: return "not run: no other load address leaves room beside the image";
    case FindingId::kNoneReturnedAtBase:
      return fmt::format("not run: none of the {} dispatches at the base returned", W(f, "dispatch_count"));
    case FindingId::kContractKept:
      return fmt::format("in {} dispatches: CPU I/O members called {} (of IoRead8, IoWrite8, IoWrite16, IoWrite32 "
                         "allowed); nothing read from the services table but CpuIo; no PEI service called; ebx, esi, "
                         "edi, ebp, esp and DF as the caller left them; EFI_SUCCESS; no write outside its own stack",
                         W(f, "dispatch_count"), W(f, "members"));
    case FindingId::kContractBroken:
      return fmt::format("{} of {} dispatches break it; first: {}: {}", W(f, "breaking"), W(f, "dispatch_count"),
                         W(f, "machine"), W(f, "first_breach"));
    case FindingId::kStackWithinBound:
    case FindingId::kStackOverBound:
      return fmt::format("deepest stack {} bytes, {} the bound of {} ({})", W(f, "stack_bytes"),
                         f.Id == FindingId::kStackWithinBound ? "within" : "over", W(f, "bound_bytes"), W(f, "machine"));
    case FindingId::kNoneReturned:
      return fmt::format("not run: none of the {} dispatches returned", W(f, "dispatch_count"));
    case FindingId::kHeadersDoNotHold: return fmt::format("not run: the headers do not hold (see {})", W(f, "property"));
    case FindingId::kCannotRun: return "not run: " + W(f, "reason");
    case FindingId::kMalformed:
      return fmt::format("{} at {}: {}", W(f, "structure"), W(f, "offset"), W(f, "reason"));
  }
  return "?";
}

}  // namespace s3wake::image_check
