/*
 * Gives each finding of the image check two forms: an English sentence for the table and a set of
 * named fields for JSON. A finding holds its facts in a variant, and std::visit picks the matching
 * overload of Words for the sentence and of Json for the fields. Words has an overload for each
 * kind, while Json often takes a base type that several kinds share. FindingValue joins the two
 * forms, with the finding's token first. Helpers at the top word numbers, machines and
 * disagreements, so that both forms draw on the same values.
 */
#include "report_printer/check_words.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "support/hex_values.h"
#include "report_printer/model_words.h"
#include "support/text.h"

namespace s3wake::report {
namespace {

namespace finding = image_check::finding;
using image_check::Finding;

// A finding's numbers as its words and its JSON both show them: a PE
// header's 16-bit field at four hex digits, an address, an RVA or an offset
// at eight, an alignment in hex where a rule compares it with an address.
std::string HeaderField16Text(std::uint64_t v) { return HeaderField16Value(v).TableText(); }
// Takes its text from AddressValue, which the Json functions also use, so the sentence and the
// JSON field cannot show an address in different ways.
std::string AddressText(std::uint64_t v) { return AddressValue(v).TableText(); }
// Not padded, unlike an address: 4096 gives 0x1000 and 32 gives 0x20.
std::string HexBytesText(std::uint64_t v) { return fmt::format("0x{:X}", v); }

// The model's things inside a finding, each with the words the finding's
// sentence takes.
Value MachineIn(const MachineConfig &m) { return WordedShortMachine(m); }
// The labels go with the values by position: first_label names the source of p.First and
// second_label that of p.Second.
Value PartingIn(const finding::Parting &p, const char *first_label, const char *second_label) {
  return WordedDisagreement(sweep::Parting(p.Where, p.First, p.Second), first_label, second_label);
}
// Builds a throwaway DispatchResult that holds just the one breach and its site, so that the
// wording made for a whole dispatch can be reused. Its other fields keep their defaults, so they
// say nothing about the dispatch that broke the contract.
Value BreachIn(const finding::BreachAt &b) {
  DispatchResult r;
  r.Breaches = {b.First};
  r.Site = b.Site;
  return WordedFirstBreach(r);
}
// The image against the data sheet, and the image at a load address
// against itself at its base.
Value DataSheetParting(const finding::Parting &p) { return PartingIn(p, "the image", "the data sheet"); }
// Has the same shape as DataSheetParting but other labels. The choice between them must be the
// same in Words and Json of a kind, or its sentence and its JSON would name different sides.
Value BaseParting(const finding::Parting &p) { return PartingIn(p, "here", "at the base"); }

// These tokens go into JSON as they are and into sentences through Spaced, so changing one changes
// both. The switch has no default; a value outside the enumerators falls through to "?".
const char *FlagToken(finding::SectionFlag flag) {
  switch (flag) {
    case finding::SectionFlag::kCode: return "code";
    case finding::SectionFlag::kInitializedData: return "initialized_data";
    case finding::SectionFlag::kUninitializedData: return "uninitialized_data";
    case finding::SectionFlag::kRead: return "read";
    case finding::SectionFlag::kWrite: return "write";
    case finding::SectionFlag::kExecute: return "execute";
    case finding::SectionFlag::kDiscardable: return "discardable";
  }
  return "?";
}

// A token as words: "access_sequence" as "access sequence".
std::string Spaced(std::string token) {
  // The parameter is taken by value, so the replacement works on a copy and the caller's token
  // keeps its underscores for JSON.
  std::replace(token.begin(), token.end(), '_', ' ');
  return token;
}

// "code, read, execute": the flags as words.
std::string FlagsText(const std::vector<finding::SectionFlag> &flags) {
  std::string out;
  // The separator goes in front of each flag but the first. An empty list gives an empty string,
  // so a sentence that puts the flags in brackets then shows an empty pair.
  for (const finding::SectionFlag flag : flags) out += (out.empty() ? "" : ", ") + Spaced(FlagToken(flag));
  return out;
}

// Shared by the sentences for one directory and for a list of them. The size is in decimal and the
// RVA in hex.
std::string DirectoryText(const finding::DirectorySeen &d) {
  return fmt::format("{} directory at RVA {}, {} bytes", d.Name, AddressText(d.Rva), d.Bytes);
}

// A missing MapPath means that the name came from the file's own symbol table; NameFields makes
// the same choice for JSON.
std::string NamedBy(const finding::EntryName &n) {
  return n.MapPath ? "the map " + *n.MapPath : "the file's symbol table";
}

// --- Words, one per kind ---

std::string Words(const finding::HeaderHolds &f) {
  // One flag settles two places in the sentence: with relocations stripped the base is "fixed",
  // otherwise it is "not fixed". The names in brackets, such as IA-32, are constant text and not
  // derived from the numbers, so this kind fits only a header that has passed those checks.
  const bool fixed = f.RelocationsStripped;
  return fmt::format("machine {} (IA-32), PE32, subsystem {} (EFI boot service driver), characteristics {} "
                     "(executable{}), base {}{}",
                     HeaderField16Text(f.CoffMachine), f.Subsystem, HeaderField16Text(f.Characteristics),
                     fixed ? ", relocations stripped" : "", AddressText(f.ImageBase),
                     fixed ? " fixed" : ", not fixed: no relocation to apply");
}
std::string Words(const finding::NotIa32 &f) {
  return fmt::format("machine {}, not 0x014C (IA-32)", HeaderField16Text(f.CoffMachine));
}
std::string Words(const finding::Pe32Plus &f) {
  return fmt::format("optional header magic {} (PE32+), not 0x010B (PE32)", HeaderField16Text(f.Magic));
}
std::string Words(const finding::NotBootServiceDriver &f) {
  return fmt::format("subsystem {}, not 11 (EFI boot service driver)", f.Subsystem);
}
std::string Words(const finding::NotExecutable &f) {
  return fmt::format("characteristics {}: not marked executable", HeaderField16Text(f.Characteristics));
}
// Both numbers are in hex so that the remainder can be seen: a base of 0x00400200 is plainly no
// multiple of 0x1000.
std::string Words(const finding::BaseOffSectionAlignment &f) {
  return fmt::format("ImageBase {} is not a multiple of its section alignment {}", AddressText(f.ImageBase),
                     HexBytesText(f.SectionAlignment));
}
std::string Words(const finding::RelocationsNotStripped &f) {
  return fmt::format("characteristics {}: relocations not stripped", HeaderField16Text(f.Characteristics));
}
// The property that was not shown to hold is described here only in words; its token is added by
// the Json overload for this kind.
std::string Words(const finding::RelocatableNotPositionIndependent &f) {
  return fmt::format("characteristics {}: relocations not stripped, and its code is not shown to run the same "
                     "at other load addresses, where a loader may move it",
                     HeaderField16Text(f.Characteristics));
}
std::string Words(const finding::DynamicBase &f) {
  return fmt::format("DllCharacteristics {}: DYNAMIC_BASE set, but it runs at a fixed base",
                     HeaderField16Text(f.DllCharacteristics));
}
std::string Words(const finding::SectionCount &f) { return fmt::format("{} sections, not one", f.Count); }
// The flags that were found are listed, so the reader can see which of read, execute or code is
// missing.
std::string Words(const finding::SectionNotCode &f) {
  return fmt::format("section {} is not read/execute code ({})", f.Section, FlagsText(f.Flags));
}
std::string Words(const finding::SectionWritable &f) { return fmt::format("section {} is writable", f.Section); }
std::string Words(const finding::SectionHoldsData &f) { return fmt::format("section {} holds data", f.Section); }
std::string Words(const finding::DataSizes &f) {
  return fmt::format("SizeOfInitializedData {}, SizeOfUninitializedData {}: not 0", f.InitializedBytes,
                     f.UninitializedBytes);
}
std::string Words(const finding::NoCodeSection &) { return "no read/execute code section"; }
// Joins the sections with semicolons, since commas already separate the flags inside each pair of
// brackets. Only a count of exactly one gives "one section: "; an empty list gives the bare
// "sections: ".
std::string Words(const finding::Sections &f) {
  std::string out;
  for (const finding::SectionSeen &s : f.Seen) {
    out += fmt::format("{}{} ({}, {} bytes at RVA {})", out.empty() ? "" : "; ", s.Name, FlagsText(s.Flags), s.Bytes,
                       AddressText(s.Rva));
  }
  return (f.Seen.size() == 1 ? "one section: " : "sections: ") + out;
}
// DirectoryText takes a DirectorySeen, so this kind is passed on as that type. The Json overload
// for DirectorySeen serves it in the same way.
std::string Words(const finding::DirectoryPresent &f) { return DirectoryText(f); }
std::string Words(const finding::DirectoryAPeiCoreIgnores &f) {
  return DirectoryText(f) + ": a PEI core reads no directory but base relocation and debug";
}
std::string Words(const finding::NoDirectory &f) {
  return fmt::format("{} directory entries, all empty: no import, export, base relocation or debug directory",
                     f.Entries);
}
// No directory gives an empty sentence; the case where all entries are empty has a kind of its
// own, NoDirectory.
std::string Words(const finding::DirectoriesAllowed &f) {
  std::string out;
  for (const finding::DirectorySeen &d : f.Present) out += (out.empty() ? "" : "; ") + DirectoryText(d);
  return out;
}
// The address and the RVA are both stored in the finding and are printed as they stand; the image
// base is not added here.
std::string Words(const finding::EntryInCode &f) {
  return fmt::format("entry {} (RVA {}), in {}", AddressText(f.Address), AddressText(f.Rva), f.Section);
}
std::string Words(const finding::EntryNotInCode &f) {
  return fmt::format("entry {} (RVA {}) is not in the file data of a code section", AddressText(f.Address),
                     AddressText(f.Rva));
}
std::string Words(const finding::MapUnreadable &f) { return fmt::format("cannot read the map {}", f.MapPath); }
std::string Words(const finding::MapNamesNothing &f) {
  return fmt::format("the map {} names no symbol at {}", f.MapPath, AddressText(f.Address));
}
// This kind is itself passed to NamedBy as an EntryName, whereas EntryMisnamed keeps its EntryName
// in a member, Named, because it also holds the symbol that was expected.
std::string Words(const finding::EntryNamed &f) { return fmt::format("named {} by {}", f.Symbol, NamedBy(f)); }
std::string Words(const finding::EntryNotNamed &) {
  return "not named: the file has no symbol for it and no map was given";
}
std::string Words(const finding::EntryStdcall &f) {
  return fmt::format("{} names the entry {}: a stdcall name, but the PEI Foundation calls the entry with the C "
                     "convention",
                     NamedBy(f), f.Symbol);
}
std::string Words(const finding::EntryMisnamed &f) {
  return fmt::format("{} names the entry {}, not {}", NamedBy(f.Named), f.Named.Symbol, f.ExpectedSymbol);
}
// One number stands for both alignments, because this sentence states that they are equal. Sizes
// are in decimal here, as in the other layout findings that compare a size with a size.
std::string Words(const finding::LayoutHolds &f) {
  return fmt::format("file alignment = section alignment = {}, every section at the file offset equal to its RVA, "
                     "nothing to zero-fill, SizeOfImage {} within the file's {} bytes",
                     f.FileAlignment, f.SizeOfImage, f.FileBytes);
}
std::string Words(const finding::AlignmentsDiffer &f) {
  return fmt::format("SectionAlignment {} differs from FileAlignment {}: the loader would have to move sections",
                     f.SectionAlignment, f.FileAlignment);
}
std::string Words(const finding::SectionMoved &f) {
  return fmt::format("{} is at file offset {} but RVA {}", f.Section, AddressText(f.FileOffset), AddressText(f.Rva));
}
// With 512 bytes in the file and 4096 in memory, the remaining 3584 are what the sentence says
// would be zero-filled.
std::string Words(const finding::SectionZeroFilled &f) {
  return fmt::format("{} has {} bytes in the file but {} in memory: the rest would be zero-filled", f.Section,
                     f.FileBytes, f.MemoryBytes);
}
std::string Words(const finding::ImageLongerThanFile &f) {
  return fmt::format("SizeOfImage {} is more than the file's {} bytes", f.SizeOfImage, f.FileBytes);
}
// The alignment is in hex to set it beside the RVA: 0x00000260 is not a multiple of 0x1000.
std::string Words(const finding::SectionOffAlignment &f) {
  return fmt::format("{} at RVA {} is not a multiple of SectionAlignment {}: a loader maps it there, but in place "
                     "its data, on FileAlignment in the file, cannot sit at its RVA",
                     f.Section, AddressText(f.Rva), HexBytesText(f.SectionAlignment));
}
// Both values are in hex, which shows the gap at once: 0x1234 with an alignment of 0x1000 would be
// rounded up to 0x2000.
std::string Words(const finding::SizeOfImageOffAlignment &f) {
  return fmt::format("SizeOfImage {} is not a multiple of SectionAlignment {}: a loader rounds it up, but a "
                     "PEIM run in place must fill its last section",
                     HexBytesText(f.SizeOfImage), HexBytesText(f.SectionAlignment));
}
std::string Words(const finding::BasedWhereItSits &f) {
  return fmt::format("ImageBase {} is where its PE32 data sits", AddressText(f.ImageBase));
}
std::string Words(const finding::NotBasedWhereItSits &f) {
  return fmt::format("ImageBase {}, its PE32 data at {}: not based where it sits", AddressText(f.ImageBase),
                     AddressText(f.DataAddress));
}
// There is no data address to print in this case, so this kind also has its own Json overload
// instead of sharing the one for Seat.
std::string Words(const finding::SeatUnknown &f) {
  return fmt::format("ImageBase {}; where its PE32 data sits is not known: its volume's images give no address",
                     AddressText(f.ImageBase));
}
// The count of paths is the only part that varies. Eight bytes read at 8 bits each make 64 free
// bits, hence the 2^64 values.
std::string Words(const finding::BehaviourProved &f) {
  return fmt::format("proved on every machine: the data sheet's accesses and the decision, for all 2^64 values "
                     "of the eight bytes read, at every entry esp whose frame lies clear of the image and the "
                     "PEI tables, whatever junk the CPU I/O service leaves ({} paths)",
                     f.Paths);
}
// The rest of the sentence is constant text that states what the proof covers, so it must be
// changed together with the obligations that are proved.
std::string Words(const finding::ContractProved &f) {
  return fmt::format("proved on every machine ({} paths): EFI_SUCCESS; ebx, esi, edi, ebp restored, esp + 4, DF "
                     "clear at every call and the return; writes only in its frame below the entry esp and "
                     "never below esp; reads only of the image, its stack, CpuIo and the four PPI members; no "
                     "in, out, int or undefined instruction",
                     f.Paths);
}
// Without a counterexample only the obligation can be named, and returning at once keeps the
// dereference below valid. A counterexample may itself lack a disagreement; the sentence then
// points to "prove" for the details.
std::string Words(const finding::ProofDisproved &f) {
  if (!f.Counter) return fmt::format("disproved: {}", Spaced(f.Obligation));
  const finding::Refutation &c = *f.Counter;
  return fmt::format("disproved: {} ({}) on {}: {}", Spaced(f.Obligation), Spaced(c.Violation),
                     MachineIn(c.Machine).TableText(),
                     c.Parted ? DataSheetParting(*c.Parted).TableText() : std::string("see prove"));
}
// There are two shapes, chosen by whether the proof stopped at a known instruction. With a place,
// the sentence gives the reason, the RVA and the instruction; without one, it gives the reason
// alone.
std::string Words(const finding::ProofUndecided &f) {
  // A solver that answers unknown gives no reason to name.
  if (!f.At) return "not proved: " + f.Why.value_or("?");
  // A missing reason becomes an empty string here, not "?", since the place and the instruction
  // still tell the reader something.
  return fmt::format("not proved ({} at RVA {}: {}): the sample is all there is", Spaced(f.Why.value_or("")),
                     AddressText(f.At->Rva), f.At->Instruction);
}
std::string Words(const finding::BehaviourHolds &f) {
  // In this branch EntryStacks is printed as it is, because the decisive machines ran at each of
  // the stacks. The exhaustive sentence below speaks of the other stacks instead: a count of 5
  // reads "4 other entry stacks", and 0 stays 0 instead of going below it.
  if (!f.Exhaustive) {
    return fmt::format("under emulation, all {} dispatches (the decisive machines at each of {} entry stacks) "
                       "made the expected accesses",
                       f.Dispatches, f.EntryStacks);
  }
  // The entry stacks beside the first: the finding counts them all.
  return fmt::format("all {} dispatches (every sleep-type byte x board status, each block at the corner "
                     "bases, and the decisive machines at each of {} other entry stacks) made the expected "
                     "accesses",
                     f.Dispatches, f.EntryStacks == 0 ? 0 : f.EntryStacks - 1);
}
// Shows how many dispatches differ but describes only one of them, the first, with its machine and
// what parted.
std::string Words(const finding::DiffersFromDataSheet &f) {
  return fmt::format("{} of {} dispatches differ from the data sheet; first: {}: {}", f.Differing, f.Dispatches,
                     MachineIn(f.Machine).TableText(), DataSheetParting(f.Parted).TableText());
}
std::string Words(const finding::StoppedEarly &f) {
  return fmt::format("the sweep stopped early: {} dispatches did not return within {} instructions", f.NoReturns,
                     f.InstructionLimit);
}
std::string Words(const finding::SameAtLoadAddress &f) {
  return fmt::format("at {}: all {} dispatches the same as at the base {}", AddressText(f.LoadAddress), f.Dispatches,
                     AddressText(f.ImageBase));
}
// Uses BaseParting, so the two sides read "here" and "at the base"; the data sheet plays no part
// in this comparison.
std::string Words(const finding::DiffersAtLoadAddress &f) {
  return fmt::format("at {}: {} of {} dispatches differ from the base {}; first: {}: {}", AddressText(f.LoadAddress),
                     f.Differing, f.Dispatches, AddressText(f.ImageBase), MachineIn(f.Machine).TableText(),
                     BaseParting(f.Parted).TableText());
}
std::string Words(const finding::CannotRunAt &f) {
  return fmt::format("at {}: {}", AddressText(f.LoadAddress), f.Reason);
}
std::string Words(const finding::NoOtherLoadAddress &) {
  return "not run: no other load address leaves room beside the image";
}
std::string Words(const finding::NoneReturnedAtBase &f) {
  return fmt::format("not run: none of the {} dispatches at the base returned", f.Dispatches);
}
// The members called are joined with commas, and an empty list reads "none". The std::string
// around OpName makes the plus a string concatenation, because the separator on its left is a
// plain character pointer.
std::string Words(const finding::ContractKept &f) {
  std::string members;
  for (const IoOp op : f.Members) members += (members.empty() ? "" : ", ") + std::string(OpName(op));
  return fmt::format("in {} dispatches: CPU I/O members called {} (of IoRead8, IoWrite8, IoWrite16, IoWrite32 "
                     "allowed); nothing read from the services table but CpuIo; no PEI service called; ebx, esi, "
                     "edi, ebp, esp and DF as the caller left them; EFI_SUCCESS; no write outside its own stack "
                     "or below esp",
                     f.Dispatches, members.empty() ? "none" : members);
}
std::string Words(const finding::ContractBroken &f) {
  return fmt::format("{} of {} dispatches break it; first: {}: {}", f.Breaking, f.Dispatches,
                     MachineIn(f.Machine).TableText(), BreachIn(f.Breached).TableText());
}
// Both stack findings hold the same facts, so one function words them and the caller passes the
// word that differs, "within" or "over". The comparison itself was made before the finding reached
// this code.
std::string StackText(const finding::StackDepth &f, const char *against) {
  return fmt::format("deepest stack {} bytes, {} the bound of {} ({})", f.StackBytes, against, f.BoundBytes,
                     MachineIn(f.Machine).TableText());
}
std::string Words(const finding::StackWithinBound &f) { return StackText(f, "within"); }
std::string Words(const finding::StackOverBound &f) { return StackText(f, "over"); }
std::string Words(const finding::NoneReturned &f) {
  return fmt::format("not run: none of the {} dispatches returned", f.Dispatches);
}
// PropertyName is defined further down, outside the unnamed namespace; its declaration comes from
// the header.
std::string Words(const finding::HeadersDoNotHold &f) {
  return fmt::format("not run: the headers do not hold (see {})", PropertyName(f.Failing));
}
std::string Words(const finding::CannotRun &f) { return "not run: " + f.Reason; }
// The offset is unpadded in the sentence, as in 0x3C, while the Json overload asks for eight
// digits.
std::string Words(const finding::Malformed &f) {
  return fmt::format("{} at 0x{:X}: {}", f.Structure, f.Offset, f.Reason);
}

// --- JSON, one per payload: the keys after "finding", in order ---

Value FlagsValue(const std::vector<finding::SectionFlag> &flags) {
  // The tokens keep their underscores here, so JSON gives "initialized_data" where the sentence
  // gives "initialized data".
  std::vector<Value> tokens;
  for (const finding::SectionFlag flag : flags) tokens.push_back(Value::Token(FlagToken(flag)));
  return Value::List(std::move(tokens));
}
// Used both for a finding about one directory and for each entry of a list, so the keys are the
// same in either place.
Fields DirectoryFields(const finding::DirectorySeen &d) {
  return {{"directory", Value::Text(d.Name)}, {"rva", AddressValue(d.Rva)}, {"bytes", Value::Bytes(d.Bytes)}};
}
// The path key is present in both cases and is null for a name from the symbol table, so a reader
// of the JSON need not test whether the key exists.
Fields NameFields(const finding::EntryName &n) {
  return {{"symbol", Value::Text(n.Symbol)},
          {"named_by", Value::Token(n.MapPath ? "map" : "symbol_table")},
          {"path", n.MapPath ? Value::Text(*n.MapPath) : Value::Null()}};
}

// The overloads from here on return their keys without "finding", which FindingValue puts in
// front. A braced list keeps the order in which the keys are written.
Fields Json(const finding::HeaderHolds &f) {
  return {{"coff_machine", HeaderField16Value(f.CoffMachine)},
          {"magic", HeaderField16Value(f.Magic)},
          {"subsystem", Value::Count(f.Subsystem)},
          {"characteristics", HeaderField16Value(f.Characteristics)},
          {"image_base", AddressValue(f.ImageBase)},
          {"relocations_stripped", Value::Bool(f.RelocationsStripped)}};
}
Fields Json(const finding::NotIa32 &f) { return {{"coff_machine", HeaderField16Value(f.CoffMachine)}}; }
Fields Json(const finding::Pe32Plus &f) { return {{"magic", HeaderField16Value(f.Magic)}}; }
Fields Json(const finding::NotBootServiceDriver &f) { return {{"subsystem", Value::Count(f.Subsystem)}}; }
// Serves the kinds that have nothing more to show than the characteristics, such as NotExecutable.
// They reach it through their base type, so a key added here appears in each of them.
Fields Json(const finding::CharacteristicsSeen &f) { return {{"characteristics", HeaderField16Value(f.Characteristics)}}; }
// The true passed to Value::Bytes goes with the sentences that give a size in hex. Calls without
// it match sentences in decimal, so a change to one form should be made in the other too.
Fields Json(const finding::BaseOffSectionAlignment &f) {
  return {{"image_base", AddressValue(f.ImageBase)}, {"section_alignment", Value::Bytes(f.SectionAlignment, true)}};
}
Fields Json(const finding::RelocatableNotPositionIndependent &f) {
  return {{"characteristics", HeaderField16Value(f.Characteristics)},
          {"property", Value::Token(image_check::PropertyToken(f.Unshown))}};
}
Fields Json(const finding::DynamicBase &f) { return {{"dll_characteristics", HeaderField16Value(f.DllCharacteristics)}}; }
Fields Json(const finding::SectionCount &f) { return {{"count", Value::Count(f.Count)}}; }
Fields Json(const finding::SectionNotCode &f) {
  return {{"section", Value::Text(f.Section)}, {"flags", FlagsValue(f.Flags)}};
}
// Takes the kinds that name a section and nothing else, such as SectionWritable and
// SectionHoldsData; their tokens tell them apart in JSON.
Fields Json(const finding::SectionNamed &f) { return {{"section", Value::Text(f.Section)}}; }
Fields Json(const finding::DataSizes &f) {
  return {{"initialized_bytes", Value::Bytes(f.InitializedBytes)},
          {"uninitialized_bytes", Value::Bytes(f.UninitializedBytes)}};
}
// For the kinds without facts, such as NoCodeSection. Their JSON object holds the finding's token
// alone, and the sentence carries the rest.
Fields Json(const finding::Bare &) { return {}; }
Fields Json(const finding::Sections &f) {
  std::vector<Value> seen;
  for (const finding::SectionSeen &s : f.Seen) {
    seen.push_back(Value::Object({{"section", Value::Text(s.Name)},
                                  {"flags", FlagsValue(s.Flags)},
                                  {"bytes", Value::Bytes(s.Bytes)},
                                  {"rva", AddressValue(s.Rva)}}));
  }
  return {{"pe_sections", Value::List(std::move(seen))}};
}
Fields Json(const finding::DirectorySeen &f) { return DirectoryFields(f); }
Fields Json(const finding::NoDirectory &f) { return {{"count", Value::Count(f.Entries)}}; }
// An empty list of directories stays an empty JSON list, so the key is there even when there is
// nothing to show.
Fields Json(const finding::DirectoriesAllowed &f) {
  std::vector<Value> present;
  for (const finding::DirectorySeen &d : f.Present) present.push_back(Value::Object(DirectoryFields(d)));
  return {{"directories", Value::List(std::move(present))}};
}
Fields Json(const finding::EntryInCode &f) {
  return {{"address", AddressValue(f.Address)}, {"rva", AddressValue(f.Rva)}, {"section", Value::Text(f.Section)}};
}
Fields Json(const finding::EntryNotInCode &f) {
  return {{"address", AddressValue(f.Address)}, {"rva", AddressValue(f.Rva)}};
}
Fields Json(const finding::MapUnreadable &f) { return {{"path", Value::Text(f.MapPath)}}; }
Fields Json(const finding::MapNamesNothing &f) {
  return {{"path", Value::Text(f.MapPath)}, {"address", AddressValue(f.Address)}};
}
Fields Json(const finding::EntryName &f) { return NameFields(f); }
// Starts from the fields of the name that was found and adds the expected one at the end, so the
// first three keys match those of the other findings about names.
Fields Json(const finding::EntryMisnamed &f) {
  Fields fields = NameFields(f.Named);
  fields.push_back({"expected_symbol", Value::Text(f.ExpectedSymbol)});
  return fields;
}
Fields Json(const finding::LayoutHolds &f) {
  return {{"file_alignment", Value::Bytes(f.FileAlignment)},
          {"size_of_image", Value::Bytes(f.SizeOfImage)},
          {"file_bytes", Value::Bytes(f.FileBytes)}};
}
Fields Json(const finding::AlignmentsDiffer &f) {
  return {{"section_alignment", Value::Bytes(f.SectionAlignment)}, {"file_alignment", Value::Bytes(f.FileAlignment)}};
}
Fields Json(const finding::SectionMoved &f) {
  return {{"section", Value::Text(f.Section)},
          {"file_offset", AddressValue(f.FileOffset)},
          {"rva", AddressValue(f.Rva)}};
}
Fields Json(const finding::SectionZeroFilled &f) {
  return {{"section", Value::Text(f.Section)},
          {"file_bytes", Value::Bytes(f.FileBytes)},
          {"memory_bytes", Value::Bytes(f.MemoryBytes)}};
}
Fields Json(const finding::ImageLongerThanFile &f) {
  return {{"size_of_image", Value::Bytes(f.SizeOfImage)}, {"file_bytes", Value::Bytes(f.FileBytes)}};
}
Fields Json(const finding::SizeOfImageOffAlignment &f) {
  return {{"size_of_image", Value::Bytes(f.SizeOfImage, true)},
          {"section_alignment", Value::Bytes(f.SectionAlignment, true)}};
}
Fields Json(const finding::SectionOffAlignment &f) {
  return {{"section", Value::Text(f.Section)},
          {"rva", AddressValue(f.Rva)},
          {"section_alignment", Value::Bytes(f.SectionAlignment, true)}};
}
// Covers both BasedWhereItSits and NotBasedWhereItSits. In the first the two addresses are
// expected to agree, and JSON shows both although the sentence gives only one.
Fields Json(const finding::Seat &f) {
  return {{"image_base", AddressValue(f.ImageBase)}, {"address", AddressValue(f.DataAddress)}};
}
Fields Json(const finding::SeatUnknown &f) { return {{"image_base", AddressValue(f.ImageBase)}}; }
// Shared by the two proved findings, whose long sentences differ but whose only number is the
// count of paths.
Fields Json(const finding::ProvedPaths &f) { return {{"path_count", Value::Count(f.Paths)}}; }
// Keys are added as far as the facts go: the obligation first, then the violation and machine if
// there is a counterexample, then the disagreement if it has one. What is missing is left out, not
// set to null as in NameFields.
Fields Json(const finding::ProofDisproved &f) {
  Fields fields{{"obligation", Value::Token(f.Obligation)}};
  if (f.Counter) {
    fields.push_back({"violation", Value::Token(f.Counter->Violation)});
    fields.push_back({"machine", MachineIn(f.Counter->Machine)});
    if (f.Counter->Parted) fields.push_back({"disagreement", DataSheetParting(*f.Counter->Parted)});
  }
  return fields;
}
// The reason and the place are independent of each other, so this may give both, either one or no
// fields at all. The "?" of the sentence has no counterpart here.
Fields Json(const finding::ProofUndecided &f) {
  Fields fields;
  if (f.Why) fields.push_back({"why", Value::Text(*f.Why)});
  if (f.At) {
    fields.push_back({"rva", AddressValue(f.At->Rva)});
    fields.push_back({"instruction", Value::Text(f.At->Instruction)});
  }
  return fields;
}
// JSON gives the full count of entry stacks, so 5 stays 5 where the exhaustive sentence says 4
// others. The token for the machine set tells which of the two sentences was used.
Fields Json(const finding::BehaviourHolds &f) {
  return {{"dispatch_count", Value::Count(f.Dispatches)},
          {"entry_stack_count", Value::Count(f.EntryStacks)},
          {"machine_set", Value::Token(f.Exhaustive ? "exhaustive" : "decisive")}};
}
Fields Json(const finding::DiffersFromDataSheet &f) {
  return {{"differing", Value::Count(f.Differing)},
          {"dispatch_count", Value::Count(f.Dispatches)},
          {"machine", MachineIn(f.Machine)},
          {"disagreement", DataSheetParting(f.Parted)}};
}
Fields Json(const finding::StoppedEarly &f) {
  return {{"no_return_count", Value::Count(f.NoReturns)}, {"instruction_limit", Value::Count(f.InstructionLimit)}};
}
Fields Json(const finding::SameAtLoadAddress &f) {
  return {{"load_address", AddressValue(f.LoadAddress)},
          {"dispatch_count", Value::Count(f.Dispatches)},
          {"image_base", AddressValue(f.ImageBase)}};
}
// The same helpers as in the sentence make the machine and the disagreement, which keeps the
// labels "here" and "at the base" the same in both forms.
Fields Json(const finding::DiffersAtLoadAddress &f) {
  return {{"load_address", AddressValue(f.LoadAddress)},
          {"differing", Value::Count(f.Differing)},
          {"dispatch_count", Value::Count(f.Dispatches)},
          {"image_base", AddressValue(f.ImageBase)},
          {"machine", MachineIn(f.Machine)},
          {"disagreement", BaseParting(f.Parted)}};
}
Fields Json(const finding::CannotRunAt &f) {
  return {{"load_address", AddressValue(f.LoadAddress)}, {"reason", Value::Text(f.Reason)}};
}
// Serves the two findings in which no dispatch returned, at the base or in general; the number is
// the count that was tried.
Fields Json(const finding::NoneReturnedOf &f) { return {{"dispatch_count", Value::Count(f.Dispatches)}}; }
// With no members called this gives an empty list, where the sentence says "none".
Fields Json(const finding::ContractKept &f) {
  std::vector<Value> members;
  for (const IoOp op : f.Members) members.push_back(Value::Token(OpName(op)));
  return {{"dispatch_count", Value::Count(f.Dispatches)}, {"members", Value::List(std::move(members))}};
}
Fields Json(const finding::ContractBroken &f) {
  return {{"breaking", Value::Count(f.Breaking)},
          {"dispatch_count", Value::Count(f.Dispatches)},
          {"machine", MachineIn(f.Machine)},
          {"first_breach", BreachIn(f.Breached)}};
}
// Gives the depth and the bound for both stack findings, so a reader of the JSON can work out the
// margin: 96 bytes against a bound of 128 leaves 32.
Fields Json(const finding::StackDepth &f) {
  return {{"stack_bytes", Value::Bytes(f.StackBytes)},
          {"bound_bytes", Value::Bytes(f.BoundBytes)},
          {"machine", MachineIn(f.Machine)}};
}
Fields Json(const finding::HeadersDoNotHold &f) {
  return {{"property", Value::Token(image_check::PropertyToken(f.Failing))}};
}
Fields Json(const finding::CannotRun &f) { return {{"reason", Value::Text(f.Reason)}}; }
Fields Json(const finding::Malformed &f) {
  return {{"structure", Value::Text(f.Structure)},
          {"offset", Value::Hex(f.Offset, 8)},
          {"reason", Value::Text(f.Reason)}};
}

}  // namespace

const char *PropertyName(image_check::PropertyId id) { return NameOf(image_check::kProperties, id); }

// The generic lambda is compiled for each type the variant can hold, so a new kind without a
// fitting Words overload fails to build. Json is less strict: a new kind that derives from a
// shared base takes that base's fields without a word.
std::string FindingText(const Finding &f) {
  return std::visit([](const auto &facts) { return Words(facts); }, f.Facts);
}

Value FindingValue(const Finding &f) {
  // The token goes in before the visit, so "finding" is the first key whichever facts follow.
  Fields fields{{"finding", Value::Token(image_check::FindingToken(f.Id))}};
  std::visit(
      [&](const auto &facts) {
        // Json returns a temporary that the loop keeps alive until it ends, so its fields can be
        // moved out instead of copied.
        for (Field &field : Json(facts)) fields.push_back(std::move(field));
      },
      f.Facts);
  // The sentence is made from f itself and not from the fields, so moving the fields in the same
  // call does not affect it.
  return Value::Object(std::move(fields), FindingText(f));
}

// Names the image, what it was held to, the property that failed and the first finding. The failed
// property must hold at least one finding, since front() is called without a test. The rules it
// was held to change only the second part of the line.
std::string IntakeRefusalText(const image_check::IntakeRefusal &r) {
  return fmt::format("{}: {}: {}: {}", r.ImageName,
                     r.HeldTo == image_check::Rules::kModule ? "breaks the image contract"
                                                             : "not a PEIM a PEI core runs in place",
                     PropertyName(r.Failed.Id), FindingText(r.Failed.Findings.front()));
}

}  // namespace s3wake::report
