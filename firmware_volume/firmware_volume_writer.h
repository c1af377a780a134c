// Writes what the reader reads: sections, firmware files, a small volume,
// and files placed into a volume's free space. Every checksum is computed
// here; state bits are stored for the volume's erase polarity.
#ifndef FIRMWARE_VOLUME_FIRMWARE_VOLUME_WRITER_H_
#define FIRMWARE_VOLUME_FIRMWARE_VOLUME_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware_volume/firmware_volume.h"

namespace s3wake::fv {

// A leaf section; EFI_COMMON_SECTION_HEADER2 when the size needs it.
Bytes MakeSection(std::uint8_t type, llvm::ArrayRef<std::uint8_t> body);
Bytes MakeGuidDefinedSection(const EFI_GUID &guid, std::uint16_t attributes,
                             llvm::ArrayRef<std::uint8_t> data);
// Appends a section at the next 4-byte boundary (zero padding) of `out`,
// whose offset 0 is where the file data or encapsulated data begins.
void AppendSection(Bytes *out, llvm::ArrayRef<std::uint8_t> section);
// The section that makes the next section's body start at a multiple of
// `alignment` from the start of `out`, or nothing when it already would.
// `next_header` is the size of that next section's header.
std::optional<Bytes> PadSectionFor(const Bytes &out, std::uint32_t next_header, std::uint32_t alignment);
// UCS-2 with its terminating null, as USER_INTERFACE and VERSION hold it,
// from UTF-8 text; text that is not UTF-8, or holds a code point past
// U+FFFF, is bad input.
llvm::Expected<Bytes> Ucs2(const std::string &text);

struct FileLayout {
  EFI_GUID Name{};
  std::uint8_t Type = EFI_FV_FILETYPE_PEIM;
  std::uint32_t DataAlignment = 1;  // one of those FileDataAlignment gives
  bool ChecksumData = true;         // FFS_ATTRIB_CHECKSUM, else FFS_FIXED_CHECKSUM
  bool ErasePolarity = true;
  Bytes Data;  // the sections, or raw data
};

// The header bits of a data alignment; false when it has none.
bool EncodeDataAlignment(std::uint32_t alignment, std::uint8_t *attributes);
// A complete file: header checksum, data checksum and state bits
// HEADER_CONSTRUCTION | HEADER_VALID | DATA_VALID as the polarity stores them.
llvm::Expected<Bytes> MakeFile(const FileLayout &layout);
// A pad file of `size` bytes (at least a header), data erased.
Bytes MakePadFile(std::uint64_t size, bool erase_polarity);
// Re-sums a file already laid out (header and data checksums), as after
// its data changed in place. `file` holds header and data.
void RefreshFileChecksums(Bytes *file);

struct VolumeLayout {
  std::uint64_t Length = 0x10000;   // a multiple of BlockSize
  std::uint32_t BlockSize = 0x1000;
  bool ErasePolarity = true;
  std::uint32_t Alignment = 4096;   // a power of two
  std::optional<EFI_GUID> Name;     // an extended header when given
};

// Where a file went in a volume: the file's offset and its data's.
struct FileSlot {
  std::uint64_t FileOffset = 0;
  std::uint64_t DataOffset = 0;
};

// Puts `file` (laid out, checksummed) into `volume` at its free space, at
// the first offset that gives its data its alignment; the gap becomes a
// pad file. Advances *free_offset. Fails when it does not fit.
llvm::Expected<FileSlot> PutFile(Bytes *volume, std::uint64_t *free_offset, llvm::ArrayRef<std::uint8_t> file,
                                    bool erase_polarity);
// Where PutFile would put a file of `header_size` whose data needs
// `alignment`: the file offset at or after `free_offset`.
std::uint64_t FileOffsetFor(std::uint64_t free_offset, std::uint32_t header_size, std::uint32_t alignment);

// A volume of the file system 2 type holding `files` in order.
llvm::Expected<Bytes> MakeVolume(const VolumeLayout &layout, const std::vector<Bytes> &files);
// Re-sums a volume header in place.
void RefreshVolumeChecksum(Bytes *volume, std::uint64_t offset);

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_FIRMWARE_VOLUME_WRITER_H_
