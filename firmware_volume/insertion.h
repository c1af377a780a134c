// Puts PEIM files into the PEI firmware volume of a firmware image laid out
// as the IA-32 OVMF code image is: its first volume holds one FV_IMAGE file
// whose LZMA GUID-defined section decompresses to sections among which the
// PEI volume (the one with the PEI core) is a volume image section.
//
// The PEI volume keeps its size, because SEC decompresses it to a fixed
// region: the files go into its free space. Each file's PE32 is placed at
// the address its data lands at (the PEI volume's base, found from the
// images already in it, plus the offset). Then the LZMA stream is written
// again, the FV_IMAGE file rebuilt and the outer volume kept at its size,
// with every checksum fixed. Nothing here touches the file system.
#ifndef FIRMWARE_VOLUME_INSERTION_H_
#define FIRMWARE_VOLUME_INSERTION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/peim_ffs.h"

namespace s3wake::fv {

// How an image was made to run where its data lands.
struct Placement {
  enum class How : std::uint8_t {
    kAlreadyThere,  // its ImageBase already is that address
    kRelocated,     // its base relocations applied (Count of them)
    kProven,        // relocation-free: shown to behave the same there on Count dispatches
    kNotPlaced,     // left as built (insert --no-place): not based where it sits
    kUnproven,      // ImageBase set with no proof: test fixtures and fuzzers only
  } Method = How::kAlreadyThere;
  std::uint64_t Count = 0;
};
const char *PlacementToken(Placement::How how);  // "already_there", ...

// An image set to run at an address, and how that was made true.
struct PlacedImage {
  pe::PeFile Image;  // same size as before
  Placement How;
};
// Sets a PE32 image to run at `address`, or says why it cannot.
using PlaceImageFn = std::function<llvm::Expected<PlacedImage>(const pe::PeFile &image, std::uint32_t address)>;

// A PEIM file given to be inserted, read standing alone.
struct PeimInput {
  std::string Label;  // the file it came from
  Bytes Ffs;
  EFI_GUID Name{};
  pe::PeFile Image;  // its PE32 section, through the PE reader
};
// Reads a PEIM file (PEIM or combined PEIM/driver) at whichever erase
// polarity makes its state bits valid, with its one top-level PE32 section.
llvm::Expected<PeimInput> ReadPeimInput(Bytes ffs, const std::string &label, const Limits &limits = {});

struct InsertOptions {
  std::string FirmwareName = "firmware";  // stands for the firmware image in messages
  pe::PeFile Module;             // S3WakeFilterPei.efi
  bool WithModule = true;        // false: the other PEIMs alone (a control image for tests)
  std::vector<PeimInput> Extra;  // other PEIM files, inserted first, in order
  PlaceImageFn Place;
  PlaceImageFn PlacePeim;  // the other PEIMs; empty: Place
  bool PlaceModule = true;  // false: the module keeps its ImageBase, not based where it sits
  Limits ReadLimits;
  // Refuse (a CheckFailed error) when no file of the PEI volume can install
  // the PPI the module's depex waits for (InsertResult::DepexPpiCarriers).
  bool RequireDepexPpi = false;
  bool Recompress = true;         // false: plan only (sizes of the PEI volume)
  std::uint32_t LzmaPreset = 6;
};

struct LandedFile {
  std::string Label;
  EFI_GUID Name{};
  std::uint64_t FvOffset = 0;  // of the file in the PEI volume
  std::uint64_t Size = 0;
  std::uint32_t ImageBase = 0;  // of its image: where its PE32 data sits, once placed
  std::uint32_t DataAddress = 0;  // where its PE32 data sits
  Placement Placed;             // how the image was made to run there, or that it was not
};

struct InsertResult {
  Bytes Output;  // the whole new firmware image (empty when not recompressed)
  std::uint64_t PeiFvBase = 0;
  std::uint64_t PeiFvLength = 0;
  EFI_GUID PeiFvName{};
  std::uint64_t FreeBefore = 0, FreeAfter = 0;  // after the last file
  std::vector<LandedFile> Landed;
  std::uint64_t OuterFvLength = 0;
  std::uint64_t FvImageFileBefore = 0, FvImageFileAfter = 0;
  std::uint64_t DecompressedSize = 0;
  // The PEIMs (and PEI core) of the filled PEI volume, the module left out,
  // whose PE32 image holds the bytes of the GUID the module's depex waits
  // for (module::kDepexPpi): the ones that can install it. A heuristic: a
  // PEIM that installs a PPI holds its GUID in its image for the
  // descriptor, one that waits for it holds it in its depex only; none
  // found means that almost surely nothing installs it.
  std::vector<EFI_GUID> DepexPpiCarriers;
};

// Why a firmware without a carrier of the depex's PPI will not run the
// module, and what supplies one: the refusal's words, and the warning's
// when the refusal is waived.
std::string MissingDepexPpiText(const std::string &firmware);

// Refuses a file name given twice, or the module's own among the others,
// before it reads `firmware`.
llvm::Expected<InsertResult> InsertPeims(const Bytes &firmware, const InsertOptions &options);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_INSERTION_H_
