#include "pe/pe_file.h"

#include <array>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <llvm/Object/COFF.h>

#include "support/files.h"
#include "support/text.h"

namespace s3wake::pe {

char MalformedPe::ID = 0;

namespace {

namespace COFF = llvm::COFF;
namespace object = llvm::object;

// Records are copied straight from the file into these LLVM structs, and tables are stepped
// through by their sizes, so a different size would shift every later read. Some messages below
// also spell the sizes out, such as 64 bytes for the DOS header.
static_assert(sizeof(object::dos_header) == 64, "DOS header");
static_assert(sizeof(object::coff_file_header) == 20, "COFF file header");
static_assert(sizeof(object::pe32_header) == 96, "PE32 optional header without directories");
static_assert(sizeof(object::pe32plus_header) == 112, "PE32+ optional header without directories");
static_assert(sizeof(object::data_directory) == 8, "data directory");
static_assert(sizeof(object::coff_section) == 40, "section header");
static_assert(sizeof(object::coff_symbol16) == 18, "symbol record");
static_assert(sizeof(object::coff_base_reloc_block_header) == 8, "base relocation block header");

constexpr std::uint32_t kSignatureSize = 4;
// A PE loader takes at most this many sections and directories.
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxDirectories = 16;
// Below a page, sections sit in the file as in memory: both alignments agree.
constexpr std::uint32_t kPageSize = 0x1000;

// Indexed by directory number, so the order is fixed by the PE format: entry 4 is the certificate
// table and entry 5 the base relocations.
constexpr std::array<const char *, kMaxDirectories> kDirectoryNames = {
    "export", "import", "resource", "exception", "certificate", "base relocation", "debug",
    "architecture", "global pointer", "TLS", "load config", "bound import", "import address table",
    "delay import", "CLR runtime header", "reserved"};

// Copies with memcpy because a structure may sit at any offset in the file, aligned or not. The
// offset is compared before it is subtracted, so nothing wraps: in 100 bytes, a 4-byte read at 98
// finds 2 left and gives nullopt. Callers that dereference the result at once have checked the
// range beforehand.
template <typename T>
std::optional<T> ReadAt(llvm::ArrayRef<std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Zero is turned down as well, which lets the alignments be used as divisors later. 0x200 & 0x1FF
// is 0 and passes; 0x180 & 0x17F is 0x100 and does not.
bool PowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// How many bytes a relocation of `type` changes; 0 for a kind whose width
// this reader does not know (it then only has to lie inside the image).
std::uint32_t RelocationWidth(std::uint8_t type) {
  switch (type) {
    case COFF::IMAGE_REL_BASED_HIGH:
    case COFF::IMAGE_REL_BASED_LOW:
    case COFF::IMAGE_REL_BASED_HIGHADJ: return 2;
    case COFF::IMAGE_REL_BASED_HIGHLOW: return 4;
    case COFF::IMAGE_REL_BASED_DIR64: return 8;
    default: return 0;
  }
}

}  // namespace

// Reads the headers in the order a loader meets them; each check comes
// before the first read that relies on it.
class Parser {
 public:
  // The PeFile gets its own copy of the bytes, and `bytes_` is a view of that copy, so the
  // caller's buffer need not outlive the parse. The copy must not be resized while the parser
  // works.
  Parser(PeFile &file, llvm::ArrayRef<std::uint8_t> bytes, llvm::StringRef name) : f_(file) {
    f_.name_ = name.str();
    f_.bytes_.assign(bytes.begin(), bytes.end());
    bytes_ = f_.bytes_;
    size_ = f_.bytes_.size();
  }

  llvm::Error Run() {
    if (llvm::Error e = ReadDosAndCoffHeaders()) return e;
    if (llvm::Error e = ReadOptionalHeader()) return e;
    if (llvm::Error e = CheckLayout()) return e;
    if (llvm::Error e = ReadSections()) return e;
    const Headers &h = f_.headers_;
    if (h.AddressOfEntryPoint >= h.SizeOfImage) {
      return Refuse(Field::kAddressOfEntryPoint, 0, ImagePart::kEntryPoint,
                    Why(MalformedReason::kPastSizeOfImage).WithFound(h.AddressOfEntryPoint).WithBound(h.SizeOfImage));
    }
    if (llvm::Error e = CheckDirectories()) return e;
    if (llvm::Error e = ReadRelocations()) return e;
    return ReadSymbolTable();
  }

 private:
  llvm::Error Refuse(Field field, unsigned index, ImagePart area, Why why) const {
    return Refuse(FieldLabel(field, index), f_.OffsetOf(field, index), area, std::move(why));
  }
  llvm::Error Refuse(std::string what, std::uint64_t offset, ImagePart area, Why why) const {
    return llvm::make_error<MalformedPe>(f_.name_, std::move(what), offset, std::move(why), area);
  }
  // A reason that names the file's size.
  Why Sized(MalformedReason kind) const { return Why(kind).WithAvailable(size_); }

