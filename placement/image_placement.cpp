#include "placement/image_placement.h"

#include <fmt/format.h>
#include <llvm/Support/raw_ostream.h>

#include "chipset_model/chipset_model.h"
#include "emulator/pe_image.h"
#include "sweep/sweep_runner.h"
#include "emulator/image_runner.h"
#include "pe/pe_edits.h"
#include "support/error.h"
#include "support/files.h"

namespace s3wake::placement {

char PlacementRefused::ID = 0;

void PlacementRefused::log(llvm::raw_ostream &os) const {
  const PlacementRefusal &r = refusal_;
  os << fmt::format("PlacementRefusal{{what {}, image '{}', old base 0x{:08X}, new base 0x{:08X}}}",
                    static_cast<int>(r.What), r.Image, r.OldBase, r.NewBase);
}

namespace {

llvm::Error Refuse(std::string message) { return llvm::make_error<CheckFailed>(std::move(message)); }

sweep::EngineFactory At(const PeImage &image, std::uint32_t load) {
  RunnerOptions options;
  options.LoadAddress = load;
  return RunnerMaker(image, options);
}
// The proof: the exhaustive sweep at both addresses, on the image in
// memory, each pair of dispatches held to the one rule, and every dispatch
// at the old base keeping the contract.
llvm::Expected<std::uint64_t> ProveIdentical(const pe::PeFile &image, std::uint32_t old_base,
                                             std::uint32_t new_base) {
  const std::string &label = image.Name();
  auto made = MakePeImage(image);
  if (!made) return Refuse(fmt::format("{}: cannot run it: {}", label, llvm::toString(made.takeError())));
  const std::vector<sweep::SweepCase> cases = sweep::Machines(sweep::MachineSet::kExhaustive, MachineConfig{});
  std::uint64_t compared = 0;
  std::optional<PlacementRefusal> refused;
  llvm::Error e = sweep::Run({At(**made, old_base), At(**made, new_base)}, cases, {},
                             [&](std::size_t i, llvm::ArrayRef<sweep::Dispatched> r) {
                               const auto refuse = [&](PlacementRefusal::Kind what, sweep::Disagreement parted) {
                                 refused = PlacementRefusal{what, label, old_base, new_base, cases[i].Machine,
                                                            r[0], r[1], parted};
                                 return false;
                               };
                               if (!r[0].Result.KeptContract()) return refuse(PlacementRefusal::Kind::kBrokenAtBase, {});
                               if (const auto d = sweep::FirstDisagreement(r[1], r[0])) {
                                 return refuse(PlacementRefusal::Kind::kRunsOtherwise, *d);
                               }
                               ++compared;
                               return true;
                             });
  if (e) return Refuse(fmt::format("{}: cannot run it: {}", label, llvm::toString(std::move(e))));
  if (refused) return llvm::make_error<PlacementRefused>(std::move(*refused));
  return compared;
}

}  // namespace

llvm::Expected<Placed> PlaceImage(const pe::PeFile &image, std::uint32_t new_base) {
  const pe::Headers &h = image.Header();
  if (!h.Ia32Pe32()) {
    return BadInput(fmt::format("{}: not an IA-32 PE32 image: {}", image.Name(), pe::MachineWords(h)));
  }
  Placed placed;
  placed.OldBase = static_cast<std::uint32_t>(h.ImageBase);
  placed.NewBase = new_base;
  if (image.Directory(llvm::COFF::BASE_RELOCATION_TABLE).Size != 0) {
    auto moved = pe::Rebase(image, new_base);
    if (!moved) return moved.takeError();
    placed.Image = std::move(*moved);
    placed.How = new_base == placed.OldBase
                     ? fv::Placement{fv::Placement::How::kAlreadyThere, 0}
                     : fv::Placement{fv::Placement::How::kRelocated, image.Relocations().size()};
    return placed;
  }
  // The new header first: a base it cannot take is refused before the proof.
  auto moved = pe::SetImageBase(image, new_base);
  if (!moved) return moved.takeError();
  placed.Image = std::move(*moved);
  if (new_base == placed.OldBase) return placed;
  auto compared = ProveIdentical(image, placed.OldBase, new_base);
  if (!compared) return compared.takeError();
  placed.How = {fv::Placement::How::kProven, *compared};
  return placed;
}

llvm::Expected<Placed> PlacePeim(const pe::PeFile &image, std::uint32_t new_base) {
  const pe::Headers &h = image.Header();
  const bool relocatable = image.Directory(llvm::COFF::BASE_RELOCATION_TABLE).Size != 0;
  if (h.Ia32Pe32() && !relocatable && h.ImageBase != new_base) {
    return BadInput(fmt::format("{}: relocation-free and built to run at 0x{:08X}, but its PE32 data lands at 0x{:08X}: "
                                "a PEI core runs it only at its ImageBase, and without base relocations nothing can "
                                "move it; build it at 0x{:08X}, or with base relocations",
                                image.Name(), h.ImageBase, new_base, new_base));
  }
  return PlaceImage(image, new_base);  // rebased, or already there: no proof runs
}

llvm::Expected<PlacementReport> PlaceImageFile(const std::string &image, std::uint32_t base, const std::string &output) {
  if (llvm::Error e = files::RefuseOverwritingAnInput(output, {image})) return std::move(e);
  auto file = pe::LoadPeFile(image);
  if (!file) return file.takeError();
  auto placed = PlaceImage(*file, base);
  if (!placed) return placed.takeError();
  if (llvm::Error e = files::WriteOutput(output, placed->Image.Bytes())) return std::move(e);
  return PlacementReport{image, output, placed->How, placed->OldBase, placed->NewBase};
}

fv::PlaceImageFn PlaceImageFunction() {
  return [](const pe::PeFile &image, std::uint32_t address) -> llvm::Expected<fv::PlacedImage> {
    auto placed = PlaceImage(image, address);
    if (!placed) return placed.takeError();
    return fv::PlacedImage{std::move(placed->Image), placed->How};
  };
}

fv::PlaceImageFn PlacePeimFunction() {
  return [](const pe::PeFile &image, std::uint32_t address) -> llvm::Expected<fv::PlacedImage> {
    auto placed = PlacePeim(image, address);
    if (!placed) return placed.takeError();
    return fv::PlacedImage{std::move(placed->Image), placed->How};
  };
}

}  // namespace s3wake::placement
