// Any bytes taken as a firmware image: the whole volume, file and section
// reader with its LZMA step, then the planning of an insertion of the module
// and its rebuilding of the LZMA data, the FV_IMAGE file and the outer
// volume, all in memory. Whatever it writes must read back whole, at the
// input's size.
#include <cstdint>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/insertion.h"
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

// Placing without the emulator: only the header field, which is all a
// relocation-free image needs once proven.
llvm::Expected<s3wake::fv::PlacedImage> SetBase(const s3wake::pe::PeFile &image, std::uint32_t address) {
  auto moved = s3wake::pe::SetImageBase(image, address);
  if (!moved) return moved.takeError();
  return s3wake::fv::PlacedImage{std::move(*moved), {s3wake::fv::Placement::How::kUnproven, 0}};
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
  options.Place = SetBase;
  options.LzmaPreset = 0;  // fast; the layout is what is under test
  auto inserted = s3wake::fv::InsertPeims(input, options);
  if (!inserted) {
    llvm::consumeError(inserted.takeError());
    return 0;
  }
  if (inserted->Output.size() != input.size()) __builtin_trap();
  auto back = s3wake::fv::ReadFirmwareImage(inserted->Output);
  if (!back) __builtin_trap();  // an image we wrote that we cannot read
  return 0;
}