  llvm::Error ReadDosAndCoffHeaders() {
    // A file that is no PE image at all is told by its first two bytes.
    if (const auto magic = ReadAt<std::uint16_t>(bytes_, 0); magic && *magic != 0x5A4D) {
      return Refuse(Field::kDosMagic, 0, ImagePart::kPeHeader,
                    Why(MalformedReason::kNotDosMagic).WithFound(*magic));
    }
    const auto dos = ReadAt<object::dos_header>(bytes_, 0);
    if (!dos) {
      return Refuse(Field::kDosMagic, 0, ImagePart::kPeHeader,
                    Sized(MalformedReason::kShorterThanDosHeader));
    }
    const std::uint64_t signature = dos->AddressOfNewExeHeader;
    if (signature + kSignatureSize + sizeof(object::coff_file_header) > size_) {
      return Refuse(Field::kNewHeaderOffset, 0, ImagePart::kPeHeader,
                    Sized(MalformedReason::kPeHeadersPastEnd).WithFound(signature));
    }
    f_.coff_header_ = signature + kSignatureSize;
    f_.optional_header_ = f_.coff_header_ + sizeof(object::coff_file_header);
    const auto magic = *ReadAt<std::uint32_t>(bytes_, signature);
    if (std::memcmp(bytes_.data() + signature, COFF::PEMagic, kSignatureSize) != 0) {
      return Refuse(Field::kSignature, 0, ImagePart::kPeHeader,
                    Why(MalformedReason::kNotPeSignature).WithFound(magic));
    }
    const auto coff = *ReadAt<object::coff_file_header>(bytes_, f_.coff_header_);
    Headers &h = f_.headers_;
    h.Machine = coff.Machine;
    h.NumberOfSections = coff.NumberOfSections;
    h.TimeDateStamp = coff.TimeDateStamp;
    h.PointerToSymbolTable = coff.PointerToSymbolTable;
    h.NumberOfSymbols = coff.NumberOfSymbols;
    h.SizeOfOptionalHeader = coff.SizeOfOptionalHeader;
    h.Characteristics = coff.Characteristics;
    if (h.NumberOfSections == 0) {
      return Refuse(Field::kNumberOfSections, 0, ImagePart::kSections, Why(MalformedReason::kNoSections));
    }
    if (h.NumberOfSections > kMaxSections) {
      return Refuse(Field::kNumberOfSections, 0, ImagePart::kSections,
                    Why(MalformedReason::kTooManySections).WithFound(h.NumberOfSections).WithBound(kMaxSections));
    }
    return llvm::Error::success();
  }

  // The two optional headers use the same member names but different widths, so one template
  // serves both, and a 32-bit ImageBase widens into the 64-bit field. Magic is not set here: the
  // caller stores it first, as it decides which struct to read.
  template <typename OptionalHeader>
  void Fill(const OptionalHeader &o) {
    Headers &h = f_.headers_;
    h.SizeOfCode = o.SizeOfCode;
    h.SizeOfInitializedData = o.SizeOfInitializedData;
    h.SizeOfUninitializedData = o.SizeOfUninitializedData;
    h.AddressOfEntryPoint = o.AddressOfEntryPoint;
    h.ImageBase = o.ImageBase;
    h.SectionAlignment = o.SectionAlignment;
    h.FileAlignment = o.FileAlignment;
    h.SizeOfImage = o.SizeOfImage;
    h.SizeOfHeaders = o.SizeOfHeaders;
    h.CheckSum = o.CheckSum;
    h.Subsystem = o.Subsystem;
    h.DllCharacteristics = o.DLLCharacteristics;
    h.NumberOfRvaAndSizes = o.NumberOfRvaAndSize;
  }

