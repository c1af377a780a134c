// Puts PEIM files into the PEI firmware volume of a firmware image laid out
// as the IA-32 OVMF code image is: its first volume holds one FV_IMAGE file
// whose LZMA GUID-defined section decompresses to sections among which the
// PEI volume (the one with the PEI core) is a volume image section.
//
// The PEI volume keeps its size, because SEC decompresses it to a fixed
// region: the files go into its free space. An insertion is planned first:
// where each file lands and the address its PE32 data lands at (the PEI
// volume's base, found from the images already in it, plus the offset),
// every input read once. The caller then sets each image to run at its
// address, and applying the plan puts the placed images in, writes the
// LZMA stream again, rebuilds the FV_IMAGE file and keeps the outer volume
// at its size, with every checksum fixed. Nothing here touches the file
// system, and nothing here knows which PEIM is the module: the caller says.
#ifndef FIRMWARE_VOLUME_INSERTION_H_
#define FIRMWARE_VOLUME_INSERTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/peim_ffs.h"

namespace s3wake::fv {

// A PEIM file given to be inserted, read standing alone.
struct PeimInput {
  std::string Label;  // the file it came from
  Bytes Ffs;          // the file alone, without the padding after it
  EFI_GUID Name{};
  bool ErasePolarity = true;  // the one its state bits are valid at
  std::uint32_t HeaderSize = 0;
  std::uint32_t DataAlignment = 1;
  std::uint64_t Pe32DataOffset = 0;  // of its PE32 section's body, in Ffs
  pe::PeFile Pe;  // its PE32 section, through the PE reader
};
// Reads a PEIM file (PEIM or combined PEIM/driver) at whichever erase
// polarity makes its state bits valid, with its one top-level PE32 section.
llvm::Expected<PeimInput> ReadPeimInput(Bytes ffs, const std::string &label, const Limits &limits = {});

struct InsertOptions {
  std::string FirmwareName = "firmware";  // stands for the firmware image in messages
  pe::PeFile Module;             // the module's image
  bool WithModule = true;        // false: the other PEIMs alone (a control image for tests)
  // The module's file: its name, user-interface name, version and depex;
  // its erase polarity is the PEI volume's.
  PeimFfsOptions ModuleFile;
  // The PPI the module's depex waits for (InsertionPlan::DepexPpiCarriers).
  EFI_GUID DepexPpi{};
  std::vector<PeimInput> Extra;  // other PEIM files, inserted first, in order
  Limits ReadLimits;
};

// Where a file lands in the PEI volume.
struct LandedFile {
  std::string Label;
  EFI_GUID Name{};
  std::uint64_t FvOffset = 0;  // of the file in the PEI volume
  std::uint64_t Size = 0;
  std::uint32_t DataAddress = 0;  // where its PE32 data sits
};

// A file of the plan, and its image as given: the caller sets it to run at
// Lands.DataAddress, at the same size.
struct PlannedFile {
  LandedFile Lands;
  pe::PeFile Pe;
  std::uint64_t ImageOffset = 0;  // of its PE32 data in the file
  bool Module = false;            // the module's file, after the others
};

// The PEI volume and the sizes around it, as an insertion finds them.
struct InsertionSizes {
  std::uint64_t PeiFvBase = 0;
  std::uint64_t PeiFvLength = 0;
  EFI_GUID PeiFvName{};
  std::uint64_t FreeBefore = 0, FreeAfter = 0;  // after the last file
  std::uint64_t OuterFvLength = 0;
  std::uint64_t FvImageFileBefore = 0;
  std::uint64_t DecompressedSize = 0;
};

// Where the PEI volume sits in an image laid out as OVMF's code image is:
// pointers into InsertionPlan::Firmware.
struct PeiLayout {
  const Volume *Outer = nullptr;
  const File *FvFile = nullptr;         // the outer volume's one FV_IMAGE file
  const Section *Lzma = nullptr;        // its LZMA GUID-defined section
  const Section *PeiSection = nullptr;  // the volume image section holding the PEI core
  const Volume *Pei = nullptr;
};

struct InsertionPlan {
  InsertionSizes Sizes;
  // Every file to place, in the order they land: the other PEIMs as given,
  // then the module.
  std::vector<PlannedFile> Files;
  // The files of the filled PEI volume, the module left out, whose PE32
  // image holds the bytes of the GUID the module's depex waits for
  // (InsertOptions::DepexPpi): the ones that can install it. A heuristic: a
  // PEIM that installs a PPI holds its GUID in its image for the
  // descriptor, one that waits for it holds it in its depex only; none
  // found means that almost surely nothing installs it.
  std::vector<EFI_GUID> DepexPpiCarriers;
  // A refusal met once a file had been planned: it is due after the files
  // above are placed, since each file is placed before it lands and before
  // the next is looked at, so a refusal to place one of them comes first.
  // The last file is the one that found no room, when that is the refusal.
  // A plan with a refusal is not applied.
  llvm::Error Stop = llvm::Error::success();

  // What applying it takes: the firmware as read, where its PEI volume
  // sits, and that volume with the files landed, their images as given.
  std::string FirmwareName;
  std::unique_ptr<FirmwareImage> Firmware;
  PeiLayout Layout;
  Bytes Filled;
};

// Refuses a file name given twice, or the module's own among the others,
// before it reads `firmware`; then the firmware's layout, its PEI core, the
// module already in it; then, file by file, a name already in the image,
// an address above 4 GiB and no room (those in InsertionPlan::Stop).
llvm::Expected<InsertionPlan> PlanInsertion(const Bytes &firmware, const InsertOptions &options);

struct InsertedFirmware {
  Bytes Output;  // the whole new firmware image, at the size of the old
  std::uint64_t FvImageFileAfter = 0;
};

// The firmware image with `placed` (one image per planned file, in order,
// each the size of the one given) in the PEI volume: the LZMA data
// compressed anew, the FV_IMAGE file rebuilt around it and the outer volume
// kept at its size. `lzma_preset` is liblzma's 0 (fast) to 9.
llvm::Expected<InsertedFirmware> ApplyInsertion(const InsertionPlan &plan, llvm::ArrayRef<pe::PeFile> placed,
                                                std::uint32_t lzma_preset = 6);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_INSERTION_H_
