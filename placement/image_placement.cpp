#include "placement/image_placement.h"

#include <fmt/format.h>
#include <llvm/Support/raw_ostream.h>

#include "chipset_model/chipset_model.h"
#include "emulator/pe_image.h"
#include "sweep/load_address.h"
#include "emulator/image_runner.h"
#include "pe/pe_edits.h"
#include "support/error.h"
#include "support/files.h"

namespace s3wake::placement {

const char *PlacementToken(PlacementMethod method) {
  switch (method) {
    case PlacementMethod::kAlreadyThere: return "already_there";
    case PlacementMethod::kRelocated: return "relocated";
    case PlacementMethod::kProven: return "proven";
    case PlacementMethod::kNotPlaced: return "not_placed";
  }
  return "?";
}

char PlacementRefused::ID = 0;

void PlacementRefused::log(llvm::raw_ostream &os) const {
  const PlacementRefusal &r = refusal_;
  os << fmt::format("PlacementRefusal{{what {}, image '{}', old base 0x{:08X}, new base 0x{:08X}}}",
                    static_cast<int>(r.What), r.ImageName, r.OldBase, r.NewBase);
}

namespace {

// Refusals become CheckFailed, which lets a caller tell a failed proof from the plain bad-input
// errors of PlaceImage.
llvm::Error Refuse(std::string message) { return llvm::make_error<CheckFailed>(std::move(message)); }

sweep::EngineFactory At(const PeImage &image, std::uint32_t load) {
  RunnerOptions options;
  options.LoadAddress = load;
  return RunnerMaker(image, options);
}
// The proof: the one rule of "the same at another load address"
// (sweep::CompareLoadAddresses, which check's property runs too) between
// the old and the new address, on the image in memory; and, since it is
// the module being placed, every dispatch at the old base keeping the
// contract.
llvm::Expected<std::uint64_t> ProveIdentical(const pe::PeFile &image, std::uint32_t old_base,
                                             std::uint32_t new_base) {
  const std::string &label = image.Name();
  auto made = MakePeImage(image);
  if (!made) return Refuse(fmt::format("{}: cannot run it: {}", label, llvm::toString(made.takeError())));
  sweep::LoadRuleOptions rule;
  rule.StopAtFirst = true;
  auto compared = sweep::CompareLoadAddresses(At(**made, old_base), {At(**made, new_base)}, rule);
  if (!compared) return Refuse(fmt::format("{}: cannot run it: {}", label, llvm::toString(compared.takeError())));
  const std::vector<sweep::SweepCase> &cases = sweep::LoadAddressCases();
  if (compared->FirstBrokenAtBase) {
    return llvm::make_error<PlacementRefused>(PlacementRefusal{PlacementRefusal::Kind::kBrokenAtBase, label, old_base,
                                                               new_base, cases[*compared->FirstBrokenAtBase].Machine,
                                                               *compared->FirstBrokenDispatch, {}, {}});
  }
  const sweep::LoadComparison &there = compared->At.front();
  if (there.First) {
    return llvm::make_error<PlacementRefused>(PlacementRefusal{PlacementRefusal::Kind::kRunsOtherwise, label, old_base,
                                                               new_base, there.First->Machine, there.First->AtBase,
                                                               there.First->There, there.First->Where});
  }
  return there.Compared;
}

}  // namespace

llvm::Expected<PlacedImage> PlaceImage(const pe::PeFile &image, std::uint32_t new_base) {
  const pe::Headers &h = image.Header();
  if (!h.Ia32Pe32()) {
    return BadInput(fmt::format("{}: not an IA-32 PE32 image: {}", image.Name(), pe::MachineWords(h)));
  }
  PlacedImage placed;
  placed.OldBase = static_cast<std::uint32_t>(h.ImageBase);
  placed.NewBase = new_base;
  if (image.Directory(llvm::COFF::BASE_RELOCATION_TABLE).Size != 0) {
    auto moved = pe::Rebase(image, new_base);
    if (!moved) return moved.takeError();
    placed.Pe = std::move(*moved);
    placed.How = new_base == placed.OldBase
                     ? Placement{PlacementMethod::kAlreadyThere, 0}
                     : Placement{PlacementMethod::kRelocated, image.Relocations().size()};
    return placed;
  }
  // The new header first: a base it cannot take is refused before the proof.
  auto moved = pe::SetImageBase(image, new_base);
  if (!moved) return moved.takeError();
  placed.Pe = std::move(*moved);
  if (new_base == placed.OldBase) return placed;
  auto compared = ProveIdentical(image, placed.OldBase, new_base);
  if (!compared) return compared.takeError();
  placed.How = {PlacementMethod::kProven, *compared};
  return placed;
}

llvm::Expected<PlacedImage> PlacePeim(const pe::PeFile &image, std::uint32_t new_base) {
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
  if (llvm::Error e = files::WriteOutput(output, placed->Pe.Bytes())) return std::move(e);
  return PlacementReport{image, output, placed->How, placed->OldBase, placed->NewBase};
}

}  // namespace s3wake::placement
