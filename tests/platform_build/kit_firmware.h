// What the kit's own build made of the module, read back with the project's
// firmware volume reader: the module's file in a volume or a whole
// firmware image (through its compressed volumes), where its PE32 data sits
// and where the image is based, and the fields in which two of its firmware
// files differ, each by name.
#ifndef TESTS_PLATFORM_BUILD_KIT_FIRMWARE_H_
#define TESTS_PLATFORM_BUILD_KIT_FIRMWARE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "firmware_volume/firmware_volume.h"

namespace s3wake::kit {

// A firmware image or a bare volume, read whole.
llvm::Expected<std::unique_ptr<fv::FirmwareImage>> ReadFirmware(const std::string &path);

// Every file named `name` in the image, volumes inside sections included.
std::vector<const fv::File *> FindFiles(const fv::FirmwareImage &image, const EFI_GUID &name);

// Where a PEIM sits in a firmware image whose volumes have known addresses.
struct Landing {
  std::uint64_t DataAddress = 0;  // of its PE32 section's data
  std::uint64_t ImageBase = 0;
  fv::Bytes Pe32Data;  // the PE32 section's data: the image as the PEI core finds it
};
// The module's file, once and only once, with its PE32 image: where it is,
// or why it is not there, as `s3wake check FIRMWARE` finds it
// (fv::FindSeatedImage: the address is the volume's as its images give it).
llvm::Expected<Landing> FindModule(const std::string &firmware_path);

// The placement rule: the image is based where its data sits. Empty when it
// is; else why not.
std::string PlacementProblem(const Landing &landing);

// A field in which two PEIM files differ: its name ("attributes", "VERSION
// build number", "PEI_DEPEX data") and its value in each.
struct FieldDifference {
  std::string Field, A, B;
};
// Header fields, the order of the sections, and each section's contents.
// Empty when the files are the same field for field.
std::vector<FieldDifference> DifferingFields(const fv::File &a, const fv::File &b);
// The names alone, in order.
std::vector<std::string> Names(const std::vector<FieldDifference> &differences);
// "attributes 0x50 / 0x10; ..."
std::string Describe(const std::vector<FieldDifference> &differences);

}  // namespace s3wake::kit

#endif  // TESTS_PLATFORM_BUILD_KIT_FIRMWARE_H_
