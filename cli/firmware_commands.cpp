// Firmware verbs: the module's firmware file, placing an image at the
// address it runs from, putting PEIMs into a firmware image, and showing
// what a firmware image holds.
#include "cli/firmware_commands.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/files.h"
#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/insertion.h"
#include "firmware_volume/peim_ffs.h"
#include "image_check/image_check.h"
#include "pe/pe_file.h"
#include "placement/image_placement.h"
#include "simulator/numbers.h"

namespace s3wake::cli {
namespace {

struct FirmwareOptions {
  std::string Output;
  std::string Base;
  std::string Firmware;
  std::vector<std::string> Peims;
  std::string Shown;
  int ErasePolarity = 1;
  std::string FileName;            // ffs: another PEIM's file GUID
  std::string UiName;              // ffs: its USER_INTERFACE name
  std::string Depex = "cpu-io";    // ffs: cpu-io or true
  bool NoPlace = false;            // insert: leave the module's ImageBase as built
};

// Bad input exits 2; a refusal of the placement proof is a failed check, 1.
int Report(llvm::Error error) {
  const bool refused = error.isA<fv::PlacementRefused>();
  const std::string message = llvm::toString(std::move(error));
  if (refused) {
    std::fprintf(stderr, "s3wake: error: %s\n", message.c_str());
    return kExitBroken;
  }
  return Error(message);
}

std::string Hex(std::uint64_t v) { return fmt::format("0x{:X}", v); }

const char *FileTypeName(std::uint8_t type) {
  switch (type) {
    case EFI_FV_FILETYPE_RAW: return "RAW";
    case EFI_FV_FILETYPE_FREEFORM: return "FREEFORM";
    case EFI_FV_FILETYPE_SECURITY_CORE: return "SECURITY_CORE";
    case EFI_FV_FILETYPE_PEI_CORE: return "PEI_CORE";
    case EFI_FV_FILETYPE_DXE_CORE: return "DXE_CORE";
    case EFI_FV_FILETYPE_PEIM: return "PEIM";
    case EFI_FV_FILETYPE_DRIVER: return "DRIVER";
    case EFI_FV_FILETYPE_APPLICATION: return "APPLICATION";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: return "FIRMWARE_VOLUME_IMAGE";
    case EFI_FV_FILETYPE_FFS_PAD: return "FFS_PAD";
    default: return "other";
  }
}

// The file's USER_INTERFACE name, if it has one at its top level: a
// character beyond ASCII as '?', a control character escaped.
std::string UiName(const fv::File &f) {
  for (const fv::Section &s : f.Sections) {
    if (s.Type != EFI_SECTION_USER_INTERFACE) continue;
    std::string name;
    for (std::size_t i = 0; i + 1 < s.Body.size() && s.Body[i] != 0; i += 2) {
      name += static_cast<char>(s.Body[i + 1] == 0 && s.Body[i] < 0x80 ? s.Body[i] : '?');
    }
    return pe::Printable(name);
  }
  return "";
}

void ShowVolume(std::ostream &os, const fv::Volume &v, const std::string &indent, const std::string &where) {
  os << fmt::format("{}Volume {} at {} {}: 0x{:X} bytes, erase polarity {}, alignment 0x{:X}, files from 0x{:X}, "
                    "free 0x{:X} bytes from 0x{:X}\n",
                    indent, v.Name ? fv::FormatGuid(*v.Name) : std::string("(no name)"), Hex(v.Offset), where,
                    v.Length, v.ErasePolarity ? 1 : 0, v.Alignment, v.FilesOffset, v.Length - v.FreeOffset,
                    v.FreeOffset);
  for (const fv::File &f : v.Files) {
    os << fmt::format("{}  {:>8}  {:>8}  {:<21} {} {}{}\n", indent, Hex(f.Offset), Hex(f.Size),
                      FileTypeName(f.Type), fv::FormatGuid(f.Name), UiName(f), f.Deleted ? " (deleted)" : "");
    fv::ForEachSection(f.Sections, [&](const fv::Section &s) {
      if (s.Lzma) {
        os << fmt::format("{}            LZMA section: 0x{:X} bytes decompress to 0x{:X}\n", indent, s.Size,
                          s.Decoded.size());
      }
      if (s.Nested) ShowVolume(os, *s.Nested, indent + "      ", "in its section");
    });
  }
}

}  // namespace

void AddFirmwareCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  auto o = std::make_shared<FirmwareOptions>();

