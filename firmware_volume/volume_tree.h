// What `fv` shows of a firmware image, a volume or a bare firmware file
// (.ffs): every volume, file and section, and for each PE32 image its
// ImageBase beside the address its data sits at. A PEI core runs a PEIM in
// place, at its ImageBase: an image marked relocation-free and based
// elsewhere it does not run, and one not marked so it moves. An image not
// based where it sits is flagged.
//
// A volume's address is not in the file: SEC maps or copies each volume
// somewhere. It is read off the images already in the volume, as a firmware
// build placed them: each PE32's ImageBase minus its data's offset gives
// the volume's base, and the base most of them give is taken. An image that
// gives another one is flagged.
#ifndef FIRMWARE_VOLUME_VOLUME_TREE_H_
#define FIRMWARE_VOLUME_VOLUME_TREE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "firmware_volume/firmware_volume.h"
#include "pe/pe_file.h"

namespace s3wake::fv {

struct VolumeNode;

// A PE32 section's image: where it is based and where its data sits.
struct ImageNode {
  std::uint64_t ImageBase = 0;
  std::uint16_t Machine = 0;
  std::optional<std::uint64_t> DataAddress;  // none: the volume's address is not known
  std::string Malformed;  // the PE reader's refusal, when it refuses the section
  std::vector<pe::Note> Notes;  // what the reader took but found out of the ordinary
  // False only when the data is known to sit elsewhere than its ImageBase.
  bool RunsHere() const { return !DataAddress || *DataAddress == ImageBase; }
};

struct SectionNode {
  std::uint8_t Type = 0;
  std::uint64_t Offset = 0;  // in its file, or in the data that holds it
  std::uint64_t Size = 0;    // header included
  std::string Text;          // USER_INTERFACE: the name; VERSION: the version string
  std::uint64_t Decompressed = 0;  // LZMA: the size of its data once decoded
  std::optional<ImageNode> Pe32;
  std::vector<SectionNode> Children;
  std::shared_ptr<VolumeNode> Nested;
};

struct FileNode {
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::uint64_t Offset = 0;  // in its volume
  std::uint64_t Size = 0;
  std::string UiName;  // printable
  bool Deleted = false;
  std::vector<SectionNode> Sections;
};

struct VolumeNode {
  std::optional<EFI_GUID> Name;
  std::uint64_t Offset = 0;  // in what holds it
  bool InSection = false;    // inside a firmware volume image section, not at the top of the file
  std::uint64_t Length = 0;
  bool ErasePolarity = true;
  std::uint32_t Alignment = 1;
  std::uint64_t FilesOffset = 0, FreeOffset = 0;
  std::optional<std::uint64_t> Address;  // as its images say
  std::vector<FileNode> Files;
};

struct VolumeTree {
  std::string Path;
  std::vector<VolumeNode> Volumes;  // a firmware image or volume
  std::optional<FileNode> File;     // a bare firmware file
};

// Where a volume sits, by its images: each base that a top-level PE32's
// ImageBase less its data's offset in the volume gives, with the files that
// give it, in order of first appearance. An error when an image does not
// read or would sit below address 0.
struct ImpliedBase {
  std::uint64_t Base = 0;
  std::vector<EFI_GUID> Files;
};
llvm::Expected<std::vector<ImpliedBase>> ImpliedBases(const Volume &volume);

// A file's PE32 image where it sits in a firmware image: the volume that
// holds the file (its name, and its address as its images give it), the
// file's offset there, the address its PE32 data sits at, and the image's
// bytes.
struct SeatedImage {
  std::optional<EFI_GUID> Volume;
  std::optional<std::uint64_t> VolumeAddress;
  std::uint64_t FileOffset = 0;
  std::optional<std::uint64_t> DataAddress;  // none: the volume's address is not known
  Bytes Pe32Data;
};
// The PE32 of the file named `file`, searched in every volume of the
// firmware image and every volume inside them. An error when the bytes are
// not a firmware image, when no volume holds the file, when more than one
// does, or when the file has not one PE32 section at its top.
llvm::Expected<SeatedImage> FindSeatedImage(Bytes firmware, const EFI_GUID &file, const std::string &path);
// Whether the bytes start as a firmware volume does (its signature in
// place), as a firmware image's first volume does.
bool LooksLikeAVolume(llvm::ArrayRef<std::uint8_t> bytes);

// Reads a firmware image, a volume, or a bare firmware file.
llvm::Expected<VolumeTree> ReadVolumeTree(const std::string &path);
// The same for bytes already read; `path` names them in messages.
llvm::Expected<VolumeTree> ReadVolumeTree(Bytes bytes, const std::string &path);

// "PEIM", "FIRMWARE_VOLUME_IMAGE", ... and "PE32", "USER_INTERFACE", ...
const char *FileTypeName(std::uint8_t type);
const char *SectionTypeName(std::uint8_t type);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_VOLUME_TREE_H_
