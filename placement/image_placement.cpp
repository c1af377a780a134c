#include "placement/image_placement.h"

#include <fmt/format.h>

#include "chipset_model/chipset_model.h"
#include "chipset_model/sweep_machines.h"
#include "emulator/image_runner.h"
#include "pe/pe_edits.h"
#include "support/error.h"
#include "support/files.h"

namespace s3wake::placement {
namespace {

llvm::Error Refuse(std::string message) { return llvm::make_error<CheckFailed>(std::move(message)); }

// The proof: the whole sweep at both addresses, on the image in memory.
llvm::Expected<std::uint64_t> ProveIdentical(const pe::PeFile &image, std::uint32_t old_base,
                                             std::uint32_t new_base) {
  const std::string &label = image.Name();
  auto made = MakePeImage(image);
  if (!made) {
    return Refuse(fmt::format("{}: cannot run it: {}", label, llvm::toString(made.takeError())));
  }
  std::string error;
  RunnerOptions at_old_options, at_new_options;
  at_old_options.LoadAddress = old_base;
  at_new_options.LoadAddress = new_base;
  auto at_old = ImageRunner::FromImage(std::make_unique<PeImage>(**made), &error, at_old_options);
  if (!at_old) return Refuse(fmt::format("{}: cannot run it at its own base 0x{:08X}: {}", label, old_base, error));
  auto at_new = ImageRunner::FromImage(std::move(*made), &error, at_new_options);
  if (!at_new) return Refuse(fmt::format("{}: cannot run it at 0x{:08X}: {}", label, new_base, error));

  std::vector<MachineConfig> machines = DecisionMachines(MachineConfig{});
  for (const MachineConfig &m : CornerBaseMachines(MachineConfig{})) machines.push_back(m);
  std::uint64_t compared = 0;
  for (const MachineConfig &machine : machines) {
    ChipsetModel model_old(machine), model_new(machine);
    const DispatchResult a = at_old->Dispatch(model_old);
    const DispatchResult b = at_new->Dispatch(model_new);
    if (!a.KeptContract()) {
      return Refuse(fmt::format("{}: at its own base 0x{:08X} it breaks the PEIM contract ({}): {}", label, old_base,
                                DescribeMachine(machine), FirstBreach(a)));
    }
    if (!b.KeptContract()) {
      return Refuse(fmt::format("{}: not placed at 0x{:08X}: it does not run there as at 0x{:08X} ({}): {}", label,
                                new_base, old_base, DescribeMachine(machine), FirstBreach(b)));
    }
    if (a.Trace != b.Trace || a.Status != b.Status) {
      return Refuse(fmt::format("{}: not placed at 0x{:08X}: its accesses or status differ from those at 0x{:08X} "
                                "({})", label, new_base, old_base, DescribeMachine(machine)));
    }
    ++compared;
  }
  return compared;
}

}  // namespace

std::string Describe(const Placed &placed) {
  switch (placed.Method) {
    case How::kAlreadyThere: return "already at that base";
    case How::kRelocated: return fmt::format("base relocations applied ({})", placed.Relocations);
    case How::kProven:
      return fmt::format("relocation-free, identical under emulation on {} dispatches", placed.Dispatches);
  }
  return "?";
}

llvm::Expected<Placed> PlaceImage(const pe::PeFile &image, std::uint32_t new_base) {
  const pe::Headers &h = image.Header();
  if (h.Machine != llvm::COFF::IMAGE_FILE_MACHINE_I386 || h.Pe32Plus()) {
    return Fail(fmt::format("{}: not an IA-32 PE32 image (machine 0x{:04X}{})", image.Name(), h.Machine,
                            h.Pe32Plus() ? ", PE32+" : ""));
  }
  Placed placed;
  placed.OldBase = static_cast<std::uint32_t>(h.ImageBase);
  placed.NewBase = new_base;
  if (image.Directory(llvm::COFF::BASE_RELOCATION_TABLE).Size != 0) {
    auto moved = pe::Rebase(image, new_base);
    if (!moved) return moved.takeError();
    placed.Image = std::move(*moved);
    placed.Method = new_base == placed.OldBase ? How::kAlreadyThere : How::kRelocated;
    placed.Relocations = image.Relocations().size();
    return placed;
  }
  // The new header first: a base it cannot take is refused before the proof.
  auto moved = pe::SetImageBase(image, new_base);
  if (!moved) return moved.takeError();
  placed.Image = std::move(*moved);
  if (new_base == placed.OldBase) return placed;
  auto compared = ProveIdentical(image, placed.OldBase, new_base);
  if (!compared) return compared.takeError();
  placed.Method = How::kProven;
  placed.Dispatches = *compared;
  return placed;
}

llvm::Expected<PlacementReport> PlaceFile(const std::string &image, std::uint32_t base, const std::string &output) {
  if (llvm::Error e = files::RefuseOverwritingAnInput(output, {image})) return std::move(e);
  auto file = pe::LoadPeFile(image);
  if (!file) return file.takeError();
  auto placed = PlaceImage(*file, base);
  if (!placed) return placed.takeError();
  if (llvm::Error e = files::WriteOutput(output, placed->Image.Bytes())) return std::move(e);
  return PlacementReport{image, output, placed->Method, placed->OldBase, placed->NewBase, Describe(*placed)};
}

fv::PlaceImageFn PlaceImageFunction() {
  return [](const pe::PeFile &image, std::uint32_t address) -> llvm::Expected<fv::PlacedImage> {
    auto placed = PlaceImage(image, address);
    if (!placed) return placed.takeError();
    return fv::PlacedImage{std::move(placed->Image), Describe(*placed)};
  };
}

}  // namespace s3wake::placement