  CLI::App *ffs = app.add_subcommand("ffs", "write the module's firmware file (.ffs) from --image");
  ffs->add_option("--output", o->Output, "the .ffs file to write")->required();
  ffs->add_option("--erase-polarity", o->ErasePolarity, "of the volume it goes into: 1 (default) or 0")
      ->check(CLI::IsMember({0, 1}));
  ffs->add_option("--file-guid", o->FileName, "file GUID, for a PEIM other than the module");
  ffs->add_option("--ui-name", o->UiName, "USER_INTERFACE name, for a PEIM other than the module");
  ffs->add_option("--depex", o->Depex, "cpu-io (the module's: waits for the CPU I/O PPI) or true")
      ->check(CLI::IsMember({"cpu-io", "true"}));
  commands->push_back({ffs, [&common, o] {
                         fv::PeimFfsOptions options;
                         options.ErasePolarity = o->ErasePolarity == 1;
                         if (!o->FileName.empty()) {
                           auto guid = fv::ParseGuid(o->FileName);
                           if (!guid) return Error("--file-guid: not a GUID: " + o->FileName);
                           options.Name = *guid;
                         }
                         if (!o->UiName.empty()) options.UserInterface = o->UiName;
                         if (o->Depex == "true") options.Depex = fv::TrueDepex();
                         if (auto e = RefuseOverwritingAnInput(o->Output, {common.Image})) return Report(std::move(e));
                         auto image = pe::LoadPeFile(common.Image);
                         if (!image) return Report(image.takeError());
                         // The module's file holds the module; under another name, any PEIM.
                         const auto rules = options.Name == fv::kS3WakeFilterPeiFileGuid ? image_check::Rules::kModule
                                                                                         : image_check::Rules::kPeim;
                         if (auto e = image_check::CheckIntake(*image, rules)) return Report(std::move(e));
                         auto file = fv::MakePeimFfs(*image, options);
                         if (!file) return Report(file.takeError());
                         if (auto e = WriteOutput(o->Output, file->File)) return Report(std::move(e));
                         std::cout << fmt::format(
                             "Wrote {}: 0x{:X} bytes, file {} (PEIM), PE32 data at 0x{:X}, data alignment 0x{:X}, "
                             "erase polarity {}\n",
                             o->Output, file->File.size(), fv::FormatGuid(options.Name),
                             file->Pe32DataOffset, file->DataAlignment, o->ErasePolarity);
                         return 0;
                       }});

  CLI::App *place = app.add_subcommand("place", "set the ImageBase of --image to where it runs, once proven");
  place->add_option("--base", o->Base, "the address its PE32 data sits at")->required();
  place->add_option("--output", o->Output, "the placed image to write")->required();
  commands->push_back({place, [&common, o] {
                         // Hex, as every address the tool takes: 008472A0 is 0x008472A0.
                         auto parsed = sim::ParseHex(o->Base, 0xFFFFFFFF);
                         if (!parsed) return Error("--base: " + llvm::toString(parsed.takeError()));
                         if (auto e = RefuseOverwritingAnInput(o->Output, {common.Image})) return Report(std::move(e));
                         auto image = pe::LoadPeFile(common.Image);
                         if (!image) return Report(image.takeError());
                         auto placed = placement::PlaceImage(*image, static_cast<std::uint32_t>(*parsed));
                         if (!placed) return Report(placed.takeError());
                         if (auto e = WriteOutput(o->Output, placed->Image.Bytes())) return Report(std::move(e));
                         std::cout << fmt::format("Placed {} at 0x{:08X} (was 0x{:08X}): {}\nWrote {}\n", common.Image,
                                                  placed->NewBase, placed->OldBase, placement::Describe(*placed),
                                                  o->Output);
                         return 0;
                       }});

