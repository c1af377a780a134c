// Firmware images that only the tests need, made with the same insertion
// step as `s3wake insert`:
//
//   fixture_firmware --firmware CODE.fd --peim PROVIDER.ffs --output OUT.fd
//       the other PEIMs alone, without the module: the control image, whose
//       one difference from the real one is the module;
//   fixture_firmware ... --module-unproven IMAGE.efi
//       IMAGE in the module's place, its ImageBase set to where it lands
//       without the proof under emulation that `insert` demands: for images
//       that break the PEIM contract on purpose (one that never returns).
//
// One line on stderr and exit status 2 on any failure; nothing written.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "firmware_volume/insertion.h"
#include "packaging/module_file.h"
#include "pe/pe_edits.h"
#include "pe/pe_file.h"
#include "placement/image_placement.h"
#include "support/files.h"
#include "wake_filter/module_identity.h"

namespace {

int Fail(const std::string &message) {
  std::fprintf(stderr, "fixture_firmware: error: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("Firmware images for the tests: without the module, or with an unproven image in its place");
  std::string firmware_path, output, unproven;
  std::vector<std::string> peims;
  app.add_option("--firmware", firmware_path, "the firmware code image")->required();
  app.add_option("--peim", peims, "a PEIM's .ffs, inserted first, in order");
  app.add_option("--output", output, "the firmware image to write")->required();
  app.add_option("--module-unproven", unproven, "an image for the module's place, set to its address unproven");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return Fail(e.what());
  }

  using s3wake::files::ReadInput;
  s3wake::fv::InsertOptions options;
  options.ModuleFile = s3wake::packaging::ModuleFfsOptions();
  options.DepexPpi = s3wake::module::kDepexPpi;
  auto firmware = ReadInput(firmware_path, s3wake::fv::kMaxFirmwareBytes);
  if (!firmware) return Fail(llvm::toString(firmware.takeError()));
  for (const std::string &path : peims) {
    auto ffs = ReadInput(path, s3wake::fv::kMaxFirmwareBytes);
    if (!ffs) return Fail(llvm::toString(ffs.takeError()));
    auto input = s3wake::fv::ReadPeimInput(std::move(*ffs), path);
    if (!input) return Fail(llvm::toString(input.takeError()));
    options.Extra.push_back(std::move(*input));
  }
  options.FirmwareName = firmware_path;
  options.WithModule = !unproven.empty();
  if (options.WithModule) {
    auto module = s3wake::pe::LoadPeFile(unproven);
    if (!module) return Fail(llvm::toString(module.takeError()));
    options.Module = std::move(*module);
  }
  auto plan = s3wake::fv::PlanInsertion(*firmware, options);
  if (!plan) return Fail(llvm::toString(plan.takeError()));
  // The module's image only gets its ImageBase set; every other image is
  // placed as `s3wake insert` places the module.
  std::vector<s3wake::pe::PeFile> placed;
  std::vector<std::string> how;
  // A refusal to place a file comes before the one planning stopped at.
  auto refuse = [&plan](llvm::Error e) {
    llvm::consumeError(std::move(plan->Stop));
    return Fail(llvm::toString(std::move(e)));
  };
  for (const s3wake::fv::PlannedFile &f : plan->Files) {
    if (f.Module) {
      auto moved = s3wake::pe::SetImageBase(f.Pe, f.Lands.DataAddress);
      if (!moved) return refuse(moved.takeError());
      placed.push_back(std::move(*moved));
      how.push_back("unproven");
    } else {
      auto moved = s3wake::placement::PlaceImage(f.Pe, f.Lands.DataAddress);
      if (!moved) return refuse(moved.takeError());
      placed.push_back(std::move(moved->Pe));
      how.push_back(s3wake::placement::PlacementToken(moved->How.Method));
    }
  }
  if (plan->Stop) return Fail(llvm::toString(std::move(plan->Stop)));
  auto result = s3wake::fv::ApplyInsertion(*plan, placed);
  if (!result) return Fail(llvm::toString(result.takeError()));
  if (llvm::Error e = s3wake::files::WriteOutput(output, result->Output)) return Fail(llvm::toString(std::move(e)));
  for (std::size_t i = 0; i < plan->Files.size(); ++i) {
    const s3wake::fv::PlannedFile &f = plan->Files[i];
    fmt::print("{} at ImageBase 0x{:08X}: {}\n", std::filesystem::path(f.Lands.Label).filename().string(),
               placed[i].Header().ImageBase, how[i]);
  }
  fmt::print("Wrote {}\n", output);
  return 0;
}
