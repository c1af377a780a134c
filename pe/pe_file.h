// The one reader of PE images. Every tool takes an image through
// ParsePeFile, which checks what a PE loader relies on before anything else
// reads a byte of the file:
//   - "MZ", and e_lfanew with the PE signature and the COFF file header
//     inside the file;
//   - the optional header's magic (PE32 or PE32+), its size against the
//     magic and NumberOfRvaAndSizes (at most 16), all inside the file;
//   - 1 to 96 sections, their table inside the file and inside
//     SizeOfHeaders, each section's raw data inside the file and past the
//     headers, sections ascending in memory without overlap, each inside
//     SizeOfImage;
//   - SectionAlignment and FileAlignment powers of two, SectionAlignment not
//     below FileAlignment and equal to it below a page, SizeOfHeaders and
//     SizeOfImage multiples of them, the image below the top of the address
//     space;
//   - the entry point inside SizeOfImage; every data directory inside the
//     image (the certificate table, which holds a file offset, inside the
//     file); every base relocation block whole, every relocation inside the
//     image;
//   - a COFF symbol table, when the header points at one, inside the file.
// A refusal is a MalformedInput error (a MalformedPe) that names the field,
// its file offset, why, and the part of the image it is in; nothing else is
// read after it. What a PEIM or the module must be
// on top of being well formed (IA-32, one code section, ...) is not the
// reader's business: see image_check.
#ifndef PE_PE_FILE_H_
#define PE_PE_FILE_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Support/Error.h>

#include "support/malformed_input.h"

namespace s3wake::pe {

// Nothing a flash part holds comes near this.
constexpr std::uint64_t kMaxFileBytes = 256u << 20;

// The parts of an image a refusal can be in, in the order the reader meets
// them.
enum class ImagePart : std::uint8_t {
  kPeHeader,     // DOS header, signature, COFF header, optional header
  kSections,     // the section table and what each section claims
  kDirectories,  // the data directories and what they point at
  kEntryPoint,   // AddressOfEntryPoint
  kLayout,       // sizes and alignments of the image in the file and in memory
};

// The reader's refusal: a MalformedInput, and the part of the image whose
// claim does not hold, so that a report can put it under that part.
class MalformedPe : public llvm::ErrorInfo<MalformedPe, MalformedInput> {
 public:
  static char ID;
  MalformedPe(std::string input, std::string structure, std::uint64_t offset, Why why, ImagePart area)
      : ErrorInfo(std::move(input), std::move(structure), offset, std::move(why)), area_(area) {}
  ImagePart Part() const { return area_; }

 private:
  ImagePart area_;
};

// The header fields, by the PE format's names. Where each sits depends on
// e_lfanew, the optional header's magic and, for the indexed ones, the
// directory or section: PeFile::OffsetOf says.
enum class Field : std::uint8_t {
  kDosMagic,         // e_magic
  kNewHeaderOffset,  // e_lfanew
  kSignature,
  kMachine,
  kNumberOfSections,
  kTimeDateStamp,
  kPointerToSymbolTable,
  kNumberOfSymbols,
  kSizeOfOptionalHeader,
  kCharacteristics,
  kMagic,
  kSizeOfInitializedData,
  kAddressOfEntryPoint,
  kImageBase,
  kSectionAlignment,
  kFileAlignment,
  kSizeOfImage,
  kSizeOfHeaders,
  kCheckSum,
  kSubsystem,
  kDllCharacteristics,
  kNumberOfRvaAndSizes,
  kDirectoryRva,  // index: the directory
  kDirectorySize,
  kSectionName,  // index: the section, from 0
  kSectionVirtualSize,
  kSectionVirtualAddress,
  kSectionSizeOfRawData,
  kSectionPointerToRawData,
  kSectionCharacteristics,
};
// "SizeOfHeaders", "section 1 SizeOfRawData", "data directory 5 (base
// relocation) Size": sections numbered from 1, as COFF numbers them.
std::string FieldLabel(Field field, unsigned index = 0);

// "export", "import", ..., "base relocation", ... by directory index.
const char *DirectoryName(unsigned index);

struct Headers {
  // COFF file header
  std::uint16_t Machine = 0;
  std::uint16_t NumberOfSections = 0;
  std::uint32_t TimeDateStamp = 0;
  std::uint32_t PointerToSymbolTable = 0;
  std::uint32_t NumberOfSymbols = 0;
  std::uint16_t SizeOfOptionalHeader = 0;
  std::uint16_t Characteristics = 0;
  // Optional header, PE32 or PE32+
  std::uint16_t Magic = 0;
  std::uint32_t SizeOfCode = 0;
  std::uint32_t SizeOfInitializedData = 0;
  std::uint32_t SizeOfUninitializedData = 0;
  std::uint32_t AddressOfEntryPoint = 0;
  std::uint64_t ImageBase = 0;
  std::uint32_t SectionAlignment = 0;
  std::uint32_t FileAlignment = 0;
  std::uint32_t SizeOfImage = 0;
  std::uint32_t SizeOfHeaders = 0;
  std::uint32_t CheckSum = 0;
  std::uint16_t Subsystem = 0;
  std::uint16_t DllCharacteristics = 0;
  std::uint32_t NumberOfRvaAndSizes = 0;