  CLI::App *insert = app.add_subcommand("insert", "put the module (and other PEIMs) into a firmware image's PEI volume");
  insert->add_option("--firmware", o->Firmware, "the firmware image, e.g. OVMF32_CODE_4M.secboot.fd")->required();
  insert->add_option("--output", o->Output, "the firmware image to write")->required();
  insert->add_option("--peim", o->Peims, "another PEIM's .ffs, inserted before the module, in order");
  insert->add_flag("--no-place", o->NoPlace,
                   "leave the module's ImageBase as built (a real PEI core will not run it; for tests)");
  commands->push_back({insert, [&common, o] {
                         std::vector<std::string> inputs = {common.Image, o->Firmware};
                         inputs.insert(inputs.end(), o->Peims.begin(), o->Peims.end());
                         if (auto e = RefuseOverwritingAnInput(o->Output, inputs)) return Report(std::move(e));
                         // Every image first: a bad one is refused before the firmware is decompressed.
                         auto module = pe::LoadPeFile(common.Image);
                         if (!module) return Report(module.takeError());
                         if (auto e = image_check::CheckIntake(*module, image_check::Rules::kModule)) {
                           return Report(std::move(e));
                         }
                         fv::InsertOptions options;
                         options.Module = std::move(*module);
                         for (const std::string &path : o->Peims) {
                           auto bytes = ReadInput(path);
                           if (!bytes) return Report(bytes.takeError());
                           auto peim = fv::ReadPeimInput(std::move(*bytes), path);
                           if (!peim) return Report(peim.takeError());
                           if (auto e = image_check::CheckIntake(peim->Image, image_check::Rules::kPeim)) {
                             return Report(std::move(e));
                           }
                           options.Extra.push_back(std::move(*peim));
                         }
                         options.Place = placement::PlaceImageFunction();
                         options.PlaceModule = !o->NoPlace;
                         auto firmware = ReadInput(o->Firmware);
                         if (!firmware) return Report(firmware.takeError());
                         auto result = fv::InsertPeims(*firmware, options);
                         if (!result) return Report(result.takeError());
                         // Read back what is about to be written: it must parse, every checksum whole.
                         auto check = fv::ReadFirmwareImage(result->Output);
                         if (!check) {
                           std::fprintf(stderr, "s3wake: error: the written image does not read back: %s\n",
                                        llvm::toString(check.takeError()).c_str());
                           return kExitBroken;
                         }
                         if (auto e = WriteOutput(o->Output, result->Output)) return Report(std::move(e));
                         const fv::InsertResult &r = *result;
                         std::cout << fmt::format(
                             "PEI volume {} at 0x{:08X}: 0x{:X} bytes, free 0x{:X} before, 0x{:X} after\n",
                             fv::FormatGuid(r.PeiFvName), r.PeiFvBase, r.PeiFvLength, r.FreeBefore, r.FreeAfter);
                         std::cout << fmt::format("  {:<36}  {:<20}  {:>9}  {:>6}  {:<10}  {}\n", "File", "From",
                                                  "FV offset", "Size", "ImageBase", "Placed");
                         for (const fv::LandedFile &f : r.Landed) {
                           std::cout << fmt::format("  {}  {:<20}  {:>9}  {:>6}  0x{:08X}  {}\n",
                                                    fv::FormatGuid(f.Name),
                                                    std::filesystem::path(f.Label).filename().string(),
                                                    Hex(f.FvOffset), Hex(f.Size), f.ImageBase, f.Placed);
                         }
                         std::cout << fmt::format(
                             "LZMA data 0x{:X} bytes; FV_IMAGE file 0x{:X} -> 0x{:X} bytes; outer volume 0x{:X} bytes, "
                             "as before\nWrote {}\n",
                             r.DecompressedSize, r.FvImageFileBefore, r.FvImageFileAfter, r.OuterFvLength, o->Output);
                         return 0;
                       }});

  CLI::App *show = app.add_subcommand("fv", "show the volumes, files and sections of a firmware image");
  show->add_option("file", o->Shown, "a firmware image or volume")->required();
  commands->push_back({show, [o] {
                         auto bytes = ReadInput(o->Shown);
                         if (!bytes) return Report(bytes.takeError());
                         auto image = fv::ReadFirmwareImage(std::move(*bytes));
                         if (!image) return Report(image.takeError());
                         for (const fv::Volume &v : (*image)->Volumes) ShowVolume(std::cout, v, "", "in the file");
                         return 0;
                       }});
}

}  // namespace s3wake::cli
