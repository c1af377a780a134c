#include "image_check/file_rules.h"

#include <algorithm>
#include <sstream>

#include "support/hex_values.h"
#include "image_check/linker_map.h"
#include "support/files.h"
#include "support/text.h"
#include "wake_filter/module_identity.h"

namespace s3wake::image_check {
namespace {

namespace COFF = llvm::COFF;

// The empty default serves kinds that carry no values, such as kNoCodeSection and kEntryNotNamed.
Finding F(FindingId id, Fields values = {}) { return Finding{id, std::move(values)}; }

// The tokens come out in the order tested here, not in bit order, and a bit without a line here is
// left out. Flags 0x60000020 give code, read, execute.
Value Flags(std::uint32_t flags) {
  std::vector<Value> words;
  auto add = [&](std::uint32_t bit, const char *token) {
    if (flags & bit) words.push_back(Value::Token(token));
  };
  add(COFF::IMAGE_SCN_CNT_CODE, "code");
  add(COFF::IMAGE_SCN_CNT_INITIALIZED_DATA, "initialized_data");
  add(COFF::IMAGE_SCN_CNT_UNINITIALIZED_DATA, "uninitialized_data");
  add(COFF::IMAGE_SCN_MEM_READ, "read");
  add(COFF::IMAGE_SCN_MEM_WRITE, "write");
  add(COFF::IMAGE_SCN_MEM_EXECUTE, "execute");
  add(COFF::IMAGE_SCN_MEM_DISCARDABLE, "discardable");
  return Value::List(std::move(words));
}

Value SectionName(const pe::Section &s) { return Value::Text(Printable(s.Name)); }

bool IsCode(const pe::Section &s) { return s.IsCode(); }

// The verdict depends on the reasons alone; what was merely seen is appended after them and cannot
// turn a pass into a failure. The braces evaluate left to right, so why.empty() is read before the
// list is moved from.
Property Judged(PropertyId id, std::vector<Finding> why, std::vector<Finding> seen) {
  Property p{id, why.empty() ? Verdict::kHolds : Verdict::kFails, std::move(why)};
  for (Finding &f : seen) p.Findings.push_back(std::move(f));
  return p;
}

}  // namespace

Property CheckHeader(const pe::PeFile &f, Rules rules) {
  std::vector<Finding> why;
  const pe::Headers &h = f.Header();
  // Ia32Pe32, by its two halves: each is its own finding.
  if (!h.Ia32()) why.push_back(F(FindingId::kNotIa32, {{"coff_machine", HeaderField16Value(h.Machine)}}));
  if (h.Pe32Plus()) why.push_back(F(FindingId::kPe32Plus, {{"magic", HeaderField16Value(h.Magic)}}));
  if (h.Subsystem != COFF::IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    why.push_back(F(FindingId::kNotBootServiceDriver, {{"subsystem", Value::Count(h.Subsystem)}}));
  }
  if (!(h.Characteristics & COFF::IMAGE_FILE_EXECUTABLE_IMAGE)) {
    why.push_back(F(FindingId::kNotExecutable, {{"characteristics", HeaderField16Value(h.Characteristics)}}));
  }
  // A volume puts a PE32's data on its section alignment, and the PEI core
  // runs it there: at any other base its sections are not aligned.
  if (h.ImageBase % h.SectionAlignment != 0) {
    why.push_back(F(FindingId::kBaseOffSectionAlignment,
                    {{"image_base", AddressValue(h.ImageBase)}, {"section_alignment", Value::Bytes(h.SectionAlignment, true)}}));
  }
  if (rules == Rules::kModule) {
    // Not marked relocation-free, the image may be moved: by a volume build
    // that bases it where it lands, by a PEI core that copies it into
    // memory. With no relocation to apply that is only right for code that
    // runs the same anywhere, which the image run at other load addresses
    // shows (CheckImage and CheckIntake hold the header to it). A
    // relocation directory is a rule of its own broken.
    if (!(h.Characteristics & COFF::IMAGE_FILE_RELOCS_STRIPPED) &&
        !f.Directory(COFF::BASE_RELOCATION_TABLE).Empty()) {
      why.push_back(F(FindingId::kRelocationsNotStripped, {{"characteristics", HeaderField16Value(h.Characteristics)}}));
    }
    if (h.DllCharacteristics & COFF::IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE) {
      why.push_back(F(FindingId::kDynamicBase, {{"dll_characteristics", HeaderField16Value(h.DllCharacteristics)}}));
    }
  }
  if (!why.empty()) return Judged(PropertyId::kPeHeader, std::move(why), {});
  return Judged(PropertyId::kPeHeader, {},
                {F(FindingId::kHeaderHolds,
                   {{"coff_machine", HeaderField16Value(h.Machine)},
                    {"magic", HeaderField16Value(h.Magic)},
                    {"subsystem", Value::Count(h.Subsystem)},
                    {"characteristics", HeaderField16Value(h.Characteristics)},
                    {"image_base", AddressValue(h.ImageBase)},
                    {"relocations_stripped", Value::Bool((h.Characteristics & COFF::IMAGE_FILE_RELOCS_STRIPPED) != 0)}})});
}

// The section list is reported whether the check passes or fails, so a reader can set each reason
// beside the table it came from.
Property CheckSections(const pe::PeFile &f, Rules rules) {
  std::vector<Finding> why;
  std::vector<Value> seen;
  for (const pe::Section &s : f.Sections()) {
    seen.push_back(Value::Object({{"section", SectionName(s)},
                                  {"flags", Flags(s.Characteristics)},
                                  {"bytes", Value::Bytes(s.MemorySize())},
                                  {"rva", AddressValue(s.VirtualAddress)}}));
    // The section is recorded before this skip, so the list is complete under both rule sets.
    if (rules != Rules::kModule) continue;
    if (!IsCode(s)) {
      why.push_back(F(FindingId::kSectionNotCode, {{"section", SectionName(s)}, {"flags", Flags(s.Characteristics)}}));
    }
    if (s.Has(COFF::IMAGE_SCN_MEM_WRITE)) why.push_back(F(FindingId::kSectionWritable, {{"section", SectionName(s)}}));
    // Either data bit alone is enough to fail. The tests are independent, so one section can give
    // several findings: flags 0xC0000040, data that is read and written, give both the writable
    // and the holds-data finding.
    if (s.Characteristics & (COFF::IMAGE_SCN_CNT_INITIALIZED_DATA | COFF::IMAGE_SCN_CNT_UNINITIALIZED_DATA)) {
      why.push_back(F(FindingId::kSectionHoldsData, {{"section", SectionName(s)}}));
    }
  }
  const pe::Headers &h = f.Header();
  const std::size_t count = f.Sections().size();
  if (rules == Rules::kModule) {
    // Put in front so that the count leads the reasons about single sections. An empty table fails
    // here too, as zero is not one.
    if (count != 1) why.insert(why.begin(), F(FindingId::kSectionCount, {{"count", Value::Count(count)}}));
    if (h.SizeOfInitializedData != 0 || h.SizeOfUninitializedData != 0) {
      why.push_back(F(FindingId::kDataSizes, {{"initialized_bytes", Value::Bytes(h.SizeOfInitializedData)},
                                              {"uninitialized_bytes", Value::Bytes(h.SizeOfUninitializedData)}}));
    }
  } else if (std::none_of(f.Sections().begin(), f.Sections().end(), IsCode)) {
    // One code section is enough for another PEIM, whatever else lies beside it. none_of is true
    // of an empty table, so a file without sections also ends here.
    why.push_back(F(FindingId::kNoCodeSection));
  }
  return Judged(PropertyId::kSections, std::move(why), {F(FindingId::kSections, {{"pe_sections", Value::List(seen)}})});
}

Property CheckDirectories(const pe::PeFile &f, Rules rules) {
  std::vector<Finding> why;
  std::vector<Value> present;
  // Walks by index because the position in the table is what tells one directory from another.
  for (unsigned i = 0; i < f.Directories().size(); ++i) {
    const pe::DataDirectory &d = f.Directories()[i];
    if (d.Empty()) continue;
    Fields values{{"directory", Value::Text(pe::DirectoryName(i))},
                  {"rva", AddressValue(d.Rva)},
                  {"bytes", Value::Bytes(d.Size)}};
    // A PEI core applies base relocations and shows a debugger the debug
    // directory; it resolves no import and reads nothing else.
    const bool peim_may = i == COFF::BASE_RELOCATION_TABLE || i == COFF::DEBUG_DIRECTORY;
    // The module may have no directory at all, not even the two that are tolerated in another
    // PEIM.
    if (rules == Rules::kModule) {
      why.push_back(F(FindingId::kDirectoryPresent, std::move(values)));
    } else if (!peim_may) {
      why.push_back(F(FindingId::kDirectoryAPeiCoreIgnores, std::move(values)));
    } else {
      present.push_back(Value::Object(std::move(values)));
    }
  }
  if (!why.empty()) return Judged(PropertyId::kDirectories, std::move(why), {});
  // For the module, present is always empty by now, as any directory became a reason above. The
  // count reported is the number of entries in the table, not of those in use.
  if (rules == Rules::kModule || present.empty()) {
    return Judged(PropertyId::kDirectories, {},
                  {F(FindingId::kNoDirectory, {{"count", Value::Count(f.Directories().size())}})});
  }
  return Judged(PropertyId::kDirectories, {},
                {F(FindingId::kDirectoriesAllowed, {{"directories", Value::List(std::move(present))}})});
}

Property CheckEntry(const pe::PeFile &f, const Options &options, Rules rules) {
  Property p{PropertyId::kEntryPoint, Verdict::kHolds, {}};
  const pe::Headers &h = f.Header();
  const std::uint64_t entry = h.ImageBase + h.AddressOfEntryPoint;
  const pe::Section *in = f.CodeAt(h.AddressOfEntryPoint);
  const Field address{"address", AddressValue(entry)}, rva{"rva", AddressValue(h.AddressOfEntryPoint)};
  if (in == nullptr) {
    p.Outcome = Verdict::kFails;
    p.Findings.push_back(F(FindingId::kEntryNotInCode, {address, rva}));
  } else {
    p.Findings.push_back(F(FindingId::kEntryInCode, {address, rva, {"section", SectionName(*in)}}));
  }
  // Named only when the file, or its linker's map, says what is there.
  std::optional<std::string> name;
  Fields by;
  if (!options.MapPath.empty()) {
    by = {{"named_by", Value::Token("map")}, {"path", Value::Text(options.MapPath)}};
    // Through the one reader of files, as every input: "-" is standard input.
    auto text = files::ReadText(options.MapPath, kMaxMapBytes);
    std::istringstream map(text ? *text : std::string());
    if (!text) {
      llvm::consumeError(text.takeError());
      p.Outcome = Verdict::kFails;
      p.Findings.insert(p.Findings.begin(), F(FindingId::kMapUnreadable, {{"path", Value::Text(options.MapPath)}}));
      return p;
    }
    name = MapSymbolAt(map, entry);
    if (!name) {
      p.Outcome = Verdict::kFails;
      p.Findings.insert(p.Findings.begin(),
                        F(FindingId::kMapNamesNothing, {{"path", Value::Text(options.MapPath)}, address}));
      return p;
    }
  } else {
    name = f.SymbolAt(h.AddressOfEntryPoint);
    by = {{"named_by", Value::Token("symbol_table")}, {"path", Value::Null()}};
  }
  if (!name) {
    p.Findings.push_back(F(FindingId::kEntryNotNamed));
    return p;
  }
  Fields named{{"symbol", Value::Text(Printable(*name))}};
  named.insert(named.end(), by.begin(), by.end());
  // IA-32 C names carry a leading underscore; a stdcall name also carries
  // "@<argument bytes>", and such an entry pops its own arguments.
  std::string plain = *name;
  if (!plain.empty() && plain[0] == '_') plain.erase(0, 1);
  if (plain.find('@') != std::string::npos) {
    p.Outcome = Verdict::kFails;
    p.Findings.insert(p.Findings.begin(), F(FindingId::kEntryStdcall, named));
  } else if (rules == Rules::kModule && plain != module::kEntrySymbol) {
    p.Outcome = Verdict::kFails;
    named.push_back({"expected_symbol", Value::Text(module::kEntrySymbol)});
    p.Findings.insert(p.Findings.begin(), F(FindingId::kEntryMisnamed, named));
  } else {
    p.Findings.push_back(F(FindingId::kEntryNamed, named));
  }
  return p;
}

// A PEI core runs the image where it lies in the volume: memory must be the
// file, byte for byte.
Property CheckRunInPlace(const pe::PeFile &f) {
  const pe::Headers &h = f.Header();
  std::vector<Finding> why;
  for (const pe::Note &note : f.Notes()) {
    if (note.What == pe::Note::Kind::kSizeOfImageOffAlignment) {
      why.push_back(F(FindingId::kSizeOfImageOffAlignment, {{"size_of_image", Value::Bytes(note.Value, true)},
                                                            {"section_alignment", Value::Bytes(note.Bound, true)}}));
    } else if (note.What == pe::Note::Kind::kSectionOffAlignment) {
      why.push_back(F(FindingId::kSectionOffAlignment, {{"section", SectionName(f.Sections()[note.Index])},
                                                        {"rva", AddressValue(note.Value)},
                                                        {"section_alignment", Value::Bytes(note.Bound, true)}}));
    }
  }
  if (h.SectionAlignment != h.FileAlignment) {
    why.push_back(F(FindingId::kAlignmentsDiffer, {{"section_alignment", Value::Bytes(h.SectionAlignment)},
                                                   {"file_alignment", Value::Bytes(h.FileAlignment)}}));
  }
  for (const pe::Section &s : f.Sections()) {
    if (s.SizeOfRawData != 0 && s.PointerToRawData != s.VirtualAddress) {
      why.push_back(F(FindingId::kSectionMoved, {{"section", SectionName(s)},
                                                 {"file_offset", AddressValue(s.PointerToRawData)},
                                                 {"rva", AddressValue(s.VirtualAddress)}}));
    }
    if (s.FileSize() < s.MemorySize()) {
      why.push_back(F(FindingId::kSectionZeroFilled, {{"section", SectionName(s)},
                                                      {"file_bytes", Value::Bytes(s.SizeOfRawData)},
                                                      {"memory_bytes", Value::Bytes(s.MemorySize())}}));
    }
  }
  const std::uint64_t file_bytes = f.Bytes().size();
  if (file_bytes < h.SizeOfImage) {
    why.push_back(F(FindingId::kImageLongerThanFile,
                    {{"size_of_image", Value::Bytes(h.SizeOfImage)}, {"file_bytes", Value::Bytes(file_bytes)}}));
  }
  if (!why.empty()) return Judged(PropertyId::kRunInPlace, std::move(why), {});
  return Judged(PropertyId::kRunInPlace, {},
                {F(FindingId::kLayoutHolds, {{"file_alignment", Value::Bytes(h.FileAlignment)},
                                             {"size_of_image", Value::Bytes(h.SizeOfImage)},
                                             {"file_bytes", Value::Bytes(file_bytes)}})});
}

}  // namespace s3wake::image_check
