#include "packaging/firmware_packaging.h"

#include <fmt/format.h>

#include "firmware_volume/guid.h"
#include "image_check/image_check.h"
#include "pe/pe_file.h"
#include "placement/image_placement.h"
#include "support/error.h"
#include "support/files.h"
#include "wake_filter/module_identity.h"

namespace s3wake::packaging {
namespace {

// Each planned file's image set to run where its data lands: the module's
// proven or rebased (or left as built when told), another PEIM only
// rebased or already there.
llvm::Expected<placement::PlacedImage> Place(const fv::PlannedFile &file, bool place_module) {
  if (!file.Module) return placement::PlacePeim(file.Pe, file.Lands.DataAddress);
  if (place_module) return placement::PlaceImage(file.Pe, file.Lands.DataAddress);
  const auto base = static_cast<std::uint32_t>(file.Pe.Header().ImageBase);
  return placement::PlacedImage{file.Pe, {placement::PlacementMethod::kNotPlaced, 0}, base, base};
}

}  // namespace

std::string MissingDepexPpiText(const std::string &firmware) {
  return fmt::format("{}: no PEIM in its PEI volume holds gEfiPeiCpuIoPpiInstalledGuid ({}) in its image, so "
                     "nothing there installs the CPU I/O PPI the module's depex waits for and its PEI core would "
                     "never run the module (a heuristic: a PEIM that installs a PPI holds its GUID in its image); "
                     "add the platform's CPU I/O PEIM with --peim FILE.ffs (the kit's UefiCpuPkg/CpuIoPei, which "
                     "scripts/platform-build.sh builds; see docs/qemu.md)",
                     firmware, fv::FormatGuid(module::kDepexPpi));
}

llvm::Expected<FfsReport> WriteFfsFile(const FfsRequest &request) {
  if (llvm::Error e = files::RefuseOverwritingAnInput(request.Output, {request.ImagePath})) return std::move(e);
  auto image = pe::LoadPeFile(request.ImagePath);
  if (!image) return image.takeError();
  // The module's file holds the module; under another name, any PEIM.
  const bool module_file = request.File.Name == module::kFileGuid;
  // The module calls the CPU I/O PPI: its file waits for it, or a core
  // dispatches it before the PPI is there.
  if (module_file && request.File.Depex != ModuleDepex()) {
    return BadInput(fmt::format("the module's file ({}) waits for the CPU I/O PPI the module calls; another "
                                "dependency expression is for another PEIM's file (--file-guid)",
                                fv::FormatGuid(module::kFileGuid)));
  }
  // Its name is the module's own too: --ui-name is for another PEIM's file.
  if (module_file && request.File.UserInterface != module::kUiName) {
    return BadInput(fmt::format("the module's file ({}) carries the module's own name, {}; a USER_INTERFACE name "
                                "is for another PEIM's file (--file-guid)",
                                fv::FormatGuid(module::kFileGuid), module::kUiName));
  }
  const auto rules = module_file ? image_check::Rules::kModule : image_check::Rules::kPeim;
  if (llvm::Error e = image_check::CheckIntake(*image, rules)) return std::move(e);
  auto file = fv::MakePeimFfs(*image, request.File);
  if (!file) return file.takeError();
  // Read back what is about to be written: the report shows the file as
  // any reader of it will see it.
  auto back = fv::ReadVolumeTree(file->File, request.Output);
  if (!back || !back->File) {
    return llvm::make_error<CheckFailed>("the written file does not read back: " +
                                         (back ? std::string("not a firmware file") : llvm::toString(back.takeError())));
  }
  if (llvm::Error e = files::WriteOutput(request.Output, file->File)) return std::move(e);
  return FfsReport{request.ImagePath,         request.Output,      std::move(*back->File),
                   file->Pe32DataOffset,  file->DataAlignment, request.File.ErasePolarity};
}

llvm::Expected<InsertReport> InsertIntoFirmware(const InsertRequest &request) {
  std::vector<std::string> inputs = {request.ImagePath, request.Firmware};
  inputs.insert(inputs.end(), request.Peims.begin(), request.Peims.end());
  if (llvm::Error e = files::RefuseOverwritingAnInput(request.Output, inputs)) return std::move(e);
  // Every image first: a bad one is refused before the firmware is decompressed.
  auto module = pe::LoadPeFile(request.ImagePath);
  if (!module) return module.takeError();
  if (llvm::Error e = image_check::CheckIntake(*module, image_check::Rules::kModule)) return std::move(e);
  fv::InsertOptions options;
  options.Module = std::move(*module);
  options.ModuleFile = ModuleFfsOptions();
  options.DepexPpi = module::kDepexPpi;
  for (const std::string &path : request.Peims) {
    auto bytes = files::ReadInput(path, fv::kMaxFirmwareBytes);
    if (!bytes) return bytes.takeError();
    auto peim = fv::ReadPeimInput(std::move(*bytes), path);
    if (!peim) return peim.takeError();
    if (llvm::Error e = image_check::CheckIntake(peim->Pe, image_check::Rules::kPeim)) return std::move(e);
    options.Extra.push_back(std::move(*peim));
  }
  options.FirmwareName = request.Firmware;
  auto firmware = files::ReadInput(request.Firmware, fv::kMaxFirmwareBytes);
  if (!firmware) return firmware.takeError();
  auto plan = fv::PlanInsertion(*firmware, options);
  if (!plan) return plan.takeError();
  InsertReport report{request.ImagePath, request.Firmware, request.Output, plan->Sizes, {}, 0, plan->DepexPpiCarriers};
  std::vector<pe::PeFile> placed;
  for (const fv::PlannedFile &f : plan->Files) {
    auto done = Place(f, request.PlaceModule);
    if (!done) {
      llvm::consumeError(std::move(plan->Stop));
      return done.takeError();
    }
    report.Files.push_back({f.Lands, static_cast<std::uint32_t>(done->Pe.Header().ImageBase), done->How});
    placed.push_back(std::move(done->Pe));
  }
  if (plan->Stop) return std::move(plan->Stop);
  // Every input taken, before the costly recompression.
  if (!request.AllowMissingCpuIo && plan->DepexPpiCarriers.empty()) {
    return llvm::make_error<CheckFailed>(MissingDepexPpiText(request.Firmware) +
                                         "; --allow-missing-cpu-io inserts it all the same");
  }
  auto inserted = fv::ApplyInsertion(*plan, placed);
  if (!inserted) return inserted.takeError();
  // Read back what is about to be written: it must parse, every checksum whole.
  if (auto back = fv::ReadFirmwareImage(inserted->Output, {}, request.Output); !back) {
    return llvm::make_error<CheckFailed>("the written image does not read back: " +
                                              llvm::toString(back.takeError()));
  }
  if (llvm::Error e = files::WriteOutput(request.Output, inserted->Output)) return std::move(e);
  report.FvImageFileAfter = inserted->FvImageFileAfter;
  return report;
}

}  // namespace s3wake::packaging
