// Sets where a PE32 PEIM runs. A PEI core runs an image in place from the
// firmware volume and only at its ImageBase: a relocation-free image is not
// moved, and one with relocations is rebased when the volume is built. So
// the ImageBase must be the address of the PE32 data in the volume.
//
//   - An image with a base relocation directory: its relocations are
//     applied and ImageBase set, as a firmware volume build does.
//   - A relocation-free image: only the ImageBase field changes, after the
//     image has been shown, under emulation, to behave identically at the
//     new address: every machine of the exhaustive sweep (every sleep-type byte x
//     board status, and the corner bases) dispatched at the old and at the
//     new address, with the same accesses, the same status and no fault.
//     An image that reaches its own bytes by absolute address fails this.
#ifndef PLACEMENT_IMAGE_PLACEMENT_H_
#define PLACEMENT_IMAGE_PLACEMENT_H_

#include <cstdint>
#include <string>

#include "firmware_volume/insertion.h"
#include "pe/pe_file.h"

namespace s3wake::placement {

struct Placed {
  pe::PeFile Image;
  fv::Placement How;
  std::uint32_t OldBase = 0, NewBase = 0;
};

// Bad input (not an IA-32 PE32, a base not aligned to its sections, a
// relocation it cannot apply) is a plain error; a failed proof is an
// CheckFailed error. Messages name the image by its file's name.
llvm::Expected<Placed> PlaceImage(const pe::PeFile &image, std::uint32_t new_base);

// The same, as the insertion step calls it.
fv::PlaceImageFn PlaceImageFunction();

// `place`: the image at `image` set to run at `base`, written to `output`.
struct PlacementReport {
  std::string Image, Output;  // paths as given
  fv::Placement How;
  std::uint32_t OldBase = 0, NewBase = 0;
};
llvm::Expected<PlacementReport> PlaceImageFile(const std::string &image, std::uint32_t base, const std::string &output);

}  // namespace s3wake::placement

#endif  // PLACEMENT_IMAGE_PLACEMENT_H_
