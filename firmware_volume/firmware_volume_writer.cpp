#include "firmware_volume/firmware_volume_writer.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/Support/ConvertUTF.h>

#include "support/error.h"
#include "support/text.h"

namespace s3wake::fv {
namespace {

void Put24(std::uint8_t *at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
}

// resize and copy: GCC 12 warns falsely about vector::insert of a few bytes.
void AppendRaw(Bytes *out, const void *p, std::size_t n) {
  if (n == 0) return;
  const std::size_t at = out->size();
  out->resize(at + n);
  std::memcpy(out->data() + at, p, n);
}

template <typename T>
void Append(Bytes *out, const T &value) {
  AppendRaw(out, &value, sizeof(T));
}

constexpr std::uint8_t kValidState =
    EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

}  // namespace

Bytes MakeSection(std::uint8_t type, llvm::ArrayRef<std::uint8_t> body) {
  Bytes out;
  const std::uint64_t small = sizeof(EFI_COMMON_SECTION_HEADER) + body.size();
  if (small < 0xFFFFFF) {
    EFI_COMMON_SECTION_HEADER h{};
    Put24(h.Size, static_cast<std::uint32_t>(small));
    h.Type = type;
    Append(&out, h);
  } else {
    EFI_COMMON_SECTION_HEADER2 h{};
    Put24(h.Size, 0xFFFFFF);
    h.Type = type;
    h.ExtendedSize = static_cast<std::uint32_t>(sizeof(h) + body.size());
    Append(&out, h);
  }
  AppendRaw(&out, body.data(), body.size());
  return out;
}

Bytes MakeGuidDefinedSection(const EFI_GUID &guid, std::uint16_t attributes,
                             llvm::ArrayRef<std::uint8_t> data) {
  Bytes out;
  const std::uint64_t small = sizeof(EFI_GUID_DEFINED_SECTION) + data.size();
  if (small < 0xFFFFFF) {
    EFI_GUID_DEFINED_SECTION h{};
    Put24(h.CommonHeader.Size, static_cast<std::uint32_t>(small));
    h.CommonHeader.Type = EFI_SECTION_GUID_DEFINED;
    h.SectionDefinitionGuid = guid;
    h.DataOffset = sizeof(h);
    h.Attributes = attributes;
    Append(&out, h);
  } else {
    EFI_GUID_DEFINED_SECTION2 h{};
    Put24(h.CommonHeader.Size, 0xFFFFFF);
    h.CommonHeader.Type = EFI_SECTION_GUID_DEFINED;
    h.CommonHeader.ExtendedSize = static_cast<std::uint32_t>(sizeof(h) + data.size());
    h.SectionDefinitionGuid = guid;
    h.DataOffset = sizeof(h);
    h.Attributes = attributes;
    Append(&out, h);
  }
  AppendRaw(&out, data.data(), data.size());
  return out;
}

void AppendSection(Bytes *out, llvm::ArrayRef<std::uint8_t> section) {
  out->resize(AlignUp(out->size(), 4), 0);
  AppendRaw(out, section.data(), section.size());
}

std::optional<Bytes> PadSectionFor(const Bytes &out, std::uint32_t next_header, std::uint32_t alignment) {
  const std::uint64_t at = AlignUp(out.size(), 4);
  if ((at + next_header) % alignment == 0) return std::nullopt;
  // A RAW section is at least its 4-byte header; sections stay 4-aligned.
  std::uint64_t body_at = AlignUp(at + sizeof(EFI_COMMON_SECTION_HEADER) + next_header, alignment);
  const std::uint64_t pad_size = body_at - next_header - at;
  return MakeSection(EFI_SECTION_RAW, Bytes(pad_size - sizeof(EFI_COMMON_SECTION_HEADER), 0));
}

llvm::Expected<Bytes> Ucs2(const std::string &text) {
  // The text is UTF-8, as a command line gives it; UCS-2 is its code points
  // of the Basic Multilingual Plane, one 16-bit unit each.
  llvm::SmallVector<llvm::UTF16, 64> units;
  if (!llvm::convertUTF8ToUTF16String(text, units)) {
    return BadInput(fmt::format("\"{}\": not valid UTF-8", Printable(text)));
  }
  Bytes out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const llvm::UTF16 unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A surrogate pair: a code point past U+FFFF, which UCS-2 cannot hold.
      const std::uint32_t low = i + 1 < units.size() ? units[i + 1] : 0xDC00;
      const std::uint32_t code = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
      return BadInput(fmt::format("\"{}\": U+{:X} is past U+FFFF, which UCS-2 cannot hold", Printable(text), code));
    }
    if (unit == 0) return BadInput(fmt::format("\"{}\": a NUL inside the text ends it early", Printable(text)));
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

bool EncodeDataAlignment(std::uint32_t alignment, std::uint8_t *attributes) {
  for (std::uint8_t value = 0; value < 8; ++value) {
    for (std::uint8_t second : {std::uint8_t{0}, std::uint8_t{FFS_ATTRIB_DATA_ALIGNMENT_2}}) {
      const std::uint8_t bits = static_cast<std::uint8_t>((value << 3) | second);
      if (FileDataAlignment(bits) == alignment) {
        *attributes = static_cast<std::uint8_t>((*attributes & ~(FFS_ATTRIB_DATA_ALIGNMENT | FFS_ATTRIB_DATA_ALIGNMENT_2)) | bits);
        return true;
      }
    }
  }
  return false;
}

void RefreshFileChecksums(Bytes *file) {
  std::uint8_t *p = file->data();
  const bool large = p[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE;
  const std::size_t header_size = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  const std::size_t check = offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck);
  const std::size_t state = offsetof(EFI_FFS_FILE_HEADER, State);
  // The header checksum is taken with both checksum bytes and the state 0.
  p[check] = 0;
  p[check + 1] = 0;
  const std::uint8_t saved_state = p[state];
  p[state] = 0;
  p[check] = static_cast<std::uint8_t>(-Sum8(llvm::ArrayRef<std::uint8_t>(p, header_size)));
  p[state] = saved_state;
  if (p[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_CHECKSUM) {
    p[check + 1] = static_cast<std::uint8_t>(
        -Sum8(llvm::ArrayRef<std::uint8_t>(p + header_size, file->size() - header_size)));
  } else {
    p[check + 1] = FFS_FIXED_CHECKSUM;
  }
}

llvm::Expected<Bytes> MakeFile(const FileLayout &layout) {
  std::uint8_t attributes = layout.ChecksumData ? FFS_ATTRIB_CHECKSUM : 0;
  if (!EncodeDataAlignment(layout.DataAlignment, &attributes)) {
    return BadInput(fmt::format("file {}: no data alignment attribute for {} bytes", FormatGuid(layout.Name),
                            layout.DataAlignment));
  }
  const std::uint64_t small = sizeof(EFI_FFS_FILE_HEADER) + layout.Data.size();
  Bytes out;
  if (small < MAX_FFS_SIZE) {
    EFI_FFS_FILE_HEADER h{};
    h.Name = layout.Name;
    h.Type = layout.Type;
    h.Attributes = attributes;
    Put24(h.Size, static_cast<std::uint32_t>(small));
    Append(&out, h);
  } else {
    EFI_FFS_FILE_HEADER2 h{};
    h.Name = layout.Name;
    h.Type = layout.Type;
    h.Attributes = attributes | FFS_ATTRIB_LARGE_FILE;
    h.ExtendedSize = sizeof(h) + layout.Data.size();
    Append(&out, h);
  }
  AppendRaw(&out, layout.Data.data(), layout.Data.size());
  out[offsetof(EFI_FFS_FILE_HEADER, State)] =
      layout.ErasePolarity ? static_cast<std::uint8_t>(~kValidState) : kValidState;
  RefreshFileChecksums(&out);
  return out;
}

Bytes MakePadFile(std::uint64_t size, bool erase_polarity) {
  EFI_FFS_FILE_HEADER h{};
  std::memset(&h.Name, 0xFF, sizeof h.Name);  // pad files carry no name
  h.Type = EFI_FV_FILETYPE_FFS_PAD;
  Put24(h.Size, static_cast<std::uint32_t>(size));
  Bytes out;
  Append(&out, h);
  out.resize(size, erase_polarity ? 0xFF : 0x00);
  out[offsetof(EFI_FFS_FILE_HEADER, State)] =
      erase_polarity ? static_cast<std::uint8_t>(~kValidState) : kValidState;
  RefreshFileChecksums(&out);
  return out;
}

std::uint64_t FileOffsetFor(std::uint64_t free_offset, std::uint32_t header_size, std::uint32_t alignment) {
  if (alignment <= 8) return free_offset;  // files start 8-aligned, headers are 24 or 32
  std::uint64_t at = AlignUp(free_offset + header_size, alignment) - header_size;
  // A gap is filled by a pad file, so it is a whole header at least.
  while (at != free_offset && at - free_offset < sizeof(EFI_FFS_FILE_HEADER)) at += alignment;
  return at;
}

llvm::Expected<FileSlot> PutFile(Bytes *volume, std::uint64_t *free_offset, llvm::ArrayRef<std::uint8_t> file,
                                    bool erase_polarity) {
  const std::uint8_t attributes = file[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
  const std::uint32_t header_size = (attributes & FFS_ATTRIB_LARGE_FILE) ? sizeof(EFI_FFS_FILE_HEADER2)
                                                                          : sizeof(EFI_FFS_FILE_HEADER);
  const std::uint64_t at = FileOffsetFor(*free_offset, header_size, FileDataAlignment(attributes));
  const std::uint64_t end = at + file.size();
  if (end > volume->size()) {
    return BadInput(fmt::format("no room: a file of 0x{:X} bytes at 0x{:X} ends at 0x{:X}, past the volume's 0x{:X}",
                            file.size(), at, end, volume->size()));
  }
  if (at != *free_offset) {
    const Bytes pad = MakePadFile(at - *free_offset, erase_polarity);
    std::copy(pad.begin(), pad.end(), volume->begin() + static_cast<std::ptrdiff_t>(*free_offset));
  }
  std::copy(file.begin(), file.end(), volume->begin() + static_cast<std::ptrdiff_t>(at));
  *free_offset = AlignUp(end, 8);
  // Alignment padding after a file is erased bytes, like free space.
  return FileSlot{at, at + header_size};
}

llvm::Expected<Bytes> MakeVolume(const VolumeLayout &layout, const std::vector<Bytes> &files) {
  if (layout.BlockSize == 0 || layout.Length % layout.BlockSize != 0 || layout.Length / layout.BlockSize > UINT32_MAX) {
    return BadInput(fmt::format("volume: length 0x{:X} is not whole blocks of 0x{:X}", layout.Length, layout.BlockSize));
  }
  const std::uint8_t erased = layout.ErasePolarity ? 0xFF : 0x00;
  Bytes out(layout.Length, erased);
  EFI_FIRMWARE_VOLUME_HEADER h{};
  h.FileSystemGuid = kFirmwareFileSystem2Guid;
  h.FvLength = layout.Length;
  h.Signature = EFI_FVH_SIGNATURE;
  unsigned log2 = 0;
  while ((1u << log2) < layout.Alignment) ++log2;
  h.Attributes = EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                 EFI_FVB2_WRITE_DISABLED_CAP | EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS |
                 EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS | EFI_FVB2_STICKY_WRITE |
                 EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_READ_LOCK_STATUS |
                 EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS | (log2 << 16) |
                 (layout.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0);
  h.HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  h.Revision = EFI_FVH_REVISION;
  h.BlockMap[0].NumBlocks = static_cast<UINT32>(layout.Length / layout.BlockSize);
  h.BlockMap[0].Length = layout.BlockSize;
  std::memcpy(out.data(), &h, sizeof h);
  std::memset(out.data() + sizeof h, 0, sizeof(EFI_FV_BLOCK_MAP_ENTRY));  // the map's end
  std::uint64_t free_offset = h.HeaderLength;
  if (layout.Name) {
    // The extended header sits in a pad file, as firmware file systems keep it.
    Bytes ext_file(sizeof(EFI_FFS_FILE_HEADER) + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
    const Bytes pad = MakePadFile(ext_file.size(), layout.ErasePolarity);
    std::copy(pad.begin(), pad.end(), ext_file.begin());
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext{*layout.Name, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)};
    std::memcpy(ext_file.data() + sizeof(EFI_FFS_FILE_HEADER), &ext, sizeof ext);
    RefreshFileChecksums(&ext_file);
    std::copy(ext_file.begin(), ext_file.end(), out.begin() + static_cast<std::ptrdiff_t>(free_offset));
    const auto ext_offset = static_cast<std::uint16_t>(free_offset + sizeof(EFI_FFS_FILE_HEADER));
    std::memcpy(out.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), &ext_offset, 2);
    free_offset = AlignUp(free_offset + ext_file.size(), 8);
  }
  RefreshVolumeChecksum(&out, 0);
  for (const Bytes &file : files) {
    auto slot = PutFile(&out, &free_offset, file, layout.ErasePolarity);
    if (!slot) return slot.takeError();
  }
  return out;
}

void RefreshVolumeChecksum(Bytes *volume, std::uint64_t offset) {
  std::uint8_t *h = volume->data() + offset;
  std::uint16_t header_length;
  std::memcpy(&header_length, h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
  std::uint16_t zero = 0;
  std::memcpy(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &zero, 2);
  const auto sum = static_cast<std::uint16_t>(-Sum16(llvm::ArrayRef<std::uint8_t>(h, header_length)));
  std::memcpy(h + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &sum, 2);
}

}  // namespace s3wake::fv
