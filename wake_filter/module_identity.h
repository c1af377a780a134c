// Who the module is to the firmware around it: the name of its file in
// every firmware volume (fixed for good: platforms refer to the module by
// it, in apriori lists and flash descriptions), its user-interface name and
// version, what its dependency expression waits for, and the symbol of its
// entry point. The tools that package and check the module (ffs, insert,
// check) take it from here. The module's own sources do not include this
// header: nothing here reaches the image.
#ifndef WAKE_FILTER_MODULE_IDENTITY_H_
#define WAKE_FILTER_MODULE_IDENTITY_H_

#include "platform/pi_base.h"
#include "platform/pi_ppi.h"

namespace s3wake::module {

constexpr EFI_GUID kFileGuid = {0xA6455BC0, 0x7B4F, 0x428D, {0x82, 0x07, 0x57, 0x5E, 0x30, 0x52, 0x2C, 0x91}};
constexpr const char *kUiName = "S3WakeFilterPei";
constexpr const char *kVersion = "1.0";
constexpr UINT16 kVersionBuild = 1;
// PEI_DEPEX: PUSH this GUID, END. The module calls CpuIo on every path, so it
// waits for the platform to say the member is a working CPU I/O PPI.
constexpr EFI_GUID kDepexPpi = EFI_PEI_CPU_IO_PPI_INSTALLED_GUID;
constexpr const char *kEntrySymbol = "S3WakeFilterEntry";

}  // namespace s3wake::module

#endif  // WAKE_FILTER_MODULE_IDENTITY_H_
