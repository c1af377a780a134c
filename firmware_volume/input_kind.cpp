#include "firmware_volume/input_kind.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/volume_tree.h"
#include "pe/pe_file.h"
#include "support/error.h"
#include "support/files.h"

namespace s3wake::fv {

InputKind Identify(llvm::ArrayRef<std::uint8_t> bytes) {
  if (LooksLikeAVolume(bytes)) return InputKind::kFirmwareVolume;
  if (auto image = pe::ParsePeFile(bytes, "input")) return InputKind::kPeImage;
  else llvm::consumeError(image.takeError());
  std::deque<Bytes> arena;
  if (auto file = ReadStandaloneFile(ByteView{bytes, "input"}, &arena)) return InputKind::kFirmwareFile;
  else llvm::consumeError(file.takeError());
  return InputKind::kOther;
}

namespace {

bool Takes(Wanted wanted, InputKind kind) {
  switch (wanted) {
    case Wanted::kPeImage: return kind == InputKind::kPeImage;
    case Wanted::kFirmwareFile: return kind == InputKind::kFirmwareFile;
    case Wanted::kFirmwareImage: return kind == InputKind::kFirmwareVolume;
    case Wanted::kVolumeOrFile: return kind == InputKind::kFirmwareVolume || kind == InputKind::kFirmwareFile;
    case Wanted::kPeImageOrFirmwareImage: return kind == InputKind::kPeImage || kind == InputKind::kFirmwareVolume;
  }
  return false;
}

const char *KindWords(InputKind kind) {
  switch (kind) {
    case InputKind::kFirmwareVolume: return "a firmware volume";
    case InputKind::kPeImage: return "a PE image";
    case InputKind::kFirmwareFile: return "a firmware file";
    case InputKind::kOther: break;
  }
  return "?";
}

const char *WantedWords(Wanted wanted) {
  switch (wanted) {
    case Wanted::kPeImage: return "a PE image";
    case Wanted::kFirmwareFile: return "a firmware file";
    case Wanted::kFirmwareImage: return "a firmware image";
    case Wanted::kVolumeOrFile: return "a firmware volume or firmware file";
    case Wanted::kPeImageOrFirmwareImage: return "a PE image or a firmware image";
  }
  return "?";
}

// What turns the kind found into the kind wanted, when a verb does.
std::string Hint(InputKind kind, Wanted wanted) {
  if (kind == InputKind::kPeImage && (wanted == Wanted::kFirmwareFile || wanted == Wanted::kVolumeOrFile)) {
    return " (s3wake ffs makes a PEIM's firmware file of it)";
  }
  if (kind == InputKind::kPeImage && wanted == Wanted::kFirmwareImage) {
    return " (the image to put in goes with --image)";
  }
  if (kind == InputKind::kFirmwareFile && (wanted == Wanted::kPeImage || wanted == Wanted::kPeImageOrFirmwareImage)) {
    return " (s3wake fv shows the image in it)";
  }
  if (kind == InputKind::kFirmwareFile && wanted == Wanted::kFirmwareImage) {
    return " (insert --peim takes a PEIM's firmware file)";
  }
  if (kind == InputKind::kFirmwareVolume && wanted == Wanted::kPeImage) {
    return " (s3wake fv shows the images in it)";
  }
  return "";
}

}  // namespace

llvm::Error RequireKind(llvm::ArrayRef<std::uint8_t> bytes, const std::string &path, Wanted wanted) {
  const InputKind kind = Identify(bytes);
  if (kind == InputKind::kOther || Takes(wanted, kind)) return llvm::Error::success();
  return BadInput(fmt::format("{}: {}, not {}{}", path, KindWords(kind), WantedWords(wanted), Hint(kind, wanted)));
}

llvm::Error RequireKind(const std::string &path, Wanted wanted) {
  // Only a regular file is read twice: a pipe or a device read here would
  // leave nothing for the verb's own reader.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return llvm::Error::success();
  // Whatever kind it turns out to be, as much as its kind's reader takes.
  auto bytes = files::ReadInput(path, std::max(pe::kMaxFileBytes, kMaxFirmwareBytes));
  if (!bytes) {
    llvm::consumeError(bytes.takeError());
    return llvm::Error::success();
  }
  return RequireKind(*bytes, path, wanted);
}

}  // namespace s3wake::fv
