#include "firmware_volume/peim_ffs.h"

#include <cstring>

#include <fmt/format.h>
#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Object/COFF.h>
#include <llvm/Support/MemoryBuffer.h>

#include "firmware_volume/firmware_volume_writer.h"

namespace s3wake::fv {
namespace {

llvm::Error Fail(std::string message) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), message);
}

}  // namespace

llvm::Expected<PeFacts> ReadPeFacts(llvm::ArrayRef<std::uint8_t> pe, const std::string &name) {
  const llvm::MemoryBufferRef ref(llvm::StringRef(reinterpret_cast<const char *>(pe.data()), pe.size()), name);
  auto coff = llvm::object::COFFObjectFile::create(ref);
  if (!coff) {
    llvm::consumeError(coff.takeError());
    return Fail(fmt::format("{}: not a PE/COFF image", name));
  }
  const llvm::object::pe32_header *header = (*coff)->getPE32Header();
  const llvm::object::dos_header *dos = (*coff)->getDOSHeader();
  if ((*coff)->getMachine() != llvm::COFF::IMAGE_FILE_MACHINE_I386 || header == nullptr || dos == nullptr) {
    return Fail(fmt::format("{}: not an IA-32 PE32 image", name));
  }
  PeFacts facts;
  facts.ImageBase = header->ImageBase;
  facts.SectionAlignment = header->SectionAlignment;
  facts.SizeOfImage = header->SizeOfImage;
  // PE signature, file header, then ImageBase at 28 in the optional header.
  facts.ImageBaseFileOffset = std::uint64_t{dos->AddressOfNewExeHeader} + 4 +
                              sizeof(llvm::object::coff_file_header) +
                              offsetof(llvm::object::pe32_header, ImageBase);
  facts.CheckSum = header->CheckSum;
  facts.CheckSumFileOffset = facts.ImageBaseFileOffset - offsetof(llvm::object::pe32_header, ImageBase) +
                             offsetof(llvm::object::pe32_header, CheckSum);
  if (facts.CheckSumFileOffset + 4 > pe.size()) return Fail(fmt::format("{}: headers run past the file", name));
  const llvm::object::data_directory *relocs = (*coff)->getDataDirectory(llvm::COFF::BASE_RELOCATION_TABLE);
  facts.HasRelocations = relocs != nullptr && relocs->Size != 0;
  if (facts.SectionAlignment == 0 || (facts.SectionAlignment & (facts.SectionAlignment - 1)) != 0) {
    return Fail(fmt::format("{}: section alignment 0x{:X} is not a power of two", name, facts.SectionAlignment));
  }
  return facts;
}

std::uint32_t PeCheckSum(llvm::ArrayRef<std::uint8_t> pe, std::uint64_t checksum_offset) {
  // 16-bit words summed with the carry folded back, the field itself left
  // out, then the file's length added.
  std::uint32_t sum = 0;
  for (std::uint64_t i = 0; i < pe.size(); i += 2) {
    if (i >= checksum_offset && i < checksum_offset + 4) continue;
    const std::uint32_t word = pe[i] | (i + 1 < pe.size() ? pe[i + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return sum + static_cast<std::uint32_t>(pe.size());
}

Bytes CpuIoDepex() {
  Bytes depex(1 + sizeof(EFI_GUID) + 1);
  depex.front() = EFI_DEP_PUSH;
  std::memcpy(depex.data() + 1, &kPeiCpuIoPpiInstalledGuid, sizeof(EFI_GUID));
  depex.back() = EFI_DEP_END;
  return depex;
}

Bytes TrueDepex() { return {EFI_DEP_TRUE, EFI_DEP_END}; }

llvm::Expected<PeimFfs> MakePeimFfs(llvm::ArrayRef<std::uint8_t> pe, const PeimFfsOptions &options) {
  auto facts = ReadPeFacts(pe, "image");
  if (!facts) return facts.takeError();
  std::uint32_t alignment = 0;
  for (std::uint32_t candidate : {1u, 16u, 128u, 512u, 1024u, 4096u, 32768u, 65536u}) {
    if (candidate >= facts->SectionAlignment) {
      alignment = candidate;
      break;
    }
  }
  if (alignment == 0) {
    return Fail(fmt::format("image: section alignment 0x{:X} above what a file can ask for",
                            facts->SectionAlignment));
  }
  Bytes data;
  AppendSection(&data, MakeSection(EFI_SECTION_PEI_DEPEX, options.Depex.empty() ? CpuIoDepex() : options.Depex));
  if (auto pad = PadSectionFor(data, sizeof(EFI_COMMON_SECTION_HEADER), facts->SectionAlignment)) {
    AppendSection(&data, *pad);
  }
  const Bytes pe32 = MakeSection(EFI_SECTION_PE32, pe);
  AppendSection(&data, pe32);
  const std::uint64_t pe32_data = data.size() - pe.size();  // the PE32 body, from the data start
  AppendSection(&data, MakeSection(EFI_SECTION_USER_INTERFACE, Ucs2(options.UserInterface)));
  const Bytes text = Ucs2(options.Version);
  Bytes version(2 + text.size());
  version[0] = 1;  // build number 1
  std::memcpy(version.data() + 2, text.data(), text.size());
  AppendSection(&data, MakeSection(EFI_SECTION_VERSION, version));

  FileLayout layout;
  layout.Name = options.Name;
  layout.Type = EFI_FV_FILETYPE_PEIM;
  layout.DataAlignment = alignment;
  layout.ChecksumData = true;
  layout.ErasePolarity = options.ErasePolarity;
  layout.Data = std::move(data);
  auto file = MakeFile(layout);
  if (!file) return file.takeError();
  const bool large = ((*file)[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE) != 0;
  PeimFfs out;
  out.Pe32DataOffset = (large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER)) + pe32_data;
  out.DataAlignment = alignment;
  out.File = std::move(*file);
  return out;
}

llvm::Expected<const Section *> FindPe32(const File &file) {
  const Section *found = nullptr;
  for (const Section &s : file.Sections) {
    if (s.Type != EFI_SECTION_PE32) continue;
    if (found != nullptr) return Fail(fmt::format("file {}: more than one PE32 section", FormatGuid(file.Name)));
    found = &s;
  }
  if (found == nullptr) return Fail(fmt::format("file {}: no PE32 section at its top level", FormatGuid(file.Name)));
  return found;
}

}  // namespace s3wake::fv
