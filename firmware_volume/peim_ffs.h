// The module's firmware file, and the PE32 section of a PEIM file.
#ifndef FIRMWARE_VOLUME_PEIM_FFS_H_
#define FIRMWARE_VOLUME_PEIM_FFS_H_

#include <cstdint>
#include <string>

#include "firmware_volume/firmware_volume.h"
#include "pe/pe_file.h"

namespace s3wake::fv {

// The file name of S3WakeFilterPei in every firmware volume, fixed for good:
// platforms refer to the module by it (apriori lists, FDF rules).
constexpr EFI_GUID kS3WakeFilterPeiFileGuid = {
    0xA6455BC0, 0x7B4F, 0x428D, {0x82, 0x07, 0x57, 0x5E, 0x30, 0x52, 0x2C, 0x91}};
constexpr const char *kS3WakeFilterPeiName = "S3WakeFilterPei";

struct PeimFfsOptions {
  EFI_GUID Name = kS3WakeFilterPeiFileGuid;
  std::string UserInterface = kS3WakeFilterPeiName;
  std::string Version = "1.0";
  bool ErasePolarity = true;
  // The PEI_DEPEX section's expression; empty means the module's (CpuIoDepex).
  Bytes Depex;
};

struct PeimFfs {
  Bytes File;
  std::uint64_t Pe32DataOffset = 0;  // from the start of the file
  std::uint32_t DataAlignment = 1;
};

// The PEIM file: PEI_DEPEX (push gEfiPeiCpuIoPpiInstalledGuid, end), a RAW
// pad section when needed so that the PE32 data starts at a multiple of the
// image's section alignment, PE32, USER_INTERFACE and VERSION. The file's
// data alignment attribute is the smallest one at or above that alignment.
llvm::Expected<PeimFfs> MakePeimFfs(const pe::PeFile &image, const PeimFfsOptions &options);

// The dependency expression the module's file carries.
Bytes CpuIoDepex();
// TRUE, END: dispatch as soon as the PEIM is found.
Bytes TrueDepex();

// The PE32 section of a PEIM file, at its top level.
llvm::Expected<const Section *> FindPe32(const File &file);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_PEIM_FFS_H_