  llvm::Error ReadOptionalHeader() {
    Headers &h = f_.headers_;
    const std::uint64_t at = f_.optional_header_;
    if (h.SizeOfOptionalHeader < sizeof(object::pe32_header)) {
      return Refuse(Field::kSizeOfOptionalHeader, 0, ImagePart::kPeHeader,
                    Why(MalformedReason::kBelowAnyOptionalHeader)
                        .WithFound(h.SizeOfOptionalHeader)
                        .WithBound(sizeof(object::pe32_header)));
    }
    if (at + h.SizeOfOptionalHeader > size_) {
      return Refuse(Field::kSizeOfOptionalHeader, 0, ImagePart::kPeHeader,
                    Sized(MalformedReason::kOptionalHeaderPastEnd).WithFound(h.SizeOfOptionalHeader).WithAt(at));
    }
    h.Magic = *ReadAt<std::uint16_t>(bytes_, at);
    if (h.Magic != COFF::PE32Header::PE32 && h.Magic != COFF::PE32Header::PE32_PLUS) {
      return Refuse(Field::kMagic, 0, ImagePart::kPeHeader,
                    Why(MalformedReason::kNotOptionalHeaderMagic).WithFound(h.Magic));
    }
    const std::uint32_t fixed = h.Pe32Plus() ? sizeof(object::pe32plus_header) : sizeof(object::pe32_header);
    if (h.SizeOfOptionalHeader < fixed) {
      return Refuse(Field::kSizeOfOptionalHeader, 0, ImagePart::kPeHeader,
                    Why(MalformedReason::kBelowOptionalHeader)
                        .WithFound(h.SizeOfOptionalHeader)
                        .WithBound(fixed)
                        .WithPe32Plus(h.Pe32Plus()));
    }
    if (h.Pe32Plus()) {
      Fill(*ReadAt<object::pe32plus_header>(bytes_, at));
    } else {
      Fill(*ReadAt<object::pe32_header>(bytes_, at));
    }
    if (h.NumberOfRvaAndSizes > kMaxDirectories) {
      return Refuse(Field::kNumberOfRvaAndSizes, 0, ImagePart::kDirectories,
                    Why(MalformedReason::kTooManyDirectories)
                        .WithFound(h.NumberOfRvaAndSizes)
                        .WithBound(kMaxDirectories));
    }
    // The section table follows the optional header, whose size must be
    // exactly its fixed part and the directories it says it holds.
    const std::uint32_t entry = sizeof(object::data_directory);
    const std::uint32_t expected = fixed + entry * h.NumberOfRvaAndSizes;
    if (h.SizeOfOptionalHeader != expected) {
      const std::uint32_t room = h.SizeOfOptionalHeader - fixed;
      if (room % entry == 0 && room / entry <= kMaxDirectories) {
        return Refuse(Field::kNumberOfRvaAndSizes, 0, ImagePart::kDirectories,
                      Why(MalformedReason::kDirectoriesNotInHeader)
                          .WithFound(h.NumberOfRvaAndSizes)
                          .WithLength(h.SizeOfOptionalHeader)
                          .WithCount(room / entry)
                          .WithBound(fixed)
                          .WithPe32Plus(h.Pe32Plus()));
      }
      return Refuse(Field::kSizeOfOptionalHeader, 0, ImagePart::kPeHeader,
                    Why(MalformedReason::kOptionalHeaderSize)
                        .WithFound(h.SizeOfOptionalHeader)
                        .WithBound(expected)
                        .WithCount(h.NumberOfRvaAndSizes)
                        .WithPe32Plus(h.Pe32Plus()));
    }
    f_.directory_table_ = at + fixed;
    for (std::uint32_t i = 0; i < h.NumberOfRvaAndSizes; ++i) {
      const auto d = *ReadAt<object::data_directory>(bytes_, f_.directory_table_ + entry * i);
      f_.directories_.push_back({d.RelativeVirtualAddress, d.Size});
    }
    f_.section_table_ = at + h.SizeOfOptionalHeader;
    return llvm::Error::success();
  }

  llvm::Error CheckLayout() {
    const Headers &h = f_.headers_;
    const std::uint64_t table_end = f_.section_table_ + sizeof(object::coff_section) * h.NumberOfSections;
    if (table_end > size_) {
      return Refuse("section table", f_.section_table_, ImagePart::kSections,
                    Sized(MalformedReason::kSectionTablePastEnd)
                        .WithCount(h.NumberOfSections)
                        .WithLength(table_end - f_.section_table_));
    }
    if (h.SizeOfHeaders > size_) {
      return Refuse(Field::kSizeOfHeaders, 0, ImagePart::kLayout,
                    Sized(MalformedReason::kPastEndOfFile).WithFound(h.SizeOfHeaders));
    }
    if (table_end > h.SizeOfHeaders) {
      return Refuse("section table", f_.section_table_, ImagePart::kSections,
                    Why(MalformedReason::kSectionTablePastHeaders)
                        .WithCount(h.NumberOfSections)
                        .WithEnd(table_end)
                        .WithBound(h.SizeOfHeaders));
    }
    if (!PowerOfTwo(h.SectionAlignment)) {
      return Refuse(Field::kSectionAlignment, 0, ImagePart::kLayout,
                    Why(MalformedReason::kNotPowerOfTwo).WithFound(h.SectionAlignment));
    }
    if (!PowerOfTwo(h.FileAlignment)) {
      return Refuse(Field::kFileAlignment, 0, ImagePart::kLayout,
                    Why(MalformedReason::kNotPowerOfTwo).WithFound(h.FileAlignment));
    }
    if (h.FileAlignment > h.SectionAlignment) {
      return Refuse(Field::kFileAlignment, 0, ImagePart::kLayout,
                    Why(MalformedReason::kAboveSectionAlignment)
                        .WithFound(h.FileAlignment)
                        .WithBound(h.SectionAlignment));
    }
    if (h.SectionAlignment < kPageSize && h.FileAlignment != h.SectionAlignment) {
      return Refuse(Field::kFileAlignment, 0, ImagePart::kLayout,
                    Why(MalformedReason::kAlignmentsDisagree).WithFound(h.FileAlignment).WithBound(h.SectionAlignment));
    }
    if (h.SizeOfHeaders % h.FileAlignment != 0) {
      return Refuse(Field::kSizeOfHeaders, 0, ImagePart::kLayout,
                    Why(MalformedReason::kNotFileAligned).WithFound(h.SizeOfHeaders).WithBound(h.FileAlignment));
    }
    if (h.SizeOfImage == 0) {
      return Refuse(Field::kSizeOfImage, 0, ImagePart::kLayout, Why(MalformedReason::kNoImageSize));
    }
    // Loaders round SizeOfImage up to the section alignment; real EFI
    // binaries rely on it.
    if (h.SizeOfImage % h.SectionAlignment != 0) {
      f_.notes_.push_back({Note::Kind::kSizeOfImageOffAlignment, Field::kSizeOfImage, f_.OffsetOf(Field::kSizeOfImage),
                           h.SizeOfImage, h.SectionAlignment, 0, {}});
    }
    if (h.SizeOfHeaders > h.SizeOfImage) {
      return Refuse(Field::kSizeOfHeaders, 0, ImagePart::kLayout,
                    Why(MalformedReason::kAboveSizeOfImage).WithFound(h.SizeOfHeaders).WithBound(h.SizeOfImage));
    }
    // The whole image must fit below the top of the address space it is for.
    const std::uint64_t top = h.Pe32Plus() ? UINT64_MAX : UINT32_MAX;
    if (h.ImageBase > top || top - h.ImageBase < h.SizeOfImage - 1) {
      return Refuse(Field::kImageBase, 0, ImagePart::kPeHeader,
                    Why(MalformedReason::kImagePastAddressSpace)
                        .WithFound(h.ImageBase)
                        .WithLength(h.SizeOfImage)
                        .WithPe32Plus(h.Pe32Plus()));
    }
    return llvm::Error::success();
  }

