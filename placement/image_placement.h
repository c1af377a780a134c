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

#include <llvm/Support/Error.h>

#include "chipset_model/chipset_model.h"
#include "pe/pe_file.h"
#include "support/error.h"
#include "sweep/agreement.h"

namespace s3wake::placement {

// How an image was made to run where its data lands.
enum class PlacementMethod : std::uint8_t {
  kAlreadyThere,  // its ImageBase already is that address
  kRelocated,     // its base relocations applied (Count of them)
  kProven,        // relocation-free: shown to behave the same there on Count dispatches
  kNotPlaced,     // left as built (insert --no-place): not based where it sits
};
const char *PlacementToken(PlacementMethod method);  // "already_there", ...

struct Placement {
  PlacementMethod Method = PlacementMethod::kAlreadyThere;
  std::uint64_t Count = 0;
};

// An image set to run at an address (same size as before), and how that
// was made true.
struct PlacedImage {
  pe::PeFile Pe;
  Placement How;
  std::uint32_t OldBase = 0, NewBase = 0;
};

// Why the proof refuses a relocation-free image, as data; the printers word
// it (report::ErrorLine).
struct PlacementRefusal {
  enum class Kind : std::uint8_t {
    kBrokenAtBase,   // at its own base it breaks the PEIM contract (AtBase): there is nothing to compare with
    kRunsOtherwise,  // at the new base it does not run as at its own (There and AtBase part at Parted)
  } What = Kind::kBrokenAtBase;
  std::string ImageName;
  std::uint32_t OldBase = 0, NewBase = 0;
  MachineConfig Machine;  // the first machine of the sweep that shows it
  sweep::Dispatched AtBase, There;
  sweep::Disagreement Parted;  // kRunsOtherwise
};

// The failed check of a placement, carrying the refusal typed.
class PlacementRefused : public llvm::ErrorInfo<PlacementRefused, CheckFailed> {
 public:
  static char ID;
  explicit PlacementRefused(PlacementRefusal refusal) : refusal_(std::move(refusal)) {}
  // The refusal bare, for a developer: its kind, the image and the bases.
  void log(llvm::raw_ostream &os) const override;
  const PlacementRefusal &Refusal() const { return refusal_; }

 private:
  PlacementRefusal refusal_;
};

// Bad input (not an IA-32 PE32, a base not aligned to its sections, a
// relocation it cannot apply) is a plain error; a failed proof is a
// PlacementRefused error, and an image the proof cannot run a CheckFailed
// one. Messages name the image by its file's name.
llvm::Expected<PlacedImage> PlaceImage(const pe::PeFile &image, std::uint32_t new_base);

// Another PEIM (not the module) set to run at `new_base`, held only to what
// a PEI core needs of it: an IA-32 PE32 with base relocations is rebased;
// one already there is left as it is; a relocation-free one elsewhere is
// refused (bad input), since nothing can move it and the module's
// behaviour proof says nothing of a PEIM with another contract.
llvm::Expected<PlacedImage> PlacePeim(const pe::PeFile &image, std::uint32_t new_base);

// `place`: the image at `image` set to run at `base`, written to `output`.
struct PlacementReport {
  std::string ImagePath, Output;  // paths as given
  Placement How;
  std::uint32_t OldBase = 0, NewBase = 0;
};
llvm::Expected<PlacementReport> PlaceImageFile(const std::string &image, std::uint32_t base, const std::string &output);

}  // namespace s3wake::placement

#endif  // PLACEMENT_IMAGE_PLACEMENT_H_
