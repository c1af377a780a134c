#include "image_check/file_rules.h"

#include <algorithm>
#include <sstream>

#include "image_check/linker_map.h"
#include "support/files.h"
#include "support/text.h"
#include "wake_filter/module_identity.h"

namespace s3wake::image_check {
namespace {

namespace COFF = llvm::COFF;

std::vector<finding::SectionFlag> Flags(std::uint32_t flags) {
  using finding::SectionFlag;
  std::vector<SectionFlag> set;
  auto add = [&](std::uint32_t bit, SectionFlag flag) {
    if (flags & bit) set.push_back(flag);
  };
  add(COFF::IMAGE_SCN_CNT_CODE, SectionFlag::kCode);
  add(COFF::IMAGE_SCN_CNT_INITIALIZED_DATA, SectionFlag::kInitializedData);
  add(COFF::IMAGE_SCN_CNT_UNINITIALIZED_DATA, SectionFlag::kUninitializedData);
  add(COFF::IMAGE_SCN_MEM_READ, SectionFlag::kRead);
  add(COFF::IMAGE_SCN_MEM_WRITE, SectionFlag::kWrite);
  add(COFF::IMAGE_SCN_MEM_EXECUTE, SectionFlag::kExecute);
  add(COFF::IMAGE_SCN_MEM_DISCARDABLE, SectionFlag::kDiscardable);
  return set;
}

std::string SectionName(const pe::Section &s) { return Printable(s.Name); }

bool IsCode(const pe::Section &s) { return s.IsCode(); }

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
  if (!h.Ia32()) why.push_back(finding::NotIa32{h.Machine});
  if (h.Pe32Plus()) why.push_back(finding::Pe32Plus{h.Magic});
  if (h.Subsystem != COFF::IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    why.push_back(finding::NotBootServiceDriver{h.Subsystem});
  }
  if (!(h.Characteristics & COFF::IMAGE_FILE_EXECUTABLE_IMAGE)) {
    why.push_back(finding::NotExecutable{{h.Characteristics}});
  }
  // A volume puts a PE32's data on its section alignment, and the PEI core
  // runs it there: at any other base its sections are not aligned.
  if (h.ImageBase % h.SectionAlignment != 0) {
    why.push_back(finding::BaseOffSectionAlignment{h.ImageBase, h.SectionAlignment});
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
      why.push_back(finding::RelocationsNotStripped{{h.Characteristics}});
    }
    if (h.DllCharacteristics & COFF::IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE) {
      why.push_back(finding::DynamicBase{h.DllCharacteristics});
    }
  }
  if (!why.empty()) return Judged(PropertyId::kPeHeader, std::move(why), {});
  return Judged(PropertyId::kPeHeader, {},
                {finding::HeaderHolds{h.Machine, h.Magic, h.Subsystem, h.Characteristics, h.ImageBase,
                                      (h.Characteristics & COFF::IMAGE_FILE_RELOCS_STRIPPED) != 0}});
}

Property CheckSections(const pe::PeFile &f, Rules rules) {
  std::vector<Finding> why;
  std::vector<finding::SectionSeen> seen;
  for (const pe::Section &s : f.Sections()) {
    seen.push_back({SectionName(s), Flags(s.Characteristics), s.MemorySize(), s.VirtualAddress});
    if (rules != Rules::kModule) continue;
    if (!IsCode(s)) why.push_back(finding::SectionNotCode{SectionName(s), Flags(s.Characteristics)});
    if (s.Has(COFF::IMAGE_SCN_MEM_WRITE)) why.push_back(finding::SectionWritable{{SectionName(s)}});
    if (s.Characteristics & (COFF::IMAGE_SCN_CNT_INITIALIZED_DATA | COFF::IMAGE_SCN_CNT_UNINITIALIZED_DATA)) {
      why.push_back(finding::SectionHoldsData{{SectionName(s)}});
    }
  }
  const pe::Headers &h = f.Header();
  const std::size_t count = f.Sections().size();
  if (rules == Rules::kModule) {
    if (count != 1) why.insert(why.begin(), finding::SectionCount{count});
    if (h.SizeOfInitializedData != 0 || h.SizeOfUninitializedData != 0) {
      why.push_back(finding::DataSizes{h.SizeOfInitializedData, h.SizeOfUninitializedData});
    }
  } else if (std::none_of(f.Sections().begin(), f.Sections().end(), IsCode)) {
    why.push_back(finding::NoCodeSection{});
  }
  return Judged(PropertyId::kSections, std::move(why), {finding::Sections{std::move(seen)}});
}