  llvm::Error ReadSections() {
    const Headers &h = f_.headers_;
    std::uint64_t previous_end = 0;
    for (unsigned i = 0; i < h.NumberOfSections; ++i) {
      const auto header = *ReadAt<object::coff_section>(bytes_, f_.section_table_ + sizeof(object::coff_section) * i);
      Section s;
      s.Name.assign(header.Name, strnlen(header.Name, sizeof(header.Name)));
      s.VirtualSize = header.VirtualSize;
      s.VirtualAddress = header.VirtualAddress;
      s.SizeOfRawData = header.SizeOfRawData;
      s.PointerToRawData = header.PointerToRawData;
      s.Characteristics = header.Characteristics;
      if (s.SizeOfRawData != 0) {
        if (s.PointerToRawData >= size_) {
          return Refuse(Field::kSectionPointerToRawData, i, ImagePart::kSections,
                        Sized(MalformedReason::kSectionDataPastEnd).WithFound(s.PointerToRawData));
        }
        if (std::uint64_t{s.PointerToRawData} + s.SizeOfRawData > size_) {
          return Refuse(Field::kSectionSizeOfRawData, i, ImagePart::kSections,
                        Sized(MalformedReason::kSectionRawDataPastEnd)
                            .WithFound(s.SizeOfRawData)
                            .WithAt(s.PointerToRawData));
        }
        if (s.PointerToRawData % h.FileAlignment != 0) {
          return Refuse(Field::kSectionPointerToRawData, i, ImagePart::kSections,
                        Why(MalformedReason::kNotFileAligned).WithFound(s.PointerToRawData).WithBound(h.FileAlignment));
        }
        if (s.PointerToRawData < h.SizeOfHeaders) {
          return Refuse(Field::kSizeOfHeaders, 0, ImagePart::kLayout,
                        Why(MalformedReason::kHeadersPastSectionData)
                            .WithFound(h.SizeOfHeaders)
                            .WithIndex(i + 1)
                            .WithAt(s.PointerToRawData));
        }
      }
      // Loaders map a section at its VirtualAddress whatever its alignment;
      // real EFI binaries pack small sections into one page.
      if (s.VirtualAddress % h.SectionAlignment != 0) {
        f_.notes_.push_back({Note::Kind::kSectionOffAlignment, Field::kSectionVirtualAddress,
                             f_.OffsetOf(Field::kSectionVirtualAddress, i), s.VirtualAddress, h.SectionAlignment, i,
                             s.Name});
      }
      if (s.VirtualAddress < h.SizeOfHeaders) {
        return Refuse(Field::kSectionVirtualAddress, i, ImagePart::kSections,
                      Why(MalformedReason::kInsideHeaders).WithFound(s.VirtualAddress).WithBound(h.SizeOfHeaders));
      }
      if (s.VirtualAddress < previous_end) {
        return Refuse(Field::kSectionVirtualAddress, i, ImagePart::kSections,
                      Why(MalformedReason::kSectionsOverlap)
                          .WithFound(s.VirtualAddress)
                          .WithIndex(i)  // the one before, numbered from 1
                          .WithEnd(previous_end));
      }
      const std::uint64_t end = std::uint64_t{s.VirtualAddress} + s.MemorySize();
      if (end > h.SizeOfImage) {
        if (s.VirtualAddress >= h.SizeOfImage) {
          return Refuse(Field::kSectionVirtualAddress, i, ImagePart::kSections,
                        Why(MalformedReason::kAtOrPastSizeOfImage)
                            .WithFound(s.VirtualAddress)
                            .WithBound(h.SizeOfImage));
        }
        return Refuse(s.VirtualSize != 0 ? Field::kSectionVirtualSize : Field::kSectionSizeOfRawData, i,
                    ImagePart::kSections,
                      Why(MalformedReason::kSectionPastSizeOfImage)
                          .WithFound(s.MemorySize())
                          .WithAt(s.VirtualAddress)
                          .WithEnd(end)
                          .WithBound(h.SizeOfImage));
      }
      previous_end = end;
      f_.sections_.push_back(std::move(s));
    }
    return llvm::Error::success();
  }

