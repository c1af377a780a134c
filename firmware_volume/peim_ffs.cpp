#include "firmware_volume/peim_ffs.h"

#include <cstring>

#include <fmt/format.h>

#include "firmware_volume/firmware_volume_writer.h"
#include "support/error.h"

namespace s3wake::fv {

Bytes PpiDepex(const EFI_GUID &ppi) {
  Bytes depex(1 + sizeof(EFI_GUID) + 1);
  depex.front() = EFI_DEP_PUSH;
  std::memcpy(depex.data() + 1, &ppi, sizeof(EFI_GUID));
  depex.back() = EFI_DEP_END;
  return depex;
}

Bytes TrueDepex() { return {EFI_DEP_TRUE, EFI_DEP_END}; }

llvm::Expected<PeimFfs> MakePeimFfs(const pe::PeFile &image, const PeimFfsOptions &options) {
  const std::uint32_t section_alignment = image.Header().SectionAlignment;
  const llvm::ArrayRef<std::uint8_t> bytes = image.Bytes();
  std::uint32_t alignment = 0;
  for (std::uint32_t candidate : {1u, 16u, 128u, 512u, 1024u, 4096u, 32768u, 65536u}) {
    if (candidate >= section_alignment) {
      alignment = candidate;
      break;
    }
  }
  if (alignment == 0) {
    return BadInput(fmt::format("{}: section alignment 0x{:X} above what a file can ask for", image.Name(),
                            section_alignment));
  }
  Bytes data;
  AppendSection(&data, MakeSection(EFI_SECTION_PEI_DEPEX, options.Depex));
  if (auto pad = PadSectionFor(data, sizeof(EFI_COMMON_SECTION_HEADER), section_alignment)) {
    AppendSection(&data, *pad);
  }
  const Bytes pe32 = MakeSection(EFI_SECTION_PE32, bytes);
  AppendSection(&data, pe32);
  const std::uint64_t pe32_data = data.size() - bytes.size();  // the PE32 body, from the data start
  auto name = Ucs2(options.UserInterface);
  if (!name) return BadInput("USER_INTERFACE name " + llvm::toString(name.takeError()));
  AppendSection(&data, MakeSection(EFI_SECTION_USER_INTERFACE, *name));
  auto text = Ucs2(options.Version);
  if (!text) return BadInput("VERSION text " + llvm::toString(text.takeError()));
  Bytes version(2 + text->size());
  version[0] = static_cast<std::uint8_t>(options.VersionBuild);
  version[1] = static_cast<std::uint8_t>(options.VersionBuild >> 8);
  std::memcpy(version.data() + 2, text->data(), text->size());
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

// The result points into file.Sections, so it is valid only while that file lives and its section
// list is unchanged.
llvm::Expected<const Section *> FindPe32(const File &file) {
  const Section *found = nullptr;
  for (const Section &s : file.Sections) {
    if (s.Type != EFI_SECTION_PE32) continue;
    if (found != nullptr) return BadInput(fmt::format("file {}: more than one PE32 section", FormatGuid(file.Name)));
    found = &s;
  }
  if (found == nullptr) return BadInput(fmt::format("file {}: no PE32 section at its top level", FormatGuid(file.Name)));
  return found;
}

}  // namespace s3wake::fv
