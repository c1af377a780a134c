// A PEIM's firmware file, and the PE32 section of a PEIM file.
#ifndef FIRMWARE_VOLUME_PEIM_FFS_H_
#define FIRMWARE_VOLUME_PEIM_FFS_H_

#include <cstdint>
#include <string>

#include "firmware_volume/firmware_volume.h"
#include "pe/pe_file.h"

namespace s3wake::fv {

// What the file says about the image it carries. Who the PEIM is comes
// from its caller: this library knows no PEIM of its own.
struct PeimFfsOptions {
  EFI_GUID Name{};
  std::string UserInterface;
  std::string Version;
  std::uint16_t VersionBuild = 0;
  bool ErasePolarity = true;
  Bytes Depex;  // the PEI_DEPEX section's expression (PpiDepex, TrueDepex)
};

struct PeimFfs {
  Bytes File;
  std::uint64_t Pe32DataOffset = 0;  // from the start of the file
  std::uint32_t DataAlignment = 1;
};

// The PEIM file: PEI_DEPEX, a RAW
// pad section when needed so that the PE32 data starts at a multiple of the
// image's section alignment, PE32, USER_INTERFACE and VERSION. The file's
// data alignment attribute is the smallest one at or above that alignment.
llvm::Expected<PeimFfs> MakePeimFfs(const pe::PeFile &image, const PeimFfsOptions &options);

// PUSH `ppi`, END: dispatch once that PPI is installed.
Bytes PpiDepex(const EFI_GUID &ppi);
// TRUE, END: dispatch as soon as the PEIM is found.
Bytes TrueDepex();

// The PE32 section of a PEIM file, at its top level.
llvm::Expected<const Section *> FindPe32(const File &file);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_PEIM_FFS_H_