  llvm::Error CheckDirectories() {
    const Headers &h = f_.headers_;
    for (unsigned i = 0; i < f_.directories_.size(); ++i) {
      const DataDirectory &d = f_.directories_[i];
      if (d.Size == 0) continue;
      // The certificate table is the one directory that holds a file offset.
      const bool in_file = i == COFF::CERTIFICATE_TABLE;
      const std::uint64_t limit = in_file ? size_ : h.SizeOfImage;
      if (d.Rva >= limit) {
        return Refuse(Field::kDirectoryRva, i, ImagePart::kDirectories,
                      Why(in_file ? MalformedReason::kDirectoryAtOrPastEndOfFile
                                  : MalformedReason::kDirectoryAtOrPastSizeOfImage)
                          .WithFound(d.Rva)
                          .WithBound(limit));
      }
      if (std::uint64_t{d.Rva} + d.Size > limit) {
        return Refuse(Field::kDirectorySize, i, ImagePart::kDirectories,
                      Why(in_file ? MalformedReason::kDirectoryPastEndOfFile
                                  : MalformedReason::kDirectoryPastSizeOfImage)
                          .WithFound(d.Size)
                          .WithAt(d.Rva)
                          .WithBound(limit));
      }
    }
    return llvm::Error::success();
  }

  llvm::Error ReadRelocations() {
    const DataDirectory d = f_.Directory(COFF::BASE_RELOCATION_TABLE);
    if (d.Size == 0) return llvm::Error::success();
    const auto start = f_.FileOffsetOf(d.Rva, d.Size);
    if (!start) {
      return Refuse(Field::kDirectoryRva, COFF::BASE_RELOCATION_TABLE, ImagePart::kDirectories,
                    Why(MalformedReason::kDirectoryNotInOneSection).WithFound(d.Rva).WithLength(d.Size));
    }
    const std::uint32_t image = f_.headers_.SizeOfImage;
    using Block = object::coff_base_reloc_block_header;
    for (std::uint64_t at = 0; at < d.Size;) {
      const std::uint64_t block = *start + at;
      if (d.Size - at < sizeof(Block)) {
        return Refuse("base relocation block", block, ImagePart::kDirectories,
                      Why(MalformedReason::kRelocationBlockHeaderShort).WithAvailable(d.Size - at));
      }
      const auto header = *ReadAt<Block>(bytes_, block);
      if (header.BlockSize < sizeof(Block) || header.BlockSize > d.Size - at || header.BlockSize % 2 != 0) {
        return Refuse("base relocation block SizeOfBlock", block + offsetof(Block, BlockSize), ImagePart::kDirectories,
                      Why(MalformedReason::kRelocationBlockSize)
                          .WithFound(std::uint32_t{header.BlockSize})
                          .WithAvailable(d.Size - at));
      }
      const std::uint64_t entries = (header.BlockSize - sizeof(Block)) / 2;
      for (std::uint64_t k = 0; k < entries; ++k) {
        const std::uint64_t entry_at = block + sizeof(Block) + 2 * k;
        const auto entry = *ReadAt<object::coff_base_reloc_block_entry>(bytes_, entry_at);
        const auto type = static_cast<std::uint8_t>(entry.getType());
        if (type == COFF::IMAGE_REL_BASED_ABSOLUTE) continue;  // padding to the next block
        const std::uint64_t rva = std::uint64_t{header.PageRVA} + static_cast<std::uint32_t>(entry.getOffset());
        const std::uint32_t width = std::max<std::uint32_t>(1, RelocationWidth(type));
        if (rva + width > image) {
          return Refuse("base relocation", entry_at, ImagePart::kDirectories,
                        Why(MalformedReason::kRelocationPastSizeOfImage)
                            .WithFound(type)
                            .WithAt(rva)
                            .WithLength(width)
                            .WithBound(image));
        }
        f_.relocations_.push_back({static_cast<std::uint32_t>(rva), type});
        // HIGHADJ keeps the low half of the value in the next entry.
        if (type == COFF::IMAGE_REL_BASED_HIGHADJ && ++k >= entries) {
          return Refuse("base relocation", entry_at, ImagePart::kDirectories,
                        Why(MalformedReason::kHighAdjLast));
        }
      }
      at += header.BlockSize;
    }
    return llvm::Error::success();
  }

