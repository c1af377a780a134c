// Firmware verbs: the module's firmware file, placing an image at the
// address it runs from, putting PEIMs into a firmware image, and showing
// what a firmware image holds.
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/command.h"
#include "firmware_volume/guid.h"
#include "report_printer/firmware_printer.h"
#include "support/error.h"
#include "support/numbers.h"

namespace s3wake::cli {
namespace {

struct FirmwareOptions {
  std::string Output;
  std::string Base;
  std::string Firmware;
  std::vector<std::string> Peims;
  std::string Shown;
  std::string ErasePolarity = "1";
  std::string FileName;          // ffs: another PEIM's file GUID
  std::string UiName;            // ffs: its USER_INTERFACE name
  std::string Depex = "cpu-io";  // ffs: cpu-io or true
  bool NoPlace = false;          // insert: leave the module's ImageBase as built
  bool AllowMissingCpuIo = false;  // insert: even with nothing to install the depex's PPI
};

template <typename T>
int Show(llvm::Expected<T> result, const CommonOptions &common) {
  // A refusal of the placement proof, or a result that does not read back,
  // is a failed check; anything else bad input.
  if (!result) return Error(result.takeError());
  report::Print(std::cout, *result, common.Style());
  return 0;
}

}  // namespace

void AddFirmwareCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  auto o = std::make_shared<FirmwareOptions>();

  CLI::App *ffs = app.add_subcommand("ffs", "write the image's firmware file (.ffs)");
  auto ffs_image = std::make_shared<ImageArgument>(ffs, common);
  ffs->add_option("--output", o->Output, "the .ffs file to write")->required();
  ffs->add_option("--erase-polarity", o->ErasePolarity, "of the volume it goes into: 1 (default) or 0");
  ffs->add_option("--file-guid", o->FileName, "file GUID, for a PEIM other than the module");
  ffs->add_option("--ui-name", o->UiName, "USER_INTERFACE name, for a PEIM other than the module");
  ffs->add_option("--depex", o->Depex, "cpu-io (the module's: waits for the CPU I/O PPI) or true");
  commands->push_back({ffs, [&common, ffs_image, o] {
                         auto path = ffs_image->Path();
                         if (!path) return Error(path.takeError());
                         packaging::FfsRequest request;
                         request.ImagePath = *path;
                         request.Output = o->Output;
                         if (o->ErasePolarity != "0" && o->ErasePolarity != "1") {
                           return Error(fmt::format("--erase-polarity: {} is neither 0 nor 1", Echo(o->ErasePolarity)));
                         }
                         request.File.ErasePolarity = o->ErasePolarity == "1";
                         if (!o->FileName.empty()) {
                           auto guid = fv::ParseGuid(o->FileName);
                           if (!guid) return Error("--file-guid: not a GUID: " + Echo(o->FileName));
                           request.File.Name = *guid;
                         }
                         if (!o->UiName.empty()) request.File.UserInterface = o->UiName;
                         if (o->Depex == "true") {
                           request.File.Depex = fv::TrueDepex();
                         } else if (o->Depex != "cpu-io") {
                           return Error(fmt::format("--depex: {} is neither cpu-io nor true", Echo(o->Depex)));
                         }
                         return Show(packaging::WriteFfsFile(request), common);
                       }});

  CLI::App *place = app.add_subcommand("place", "set an image's ImageBase to where it runs, once proven");
  auto place_image = std::make_shared<ImageArgument>(place, common);
  place->add_option("--base", o->Base, "the address its PE32 data sits at")->required();
  place->add_option("--output", o->Output, "the placed image to write")->required();
  commands->push_back({place, [&common, place_image, o] {
                         auto path = place_image->Path();
                         if (!path) return Error(path.takeError());
                         // Hex, as every address the tool takes: 008472A0 is 0x008472A0.
                         auto base = ParseHex(o->Base, 0xFFFFFFFF);
                         if (!base) return Error(WithContext("--base", base.takeError()));
                         return Show(placement::PlaceImageFile(*path, static_cast<std::uint32_t>(*base), o->Output), common);
                       }});

  CLI::App *insert =
      app.add_subcommand("insert", "put the module (and other PEIMs) into a firmware image's PEI volume");
  auto insert_image = std::make_shared<ImageArgument>(insert, common);
  insert->add_option("--firmware", o->Firmware, "the firmware image, e.g. OVMF32_CODE_4M.secboot.fd")->required();
  insert->add_option("--output", o->Output, "the firmware image to write")->required();
  insert->add_option("--peim", o->Peims, "another PEIM's .ffs, inserted before the module, in order; once per file")
      ->allow_extra_args(false);
  insert->add_flag("--no-place", o->NoPlace,
                   "leave the module's ImageBase as built, not based where it sits (for tests)");
  insert->add_flag("--allow-missing-cpu-io", o->AllowMissingCpuIo,
                   "insert even when no PEIM in the firmware seems to install the CPU I/O PPI the module waits for "
                   "(a warning on stderr instead of the refusal)");
  commands->push_back({insert, [&common, insert_image, o] {
                         auto path = insert_image->Path();
                         if (!path) return Error(path.takeError());
                         packaging::InsertRequest request;
                         request.ImagePath = *path;
                         request.Firmware = o->Firmware;
                         request.Output = o->Output;
                         request.Peims = o->Peims;
                         request.PlaceModule = !o->NoPlace;
                         request.AllowMissingCpuIo = o->AllowMissingCpuIo;
                         auto report = packaging::InsertIntoFirmware(request);
                         if (report && report->DepexPpiCarriers.empty()) {
                           std::cerr << "s3wake: warning: " << packaging::MissingDepexPpiText(request.Firmware) << "\n";
                         }
                         return Show(std::move(report), common);
                       }});

  CLI::App *show = app.add_subcommand("fv", "show the volumes, files and sections of a firmware image or file");
  show->add_option("file", o->Shown, "a firmware image, a volume, or a firmware file (.ffs)")->required();
  commands->push_back({show, [&common, o] { return Show(fv::ReadVolumeTree(o->Shown), common); }});
}

}  // namespace s3wake::cli
