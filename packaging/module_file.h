// The module's own firmware file, as the firmware-volume library is told
// it: the name, the user-interface name and version, and the dependency
// expression, from the module's identity. `ffs` writes this file unless
// told another PEIM's name; `insert` lands it in the PEI volume.
#ifndef PACKAGING_MODULE_FILE_H_
#define PACKAGING_MODULE_FILE_H_

#include "firmware_volume/peim_ffs.h"
#include "wake_filter/module_identity.h"

namespace s3wake::packaging {

// The module's dependency expression: it calls the CPU I/O PPI on every
// path, so it waits for that PPI.
inline fv::Bytes ModuleDepex() { return fv::PpiDepex(module::kDepexPpi); }

// The options of a PEIM file, the module's own unless changed.
struct ModuleFfsOptions : fv::PeimFfsOptions {
  ModuleFfsOptions() {
    Name = module::kFileGuid;
    UserInterface = module::kUiName;
    Version = module::kVersion;
    VersionBuild = module::kVersionBuild;
    Depex = ModuleDepex();
  }
};

}  // namespace s3wake::packaging

#endif  // PACKAGING_MODULE_FILE_H_
