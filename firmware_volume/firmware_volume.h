// A firmware image read as a tree: volumes, their files, the files'
// sections, and what encapsulation sections hold (the LZMA GUID-defined
// section decoded, firmware volume image sections read as volumes).
//
// Read in the manner of LLVM's object readers: every structure is checked
// to fit its container before it is read (ByteView::Read is the one place
// that does it), a refusal is a MalformedInput error that names the
// structure, its offset and why, nothing asserts on input, every "next header" loop moves
// forward and ends at its container, and nesting is bounded. Nothing here
// writes files.
#ifndef FIRMWARE_VOLUME_FIRMWARE_VOLUME_H_
#define FIRMWARE_VOLUME_FIRMWARE_VOLUME_H_

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

#include "firmware_volume/guid.h"
#include "firmware_volume/lzma_stream.h"
#include "firmware_volume/pi_firmware_volume.h"
#include "support/malformed_input.h"

namespace s3wake::fv {

using Bytes = std::vector<std::uint8_t>;

// The most a firmware image or file read from a path may hold: a flash
// part holds far less.
constexpr std::uint64_t kMaxFirmwareBytes = 256u << 20;

struct Limits {
  std::uint64_t MaxDecompressed = kMaxDecompressedSize;  // all LZMA output of one image, together
  unsigned MaxVolumeDepth = 4;   // volumes inside volumes (the top level is depth 1)
  unsigned MaxSectionDepth = 8;  // encapsulation sections inside each other
};

// A buffer with a name for messages ("image", "LZMA data of section at
// 0x90 in file ..."), and the one bounds check.
struct ByteView {
  llvm::ArrayRef<std::uint8_t> Data;
  std::string Name;

  // `count` bytes at `offset`, or an error naming `what`.
  llvm::Expected<llvm::ArrayRef<std::uint8_t>> Span(std::uint64_t offset, std::uint64_t count,
                                                     const std::string &what) const;
  template <typename T>
  llvm::Expected<T> Read(std::uint64_t offset, const std::string &what) const {
    auto span = Span(offset, sizeof(T), what);
    if (!span) return span.takeError();
    T value;
    std::memcpy(&value, span->data(), sizeof(T));
    return value;
  }
};

struct Volume;

struct Section {
  std::uint8_t Type = 0;
  std::uint64_t Offset = 0;  // in the buffer that holds it
  std::uint32_t HeaderSize = 0;
  std::uint64_t Size = 0;             // header included
  llvm::ArrayRef<std::uint8_t> Body;  // after the header (GUID-defined: from DataOffset)
  // GUID-defined sections.
  EFI_GUID DefinitionGuid{};
  std::uint16_t GuidAttributes = 0;
  std::uint16_t DataOffset = 0;
  std::optional<LzmaHeader> Lzma;
  llvm::ArrayRef<std::uint8_t> Decoded;  // the LZMA output, which Children point into
  // What an encapsulation section holds, and a volume image's volume.
  std::vector<Section> Children;
  std::shared_ptr<Volume> Nested;
};

struct File {
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::uint8_t Attributes = 0;
  std::uint8_t State = 0;  // as stored
  bool ErasePolarity = true;  // the one its state bits were read with
  std::uint64_t Offset = 0;  // from the start of its volume
  std::uint32_t HeaderSize = 0;
  std::uint64_t Size = 0;  // header included
  llvm::ArrayRef<std::uint8_t> Bytes;  // header and data
  bool Deleted = false;  // deleted or superseded: skipped by a PEI core
  std::uint32_t DataAlignment = 1;
  std::vector<Section> Sections;  // for file types made of sections
};

struct Volume {
  std::uint64_t Offset = 0;  // in the buffer that holds it
  llvm::ArrayRef<std::uint8_t> Bytes;  // FvLength bytes
  EFI_GUID FileSystem{};
  std::uint64_t Length = 0;
  std::uint32_t Attributes = 0;
  std::uint16_t HeaderLength = 0;
  bool ErasePolarity = true;
  std::uint32_t Alignment = 1;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> BlockMap;
  std::optional<EFI_GUID> Name;  // from the extended header
  bool HasFiles = false;         // a firmware file system volume
  std::uint64_t FilesOffset = 0;  // first file
  std::uint64_t FreeOffset = 0;   // where free space begins
  std::vector<File> Files;

  std::uint8_t ErasedByte() const { return ErasePolarity ? 0xFF : 0x00; }
};

// A whole image: volumes back to back from offset 0. Owns every buffer the
// tree points into.
struct FirmwareImage {
  Bytes Data;
  std::deque<Bytes> Decoded;  // LZMA output, one buffer per section
  std::vector<Volume> Volumes;
};

// `name` stands for the input in messages.
llvm::Expected<std::unique_ptr<FirmwareImage>> ReadFirmwareImage(Bytes data, const Limits &limits = {},
                                                                  const std::string &name = "image");

// One volume at `offset` in `view`; decoded data goes to `arena`.
llvm::Expected<Volume> ReadVolume(const ByteView &view, std::uint64_t offset, std::deque<Bytes> *arena,
                                  const Limits &limits = {});

// One firmware file standing alone (a .ffs), erase polarity as given.
llvm::Expected<File> ReadFile(const ByteView &view, bool erase_polarity, std::deque<Bytes> *arena,
                              const Limits &limits = {});

// One firmware file standing alone, at whichever erase polarity makes its
// state bits valid: a file says by them which polarity it was made for.
llvm::Expected<File> ReadStandaloneFile(const ByteView &view, std::deque<Bytes> *arena, const Limits &limits = {});

// Helpers the writer shares.
std::uint8_t Sum8(llvm::ArrayRef<std::uint8_t> bytes);
std::uint16_t Sum16(llvm::ArrayRef<std::uint8_t> bytes);
std::uint32_t FileDataAlignment(std::uint8_t attributes);
bool FileTypeHasSections(std::uint8_t type);
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment);

// Every section in `sections` and below, depth first.
template <typename F>
void ForEachSection(const std::vector<Section> &sections, F &&f) {
  for (const Section &s : sections) {
    f(s);
    ForEachSection(s.Children, f);
  }
}

}  // namespace s3wake::fv

#endif  // FIRMWARE_VOLUME_FIRMWARE_VOLUME_H_