  llvm::Error ReadSymbolTable() {
    const Headers &h = f_.headers_;
    if (h.PointerToSymbolTable == 0) return llvm::Error::success();
    const std::uint64_t end =
        std::uint64_t{h.PointerToSymbolTable} + sizeof(object::coff_symbol16) * std::uint64_t{h.NumberOfSymbols};
    if (end > size_) {
      return Refuse(Field::kPointerToSymbolTable, 0, ImagePart::kPeHeader,
                    Sized(MalformedReason::kSymbolTablePastEnd)
                        .WithFound(h.PointerToSymbolTable)
                        .WithCount(h.NumberOfSymbols)
                        .WithLength(end - h.PointerToSymbolTable));
    }
    f_.symbol_table_ = h.PointerToSymbolTable;
    f_.string_table_ = f_.string_table_end_ = end;
    // The string table follows, its size (which counts the size field) first.
    if (const auto strings = ReadAt<std::uint32_t>(bytes_, end); strings && *strings >= 4) {
      if (*strings > size_ - end) {
        return Refuse("string table", end, ImagePart::kPeHeader,
                      Sized(MalformedReason::kStringTablePastEnd).WithFound(*strings));
      }
      f_.string_table_ = end + 4;
      f_.string_table_end_ = end + *strings;
    }
    return llvm::Error::success();
  }

  PeFile &f_;
  llvm::ArrayRef<std::uint8_t> bytes_;
  std::uint64_t size_;
};

// Sections are counted from 1 and directories from 0: index 0 gives "section 1 Name", while index
// 5 gives "data directory 5 (base relocation) RVA". For the other fields the index is ignored.
std::string FieldLabel(Field field, unsigned index) {
  auto section = [index](const char *name) { return fmt::format("section {} {}", index + 1, name); };
  auto directory = [index](const char *name) {
    return fmt::format("data directory {} ({}) {}", index, DirectoryName(index), name);
  };
  switch (field) {
    case Field::kDosMagic: return "e_magic";
    case Field::kNewHeaderOffset: return "e_lfanew";
    case Field::kSignature: return "Signature";
    case Field::kMachine: return "Machine";
    case Field::kNumberOfSections: return "NumberOfSections";
    case Field::kTimeDateStamp: return "TimeDateStamp";
    case Field::kPointerToSymbolTable: return "PointerToSymbolTable";
    case Field::kNumberOfSymbols: return "NumberOfSymbols";
    case Field::kSizeOfOptionalHeader: return "SizeOfOptionalHeader";
    case Field::kCharacteristics: return "Characteristics";
    case Field::kMagic: return "Magic";
    case Field::kSizeOfInitializedData: return "SizeOfInitializedData";
    case Field::kAddressOfEntryPoint: return "AddressOfEntryPoint";
    case Field::kImageBase: return "ImageBase";
    case Field::kSectionAlignment: return "SectionAlignment";
    case Field::kFileAlignment: return "FileAlignment";
    case Field::kSizeOfImage: return "SizeOfImage";
    case Field::kSizeOfHeaders: return "SizeOfHeaders";
    case Field::kCheckSum: return "CheckSum";
    case Field::kSubsystem: return "Subsystem";
    case Field::kDllCharacteristics: return "DllCharacteristics";
    case Field::kNumberOfRvaAndSizes: return "NumberOfRvaAndSizes";
    case Field::kDirectoryRva: return directory("RVA");
    case Field::kDirectorySize: return directory("Size");
    case Field::kSectionName: return section("Name");
    case Field::kSectionVirtualSize: return section("VirtualSize");
    case Field::kSectionVirtualAddress: return section("VirtualAddress");
    case Field::kSectionSizeOfRawData: return section("SizeOfRawData");
    case Field::kSectionPointerToRawData: return section("PointerToRawData");
    case Field::kSectionCharacteristics: return section("Characteristics");
  }
  return "?";
}

const char *DirectoryName(unsigned index) { return index < kDirectoryNames.size() ? kDirectoryNames[index] : "?"; }

DataDirectory PeFile::Directory(unsigned index) const {
  return index < directories_.size() ? directories_[index] : DataDirectory{};
}

llvm::ArrayRef<std::uint8_t> PeFile::Contents(const Section &section) const {
  // No raw data: PointerToRawData means nothing and may point anywhere.
  if (section.FileSize() == 0) return {};
  return llvm::ArrayRef<std::uint8_t>(bytes_).slice(section.PointerToRawData, section.FileSize());
}

// The first comparison keeps the unsigned subtraction from wrapping. The end is exclusive: 0x200
// bytes at 0x1000 cover 0x1000 to 0x11FF. An RVA in the headers or in a gap between sections gives
// null.
const Section *PeFile::SectionAt(std::uint32_t rva) const {
  for (const Section &s : sections_) {
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.MemorySize()) return &s;
  }
  return nullptr;
}

const Section *PeFile::CodeAt(std::uint32_t rva) const {
  const Section *found = nullptr;
  for (const Section &s : sections_) {
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.FileSize() && s.IsCode()) found = &s;
  }
  return found;
}

