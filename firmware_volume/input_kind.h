// What a file a verb is given is, by the readers that take each kind: a
// firmware volume (its _FVH signature), a PE image (the PE reader takes
// it), a firmware file standing alone (the file reader takes it at either
// erase polarity), or none of these. Every verb that takes images or
// firmware files asks here when what it was given is not what it takes, so
// that each names the file for what it is in the same words.
#ifndef FIRMWARE_VOLUME_INPUT_KIND_H_
#define FIRMWARE_VOLUME_INPUT_KIND_H_

#include <cstdint>
#include <string>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

namespace s3wake::fv {

enum class InputKind : std::uint8_t { kFirmwareVolume, kPeImage, kFirmwareFile, kOther };

InputKind Identify(llvm::ArrayRef<std::uint8_t> bytes);

// What the verb takes at that argument.
enum class Wanted : std::uint8_t {
  kPeImage,              // --image and an image verb's IMAGE
  kFirmwareFile,         // insert --peim
  kFirmwareImage,        // insert --firmware
  kVolumeOrFile,         // fv FILE
  kPeImageOrFirmwareImage,  // check FILE: an image, or the module where it sits in a firmware image
};

// An error when `bytes` (the file at `path`) are of a kind other than
// `wanted`, naming what they are and the verb that makes the wanted kind;
// success when they are of the kind wanted, or of no kind known here (the
// verb's own reader then says what is wrong with them).
llvm::Error RequireKind(llvm::ArrayRef<std::uint8_t> bytes, const std::string &path, Wanted wanted);
// The same for the file at `path`; a file that cannot be read, or is not a
// regular file (a pipe, a device), is left to the verb's own reader.
llvm::Error RequireKind(const std::string &path, Wanted wanted);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_INPUT_KIND_H_