Property CheckDirectories(const pe::PeFile &f, Rules rules) {
  std::vector<Finding> why;
  std::vector<finding::DirectorySeen> present;
  for (unsigned i = 0; i < f.Directories().size(); ++i) {
    const pe::DataDirectory &d = f.Directories()[i];
    if (d.Empty()) continue;
    finding::DirectorySeen seen{pe::DirectoryName(i), d.Rva, d.Size};
    // A PEI core applies base relocations and shows a debugger the debug
    // directory; it resolves no import and reads nothing else.
    const bool peim_may = i == COFF::BASE_RELOCATION_TABLE || i == COFF::DEBUG_DIRECTORY;
    if (rules == Rules::kModule) {
      why.push_back(finding::DirectoryPresent{std::move(seen)});
    } else if (!peim_may) {
      why.push_back(finding::DirectoryAPeiCoreIgnores{std::move(seen)});
    } else {
      present.push_back(std::move(seen));
    }
  }
  if (!why.empty()) return Judged(PropertyId::kDirectories, std::move(why), {});
  if (rules == Rules::kModule || present.empty()) {
    return Judged(PropertyId::kDirectories, {},
                  {finding::NoDirectory{f.Directories().size()}});
  }
  return Judged(PropertyId::kDirectories, {}, {finding::DirectoriesAllowed{std::move(present)}});
}

Property CheckEntry(const pe::PeFile &f, const Options &options, Rules rules) {
  Property p{PropertyId::kEntryPoint, Verdict::kHolds, {}};
  const pe::Headers &h = f.Header();
  const std::uint64_t entry = h.ImageBase + h.AddressOfEntryPoint;
  const pe::Section *in = f.CodeAt(h.AddressOfEntryPoint);
  if (in == nullptr) {
    p.Outcome = Verdict::kFails;
    p.Findings.push_back(finding::EntryNotInCode{entry, h.AddressOfEntryPoint});
  } else {
    p.Findings.push_back(finding::EntryInCode{entry, h.AddressOfEntryPoint, SectionName(*in)});
  }
  // Named only when the file, or its linker's map, says what is there.
  std::optional<std::string> name;
  if (!options.MapPath.empty()) {
    // Through the one reader of files, as every input: "-" is standard input.
    auto text = files::ReadText(options.MapPath, kMaxMapBytes);
    std::istringstream map(text ? *text : std::string());
    if (!text) {
      llvm::consumeError(text.takeError());
      p.Outcome = Verdict::kFails;
      p.Findings.insert(p.Findings.begin(), finding::MapUnreadable{options.MapPath});
      return p;
    }
    name = MapSymbolAt(map, entry);
    if (!name) {
      p.Outcome = Verdict::kFails;
      p.Findings.insert(p.Findings.begin(), finding::MapNamesNothing{options.MapPath, entry});
      return p;
    }
  } else {
    name = f.SymbolAt(h.AddressOfEntryPoint);
  }
  if (!name) {
    p.Findings.push_back(finding::EntryNotNamed{});
    return p;
  }
  finding::EntryName named{Printable(*name), std::nullopt};
  if (!options.MapPath.empty()) named.MapPath = options.MapPath;
  // IA-32 C names carry a leading underscore; a stdcall name also carries
  // "@<argument bytes>", and such an entry pops its own arguments.
  std::string plain = *name;
  if (!plain.empty() && plain[0] == '_') plain.erase(0, 1);
  if (plain.find('@') != std::string::npos) {
    p.Outcome = Verdict::kFails;
    p.Findings.insert(p.Findings.begin(), finding::EntryStdcall{std::move(named)});
  } else if (rules == Rules::kModule && plain != module::kEntrySymbol) {
    p.Outcome = Verdict::kFails;
    p.Findings.insert(p.Findings.begin(), finding::EntryMisnamed{std::move(named), module::kEntrySymbol});
  } else {
    p.Findings.push_back(finding::EntryNamed{std::move(named)});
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
      why.push_back(finding::SizeOfImageOffAlignment{note.Value, note.Bound});
    } else if (note.What == pe::Note::Kind::kSectionOffAlignment) {
      why.push_back(finding::SectionOffAlignment{SectionName(f.Sections()[note.Index]), note.Value, note.Bound});
    }
  }
  if (h.SectionAlignment != h.FileAlignment) {
    why.push_back(finding::AlignmentsDiffer{h.SectionAlignment, h.FileAlignment});
  }
  for (const pe::Section &s : f.Sections()) {
    if (s.SizeOfRawData != 0 && s.PointerToRawData != s.VirtualAddress) {
      why.push_back(finding::SectionMoved{SectionName(s), s.PointerToRawData, s.VirtualAddress});
    }
    if (s.FileSize() < s.MemorySize()) {
      why.push_back(finding::SectionZeroFilled{SectionName(s), s.SizeOfRawData, s.MemorySize()});
    }
  }
  const std::uint64_t file_bytes = f.Bytes().size();
  if (file_bytes < h.SizeOfImage) why.push_back(finding::ImageLongerThanFile{h.SizeOfImage, file_bytes});
  if (!why.empty()) return Judged(PropertyId::kRunInPlace, std::move(why), {});
  return Judged(PropertyId::kRunInPlace, {}, {finding::LayoutHolds{h.FileAlignment, h.SizeOfImage, file_bytes}});
}

}  // namespace s3wake::image_check