const Section *PeFile::FirstCode() const {
  for (const Section &s : sections_) {
    if (s.IsCode()) return &s;
  }
  return nullptr;
}

const char *MachineName(std::uint16_t machine) {
  switch (machine) {
    case llvm::COFF::IMAGE_FILE_MACHINE_I386: return "IA-32";
    case llvm::COFF::IMAGE_FILE_MACHINE_AMD64: return "X64";
    case llvm::COFF::IMAGE_FILE_MACHINE_ARM64: return "AArch64";
    case llvm::COFF::IMAGE_FILE_MACHINE_ARMNT: return "ARM";
    case llvm::COFF::IMAGE_FILE_MACHINE_IA64: return "Itanium";
    case llvm::COFF::IMAGE_FILE_MACHINE_RISCV64: return "RISC-V 64";
    default: return nullptr;
  }
}

std::string MachineWords(const Headers &h) {
  const char *name = MachineName(h.Machine);
  return fmt::format("machine 0x{:04X}{}, {}", h.Machine, name ? fmt::format(" ({})", name) : std::string(),
                     h.Pe32Plus() ? "PE32+" : "PE32");
}

// The whole range has to fit in one section's file data. With a section at RVA 0x1000, data at
// 0x400 and 0x200 bytes in the file, 4 bytes at 0x11FC give 0x5FC, while 8 bytes there give
// nullopt. The headers belong to no section, so their RVAs give nullopt too.
std::optional<std::uint64_t> PeFile::FileOffsetOf(std::uint32_t rva, std::uint32_t size) const {
  for (const Section &s : sections_) {
    if (rva >= s.VirtualAddress && std::uint64_t{rva - s.VirtualAddress} + size <= s.FileSize()) {
      return std::uint64_t{s.PointerToRawData} + (rva - s.VirtualAddress);
    }
  }
  return std::nullopt;
}

// Works from offsets the parser stores as it goes, so an answer holds only once the table in
// question has been found. WithBase uses it to write fields and Refuse to report them. The index
// matters only for section and directory fields.
std::uint64_t PeFile::OffsetOf(Field field, unsigned index) const {
  using object::coff_file_header;
  using object::coff_section;
  using object::pe32_header;
  using object::pe32plus_header;
  // PE32 and PE32+ lay the optional header out differently from ImageBase on.
  auto optional = [this](std::size_t pe32, std::size_t pe32plus) {
    // ImageBase, for one, sits at 28 in a PE32 header and at 24 in a PE32+ one, which has no
    // BaseOfData and a wider base.
    return optional_header_ + (headers_.Pe32Plus() ? pe32plus : pe32);
  };
  auto section = [this, index](std::size_t member) {
    return section_table_ + sizeof(coff_section) * index + member;
  };
  auto directory = [this, index](std::size_t member) {
    return directory_table_ + sizeof(object::data_directory) * index + member;
  };
  switch (field) {
    case Field::kDosMagic: return offsetof(object::dos_header, Magic);
    case Field::kNewHeaderOffset: return offsetof(object::dos_header, AddressOfNewExeHeader);
    case Field::kSignature: return coff_header_ - kSignatureSize;
    case Field::kMachine: return coff_header_ + offsetof(coff_file_header, Machine);
    case Field::kNumberOfSections: return coff_header_ + offsetof(coff_file_header, NumberOfSections);
    case Field::kTimeDateStamp: return coff_header_ + offsetof(coff_file_header, TimeDateStamp);
    case Field::kPointerToSymbolTable: return coff_header_ + offsetof(coff_file_header, PointerToSymbolTable);
    case Field::kNumberOfSymbols: return coff_header_ + offsetof(coff_file_header, NumberOfSymbols);
    case Field::kSizeOfOptionalHeader: return coff_header_ + offsetof(coff_file_header, SizeOfOptionalHeader);
    case Field::kCharacteristics: return coff_header_ + offsetof(coff_file_header, Characteristics);
    case Field::kMagic: return optional(offsetof(pe32_header, Magic), offsetof(pe32plus_header, Magic));
    case Field::kSizeOfInitializedData:
      return optional(offsetof(pe32_header, SizeOfInitializedData), offsetof(pe32plus_header, SizeOfInitializedData));
    case Field::kAddressOfEntryPoint:
      return optional(offsetof(pe32_header, AddressOfEntryPoint), offsetof(pe32plus_header, AddressOfEntryPoint));
    case Field::kImageBase: return optional(offsetof(pe32_header, ImageBase), offsetof(pe32plus_header, ImageBase));
    case Field::kSectionAlignment:
      return optional(offsetof(pe32_header, SectionAlignment), offsetof(pe32plus_header, SectionAlignment));
    case Field::kFileAlignment:
      return optional(offsetof(pe32_header, FileAlignment), offsetof(pe32plus_header, FileAlignment));
    case Field::kSizeOfImage:
      return optional(offsetof(pe32_header, SizeOfImage), offsetof(pe32plus_header, SizeOfImage));
    case Field::kSizeOfHeaders:
      return optional(offsetof(pe32_header, SizeOfHeaders), offsetof(pe32plus_header, SizeOfHeaders));
    case Field::kCheckSum: return optional(offsetof(pe32_header, CheckSum), offsetof(pe32plus_header, CheckSum));
    case Field::kSubsystem: return optional(offsetof(pe32_header, Subsystem), offsetof(pe32plus_header, Subsystem));
    case Field::kDllCharacteristics:
      return optional(offsetof(pe32_header, DLLCharacteristics), offsetof(pe32plus_header, DLLCharacteristics));
    case Field::kNumberOfRvaAndSizes:
      return optional(offsetof(pe32_header, NumberOfRvaAndSize), offsetof(pe32plus_header, NumberOfRvaAndSize));
    case Field::kDirectoryRva: return directory(offsetof(object::data_directory, RelativeVirtualAddress));
    case Field::kDirectorySize: return directory(offsetof(object::data_directory, Size));
    case Field::kSectionName: return section(offsetof(coff_section, Name));
    case Field::kSectionVirtualSize: return section(offsetof(coff_section, VirtualSize));
    case Field::kSectionVirtualAddress: return section(offsetof(coff_section, VirtualAddress));
    case Field::kSectionSizeOfRawData: return section(offsetof(coff_section, SizeOfRawData));
    case Field::kSectionPointerToRawData: return section(offsetof(coff_section, PointerToRawData));
    case Field::kSectionCharacteristics: return section(offsetof(coff_section, Characteristics));
  }
  return 0;
}