  bool Pe32Plus() const { return Magic == llvm::COFF::PE32Header::PE32_PLUS; }
  bool Ia32() const { return Machine == llvm::COFF::IMAGE_FILE_MACHINE_I386; }
  // IA-32 code in a PE32 (not PE32+) image: the only kind a 32-bit PEI core
  // runs, and the only kind the emulator, the placement and the file rules
  // take.
  bool Ia32Pe32() const { return Ia32() && !Pe32Plus(); }
};

// "IA-32", "X64", ...: the CPU a COFF machine field names; null for one
// this tool has no name for.
const char *MachineName(std::uint16_t machine);
// "machine 0x8664 (X64), PE32+": what an image is when it is not an IA-32
// PE32, in the words every refusal of one uses.
std::string MachineWords(const Headers &headers);

struct Section {
  // The header's eight bytes up to the first NUL, as stored: any bytes at
  // all. Show it through Printable().
  std::string Name;
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t PointerToRawData = 0;
  std::uint32_t Characteristics = 0;

  // Memory it takes: VirtualSize, or SizeOfRawData when a linker left that 0.
  std::uint32_t MemorySize() const { return VirtualSize != 0 ? VirtualSize : SizeOfRawData; }
  // What the loader copies from the file; the rest of MemorySize is zeros.
  std::uint32_t FileSize() const { return std::min(SizeOfRawData, MemorySize()); }
  bool Has(std::uint32_t flags) const { return (Characteristics & flags) == flags; }
  // A code section: code, read and execute, as a linker marks the section
  // a loader runs. The one meaning of "code section" for the file rules,
  // the entry point, the emulator and the reports.
  bool IsCode() const {
    return Has(llvm::COFF::IMAGE_SCN_CNT_CODE | llvm::COFF::IMAGE_SCN_MEM_EXECUTE | llvm::COFF::IMAGE_SCN_MEM_READ);
  }
};

struct DataDirectory {
  std::uint32_t Rva = 0;
  std::uint32_t Size = 0;
  bool Empty() const { return Rva == 0 && Size == 0; }
};

// What a real loader takes but is out of the ordinary: the reader accepts
// it and says so; `check` holds the module and any PEIM to the stricter rule.
struct Note {
  enum class Kind : std::uint8_t {
    kSizeOfImageOffAlignment,  // SizeOfImage (Value) not a multiple of SectionAlignment (Bound): a loader rounds it up
    kSectionOffAlignment,      // section Index's VirtualAddress (Value) not a multiple of SectionAlignment (Bound):
                               // a loader maps it there all the same
  } What;
  Field Where;
  std::uint64_t Offset = 0;  // of the field in the file
  std::uint64_t Value = 0, Bound = 0;
  unsigned Index = 0;        // kSectionOffAlignment: the section, from 0
  std::string Section;       // kSectionOffAlignment: its name
};

struct BaseRelocation {
  std::uint32_t Rva = 0;  // what it fixes up
  std::uint8_t Type = 0;  // llvm::COFF::BaseRelocationType
};

class PeFile {
 public:
  const std::string &Name() const { return name_; }
  llvm::ArrayRef<std::uint8_t> Bytes() const { return bytes_; }
  const Headers &Header() const { return headers_; }
  const std::vector<Section> &Sections() const { return sections_; }
  // NumberOfRvaAndSizes entries.
  const std::vector<DataDirectory> &Directories() const { return directories_; }
  // Directory `index`, empty past NumberOfRvaAndSizes.
  DataDirectory Directory(unsigned index) const;
  // Every base relocation, in the directory's order; padding left out.
  const std::vector<BaseRelocation> &Relocations() const { return relocations_; }
  // What the reader took but found out of the ordinary.
  const std::vector<Note> &Notes() const { return notes_; }

  // The section's raw data in the file: what the loader copies.
  llvm::ArrayRef<std::uint8_t> Contents(const Section &section) const;
  // The section whose memory holds `rva`, or null.
  const Section *SectionAt(std::uint32_t rva) const;
  // The code section (Section::IsCode) whose file data holds `rva`: where a
  // loader that runs the image in place finds code there. Null when none
  // does (the zero-filled rest of a section is no code).
  const Section *CodeAt(std::uint32_t rva) const;
  // The first code section, or null.
  const Section *FirstCode() const;
  // The file offset of the `size` bytes at `rva`, when one section's file
  // data holds them all.
  std::optional<std::uint64_t> FileOffsetOf(std::uint32_t rva, std::uint32_t size) const;
  // The file offset of a header field; `index` picks the directory or section.
  std::uint64_t OffsetOf(Field field, unsigned index = 0) const;
  // The name, as stored, of an external symbol at `rva` in the file's COFF
  // symbol table; none when the file keeps no symbols.
  std::optional<std::string> SymbolAt(std::uint32_t rva) const;

 private:
  friend class Parser;
  std::string name_;
  std::vector<std::uint8_t> bytes_;
  Headers headers_;
  std::vector<Section> sections_;
  std::vector<DataDirectory> directories_;
  std::vector<BaseRelocation> relocations_;
  std::vector<Note> notes_;
  // File offsets of the structures, once read.
  std::uint64_t coff_header_ = 0;
  std::uint64_t optional_header_ = 0;
  std::uint64_t directory_table_ = 0;
  std::uint64_t section_table_ = 0;
  std::uint64_t symbol_table_ = 0;  // 0: none
  std::uint64_t string_table_ = 0;  // its first string, after the size field
  std::uint64_t string_table_end_ = 0;
};

// Checks and reads `bytes`; `name` stands for the file in messages. A
// refusal is a MalformedPe error.
llvm::Expected<PeFile> ParsePeFile(llvm::ArrayRef<std::uint8_t> bytes, llvm::StringRef name);
// The same for the file at `path` (at most kMaxFileBytes); a file that
// cannot be read is a plain error.
llvm::Expected<PeFile> LoadPeFile(const std::string &path);

}  // namespace s3wake::pe

#endif  // PE_PE_FILE_H_
