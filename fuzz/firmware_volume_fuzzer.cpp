// Any bytes taken as a firmware image: the whole volume, file and section
// reader with its LZMA step, then the planning of an insertion of the module
// and its rebuilding of the LZMA data, the FV_IMAGE file and the outer
// volume, all in memory. Whatever it writes must read back whole, at the
// input's size.
#include <cstdint>
#include <vector>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/insertion.h"
#include "packaging/module_file.h"
#include "pe/pe_edits.h"

namespace {

const s3wake::pe::PeFile &ModuleImage() {
  static const s3wake::pe::PeFile image = [] {
    auto file = s3wake::pe::LoadPeFile(S3WAKE_IMAGE_PATH);
    if (!file) __builtin_trap();  // the build's own image
    return std::move(*file);
  }();
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const s3wake::fv::Bytes input(data, data + size);
  auto image = s3wake::fv::ReadFirmwareImage(input);
  if (!image) {
    const std::string message = llvm::toString(image.takeError());
    if (message.empty() || message.find('\n') != std::string::npos) __builtin_trap();  // one line
    return 0;
  }
  s3wake::fv::InsertOptions options;
  options.Module = ModuleImage();
  options.ModuleFile = s3wake::packaging::ModuleFfsOptions();
  auto plan = s3wake::fv::PlanInsertion(input, options);
  if (!plan) {
    llvm::consumeError(plan.takeError());
    return 0;
  }
  if (plan->Stop) {
    llvm::consumeError(std::move(plan->Stop));
    return 0;
  }
  // Placing without the emulator: only the header field, which is all a
  // relocation-free image needs once proven.
  std::vector<s3wake::pe::PeFile> placed;
  for (const s3wake::fv::PlannedFile &f : plan->Files) {
    auto moved = s3wake::pe::SetImageBase(f.Pe, f.Lands.DataAddress);
    if (!moved) {
      llvm::consumeError(moved.takeError());
      return 0;
    }
    placed.push_back(std::move(*moved));
  }
  // LZMA preset 0: fast; the layout is what is under test.
  auto inserted = s3wake::fv::ApplyInsertion(*plan, placed, 0);
  if (!inserted) {
    llvm::consumeError(inserted.takeError());
    return 0;
  }
  if (inserted->Output.size() != input.size()) __builtin_trap();
  auto back = s3wake::fv::ReadFirmwareImage(inserted->Output);
  if (!back) __builtin_trap();  // an image we wrote that we cannot read
  return 0;
}
