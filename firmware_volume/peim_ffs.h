// The module's firmware file, and the PE32 section of a PEIM file.
#ifndef FIRMWARE_VOLUME_PEIM_FFS_H_
#define FIRMWARE_VOLUME_PEIM_FFS_H_

#include <cstdint>
#include <string>

#include "firmware_volume/firmware_volume.h"
#include "pe/pe_file.h"
#include "wake_filter/module_identity.h"

namespace s3wake::fv {

// What the file says about the image it carries; the module's own by default.
struct PeimFfsOptions {
  EFI_GUID Name = module::kFileGuid;
  std::string UserInterface = module::kUiName;
  std::string Version = module::kVersion;
  std::uint16_t VersionBuild = module::kVersionBuild;
  bool ErasePolarity = true;
  // The PEI_DEPEX section's expression; empty means the module's (ModuleDepex).
  Bytes Depex;
};

struct PeimFfs {
  Bytes File;
  std::uint64_t Pe32DataOffset = 0;  // from the start of the file
  std::uint32_t DataAlignment = 1;
};

// The PEIM file: PEI_DEPEX (the module's: push its PPI, end), a RAW
// pad section when needed so that the PE32 data starts at a multiple of the
// image's section alignment, PE32, USER_INTERFACE and VERSION. The file's
// data alignment attribute is the smallest one at or above that alignment.
llvm::Expected<PeimFfs> MakePeimFfs(const pe::PeFile &image, const PeimFfsOptions &options);

// The dependency expression the module's file carries.
Bytes ModuleDepex();
// TRUE, END: dispatch as soon as the PEIM is found.
Bytes TrueDepex();

// The PE32 section of a PEIM file, at its top level.
llvm::Expected<const Section *> FindPe32(const File &file);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_PEIM_FFS_H_
