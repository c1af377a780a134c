#include "packaging/firmware_packaging.h"

#include <fmt/format.h>

#include "firmware_volume/guid.h"
#include "image_check/image_check.h"
#include "pe/pe_file.h"
#include "placement/image_placement.h"
#include "support/error.h"
#include "support/files.h"

namespace s3wake::packaging {

llvm::Expected<FfsReport> WriteFfsFile(const FfsRequest &request) {
  if (llvm::Error e = files::RefuseOverwritingAnInput(request.Output, {request.Image})) return std::move(e);
  auto image = pe::LoadPeFile(request.Image);
  if (!image) return image.takeError();
  // The module's file holds the module; under another name, any PEIM.
  const bool module_file = request.File.Name == module::kFileGuid;
  // The module calls the CPU I/O PPI: its file waits for it, or a core
  // dispatches it before the PPI is there.
  if (module_file && !request.File.Depex.empty() && request.File.Depex != fv::ModuleDepex()) {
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
  return FfsReport{request.Image,         request.Output,      std::move(*back->File),
                   file->Pe32DataOffset,  file->DataAlignment, request.File.ErasePolarity};
}

llvm::Expected<InsertReport> InsertIntoFirmware(const InsertRequest &request) {
  std::vector<std::string> inputs = {request.Image, request.Firmware};
  inputs.insert(inputs.end(), request.Peims.begin(), request.Peims.end());
  if (llvm::Error e = files::RefuseOverwritingAnInput(request.Output, inputs)) return std::move(e);
  // Every image first: a bad one is refused before the firmware is decompressed.
  auto module = pe::LoadPeFile(request.Image);
  if (!module) return module.takeError();
  if (llvm::Error e = image_check::CheckIntake(*module, image_check::Rules::kModule)) return std::move(e);
  fv::InsertOptions options;
  options.Module = std::move(*module);
  for (const std::string &path : request.Peims) {
    auto bytes = files::ReadInput(path, fv::kMaxFirmwareBytes);
    if (!bytes) return bytes.takeError();
    auto peim = fv::ReadPeimInput(std::move(*bytes), path);
    if (!peim) return peim.takeError();
    if (llvm::Error e = image_check::CheckIntake(peim->Image, image_check::Rules::kPeim)) return std::move(e);
    options.Extra.push_back(std::move(*peim));
  }
  options.FirmwareName = request.Firmware;
  options.Place = placement::PlaceImageFunction();
  options.PlacePeim = placement::PlacePeimFunction();
  options.PlaceModule = request.PlaceModule;
  options.RequireDepexPpi = !request.AllowMissingCpuIo;
  auto firmware = files::ReadInput(request.Firmware, fv::kMaxFirmwareBytes);
  if (!firmware) return firmware.takeError();
  auto result = fv::InsertPeims(*firmware, options);
  if (!result) return result.takeError();
  // Read back what is about to be written: it must parse, every checksum whole.
  if (auto back = fv::ReadFirmwareImage(result->Output, {}, request.Output); !back) {
    return llvm::make_error<CheckFailed>("the written image does not read back: " +
                                              llvm::toString(back.takeError()));
  }
  if (llvm::Error e = files::WriteOutput(request.Output, result->Output)) return std::move(e);
  InsertReport report{request.Image, request.Firmware, request.Output, std::move(*result)};
  report.Result.Output.clear();
  return report;
}

}  // namespace s3wake::packaging
