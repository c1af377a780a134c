// The module packaged for firmware, from files to files: its firmware file
// (`ffs`), and its insertion, with other PEIMs, into a firmware image's PEI
// volume (`insert`). Each takes only an image a PEI core runs in place
// (image_check's rules), never writes over one of its inputs, and writes
// its output whole or not at all; each returns a report of what it wrote.
#ifndef PACKAGING_FIRMWARE_PACKAGING_H_
#define PACKAGING_FIRMWARE_PACKAGING_H_

#include <cstdint>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "firmware_volume/insertion.h"
#include "firmware_volume/volume_tree.h"
#include "packaging/module_file.h"
#include "placement/image_placement.h"

namespace s3wake::packaging {

struct FfsRequest {
  std::string ImagePath, Output;
  ModuleFfsOptions File;  // the module's own file unless another name is given
};
struct FfsReport {
  std::string ImagePath, Output;  // paths as given
  fv::FileNode File;          // the file written, as the reader reads it back
  std::uint64_t Pe32DataOffset = 0;
  std::uint32_t DataAlignment = 1;
  bool ErasePolarity = true;
};
llvm::Expected<FfsReport> WriteFfsFile(const FfsRequest &request);

struct InsertRequest {
  std::string ImagePath, Firmware, Output;
  std::vector<std::string> Peims;  // other PEIM files, inserted first, in order
  bool PlaceModule = true;         // false: the module keeps its ImageBase (for tests)
  // Insert even when nothing in the firmware looks able to install the PPI
  // the module's depex waits for (fv::InsertionPlan::DepexPpiCarriers).
  bool AllowMissingCpuIo = false;
};
// A file put into the PEI volume, and how its image was made to run there.
struct InsertedFile {
  fv::LandedFile Landed;
  std::uint32_t ImageBase = 0;  // of its image: where its PE32 data sits, once placed
  placement::Placement How;
};
struct InsertReport {
  std::string ImagePath, Firmware, Output;  // paths as given
  fv::InsertionSizes Sizes;
  std::vector<InsertedFile> Files;  // in the order they landed
  std::uint64_t FvImageFileAfter = 0;
  std::vector<EFI_GUID> DepexPpiCarriers;
};
// A placement the proof refuses (placement::PlacementRefused), or a result
// that does not read back, is a CheckFailed error; anything else is bad
// input, an image it does not take an image_check::IntakeRefused one.
llvm::Expected<InsertReport> InsertIntoFirmware(const InsertRequest &request);

// Why a firmware without a carrier of the depex's PPI will not run the
// module, and what supplies one: the refusal's words, and the warning's
// when the refusal is waived.
std::string MissingDepexPpiText(const std::string &firmware);

}  // namespace s3wake::packaging

#endif  // PACKAGING_FIRMWARE_PACKAGING_H_