// Gives the first external symbol whose section start plus value equals the RVA, in table order;
// static and undefined symbols do not count. ReadSymbolTable has shown that all the records lie in
// the file.
std::optional<std::string> PeFile::SymbolAt(std::uint32_t rva) const {
  if (symbol_table_ == 0) return std::nullopt;
  using Symbol = object::coff_symbol16;
  for (std::uint64_t i = 0; i < headers_.NumberOfSymbols; ++i) {
    const auto symbol = *ReadAt<Symbol>(bytes_, symbol_table_ + sizeof(Symbol) * i);
    // Together with the loop's own step, a symbol at index 3 with one auxiliary record goes on to
    // index 5.
    i += symbol.NumberOfAuxSymbols;  // the records after it describe it
    // Read as unsigned, the special numbers -1 and -2 become 0xFFFF and 0xFFFE, above any section
    // count the parser takes, so the range test below rejects them along with the absolute and
    // debug symbols they mark.
    const std::uint16_t number = symbol.SectionNumber;
    if (symbol.StorageClass != COFF::IMAGE_SYM_CLASS_EXTERNAL || number == 0 || number > sections_.size() ||
        std::uint64_t{sections_[number - 1].VirtualAddress} + symbol.Value != rva) {
      continue;
    }
    // A name of up to eight bytes sits in the record itself; four zero bytes at the start mean
    // that an offset follows instead.
    if (symbol.Name.Offset.Zeroes != 0) {
      return std::string(symbol.Name.ShortName, strnlen(symbol.Name.ShortName, sizeof(symbol.Name.ShortName)));
    }
    // A long name: an offset into the string table, which counts its size field.
    const std::uint64_t at = string_table_ - 4 + symbol.Name.Offset.Offset;
    // An offset below 4 would point into the size field. A symbol with a bad offset is skipped,
    // and the search goes on to the next.
    if (symbol.Name.Offset.Offset < 4 || at >= string_table_end_) continue;
    const auto *start = reinterpret_cast<const char *>(bytes_.data() + at);
    // The search for the NUL stops at the end of the table, so an unterminated last name is cut
    // there.
    return std::string(start, strnlen(start, string_table_end_ - at));
  }
  return std::nullopt;
}

// On a refusal the half-filled PeFile is dropped, so a caller only gets one that passed every
// step.
llvm::Expected<PeFile> ParsePeFile(llvm::ArrayRef<std::uint8_t> bytes, llvm::StringRef name) {
  PeFile file;
  if (llvm::Error e = Parser(file, bytes, name).Run()) return std::move(e);
  return file;
}

// The path also serves as the image's name, which opens every message about it.
llvm::Expected<PeFile> LoadPeFile(const std::string &path) {
  auto bytes = files::ReadInput(path, kMaxFileBytes);
  if (!bytes) return bytes.takeError();
  return ParsePeFile(*bytes, path);
}

}  // namespace s3wake::pe
