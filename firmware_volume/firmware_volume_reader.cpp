// Reads firmware volumes, files and sections. See firmware_volume.h.
#include <algorithm>

#include <fmt/format.h>

#include "firmware_volume/firmware_volume.h"
#include "support/malformed_input.h"

namespace s3wake::fv {
namespace {

// The one refusal of the reader: the structure in `view` at `offset`, and why.
llvm::Error Malformed(const ByteView &view, const std::string &structure, std::uint64_t offset, Why why) {
  return llvm::make_error<MalformedInput>(view.Name, structure, offset, std::move(why));
}

// The LZMA decoder's refusal, put where its stream sits.
llvm::Error Malformed(const ByteView &view, const std::string &structure, std::uint64_t offset, llvm::Error decoder) {
  return llvm::handleErrors(std::move(decoder), [&](const fv::LzmaRefused &refused) {
    return Malformed(view, structure, offset, refused.Because());
  });
}

std::uint32_t Size24(const UINT8 (&size)[3]) {
  return size[0] | (std::uint32_t{size[1]} << 8) | (std::uint32_t{size[2]} << 16);
}

// What a reader carries down the tree.
struct Context {
  std::deque<Bytes> *Arena;
  const Limits &Limit;
  std::uint64_t Decompressed = 0;
  unsigned VolumeDepth = 0;
  unsigned SectionDepth = 0;
};

llvm::Expected<Volume> ReadVolumeAt(const ByteView &view, std::uint64_t offset, Context &ctx);

llvm::Error ReadSections(const ByteView &view, std::uint64_t begin, std::uint64_t end,
                         Context &ctx, std::vector<Section> *out);

// What an encapsulation section holds: sections, or a volume.
llvm::Error ReadSectionContents(const ByteView &view, Section *s, Context &ctx) {
  const std::string where = fmt::format("section at 0x{:X} in {}", s->Offset, view.Name);
  auto refuse = [&](auto why) { return Malformed(view, "section", s->Offset, std::move(why)); };
  switch (s->Type) {
    case EFI_SECTION_GUID_DEFINED: {
      if (s->DefinitionGuid == kLzmaCustomDecompressGuid) {
        auto header = ReadLzmaHeader(s->Body);
        if (!header) return refuse(header.takeError());
        s->Lzma = *header;
        const std::uint64_t budget = ctx.Limit.MaxDecompressed - ctx.Decompressed;
        if (header->UncompressedSize != UINT64_MAX && header->UncompressedSize > budget) {
          return refuse(Why(MalformedReason::kLzmaTooLarge)
                            .WithFound(header->UncompressedSize)
                            .WithBound(ctx.Limit.MaxDecompressed));
        }
        auto data = LzmaDecompress(s->Body, budget);
        if (!data) return refuse(data.takeError());
        ctx.Decompressed += data->size();
        ctx.Arena->push_back(std::move(*data));
        s->Decoded = ctx.Arena->back();
        const ByteView inner{ctx.Arena->back(), fmt::format("LZMA data of {}", where)};
        return ReadSections(inner, 0, inner.Data.size(), ctx, &s->Children);
      }
      // Data a reader can see without processing is plain sections.
      if ((s->GuidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) == 0) {
        const ByteView inner{s->Body, fmt::format("data of {}", where)};
        return ReadSections(inner, 0, inner.Data.size(), ctx, &s->Children);
      }
      return llvm::Error::success();  // opaque: a GUID we do not decode
    }
    case EFI_SECTION_COMPRESSION: {
      if (s->HeaderSize != sizeof(EFI_COMMON_SECTION_HEADER)) return llvm::Error::success();  // large: left opaque
      if (s->Size < sizeof(EFI_COMPRESSION_SECTION)) {
        return refuse(Why(MalformedReason::kCompressionSectionShort).WithFound(s->Size));
      }
      auto header = view.Read<EFI_COMPRESSION_SECTION>(s->Offset, "compression section header");
      if (!header) return header.takeError();
      if (header->CompressionType != EFI_NOT_COMPRESSED) return llvm::Error::success();
      const ByteView inner{s->Body, fmt::format("data of {}", where)};
      return ReadSections(inner, 0, inner.Data.size(), ctx, &s->Children);
    }
    case EFI_SECTION_DISPOSABLE: {
      const ByteView inner{s->Body, fmt::format("data of {}", where)};
      return ReadSections(inner, 0, inner.Data.size(), ctx, &s->Children);
    }
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: {
      const ByteView inner{s->Body, fmt::format("volume image {}", where)};
      auto volume = ReadVolumeAt(inner, 0, ctx);
      if (!volume) return volume.takeError();
      s->Nested = std::make_shared<Volume>(std::move(*volume));
      return llvm::Error::success();
    }
    default:
      return llvm::Error::success();
  }
}

llvm::Error ReadSections(const ByteView &view, std::uint64_t begin, std::uint64_t end,
                         Context &ctx, std::vector<Section> *out) {
  if (++ctx.SectionDepth > ctx.Limit.MaxSectionDepth) {
    return Malformed(view, "sections", begin,
                     Why(MalformedReason::kSectionsTooDeep).WithBound(ctx.Limit.MaxSectionDepth));
  }
  // Each pass moves forward by at least a header, and stops at `end`.
  for (std::uint64_t at = begin; at < end; at = AlignUp(at, 4)) {
    if (end - at < sizeof(EFI_COMMON_SECTION_HEADER)) {
      // Up to three bytes of alignment padding after the last section.
      if (std::all_of(view.Data.begin() + static_cast<std::ptrdiff_t>(at),
                      view.Data.begin() + static_cast<std::ptrdiff_t>(end),
                      [](std::uint8_t b) { return b == 0; })) {
        break;
      }
      return Malformed(view, "section header", at, Why(MalformedReason::kSectionHeaderShort).WithAvailable(end - at));
    }
    auto common = view.Read<EFI_COMMON_SECTION_HEADER>(at, "section header");
    if (!common) return common.takeError();
    Section s;
    s.Offset = at;
    s.Type = common->Type;
    s.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    s.Size = Size24(common->Size);
    if (s.Size == 0xFFFFFF) {
      auto large = view.Read<EFI_COMMON_SECTION_HEADER2>(at, "section header2");
      if (!large) return large.takeError();
      s.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      s.Size = large->ExtendedSize;
    }
    if (s.Size < s.HeaderSize) {
      return Malformed(view, "section", at, Why(MalformedReason::kSizeBelowHeader).WithFound(s.Size));
    }
    if (s.Size > end - at) {
      return Malformed(view, "section", at,
                       Why(MalformedReason::kSizePastContainer).WithFound(s.Size).WithAvailable(end - at));
    }
    s.Body = view.Data.slice(at + s.HeaderSize, s.Size - s.HeaderSize);
    if (s.Type == EFI_SECTION_GUID_DEFINED) {
      // The GUID, data offset and attributes follow the common header.
      const std::uint64_t fields = at + s.HeaderSize;
      const std::string what = "GUID-defined section header";
      if (s.Size - s.HeaderSize < 20) return Malformed(view, what, at, Why(MalformedReason::kSectionTooSmall));
      auto guid = view.Read<EFI_GUID>(fields, what);
      auto data_offset = view.Read<std::uint16_t>(fields + 16, what);
      auto attributes = view.Read<std::uint16_t>(fields + 18, what);
      if (!guid) return guid.takeError();
      if (!data_offset) return data_offset.takeError();
      if (!attributes) return attributes.takeError();
      s.DefinitionGuid = *guid;
      s.DataOffset = *data_offset;
      s.GuidAttributes = *attributes;
      if (s.DataOffset < s.HeaderSize + 20 || s.DataOffset > s.Size) {
        return Malformed(view, what, at,
                         Why(MalformedReason::kDataOffsetOutside).WithFound(s.DataOffset).WithLength(s.Size));
      }
      s.Body = view.Data.slice(at + s.DataOffset, s.Size - s.DataOffset);
    } else if (s.Type == EFI_SECTION_COMPRESSION && s.Size - s.HeaderSize >= 5) {
      s.Body = view.Data.slice(at + s.HeaderSize + 5, s.Size - s.HeaderSize - 5);
    }
    if (llvm::Error e = ReadSectionContents(view, &s, ctx)) return e;
    out->push_back(std::move(s));
    at += out->back().Size;
  }
  --ctx.SectionDepth;
  return llvm::Error::success();
}

// State bits as set, whatever the polarity they are stored with.
std::uint8_t EffectiveState(std::uint8_t stored, bool erase_polarity) {
  return erase_polarity ? static_cast<std::uint8_t>(~stored) : stored;
}

llvm::Expected<File> ReadFileAt(const ByteView &view, std::uint64_t at, std::uint64_t end,
                                bool erase_polarity, Context &ctx) {
  const std::string what = "file header";
  auto header = view.Read<EFI_FFS_FILE_HEADER>(at, what);
  if (!header) return header.takeError();
  File f;
  f.Name = header->Name;
  f.Type = header->Type;
  f.Attributes = header->Attributes;
  f.State = header->State;
  f.ErasePolarity = erase_polarity;
  f.Offset = at;
  f.HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
  f.Size = Size24(header->Size);
  if (f.Attributes & FFS_ATTRIB_LARGE_FILE) {
    auto large = view.Read<EFI_FFS_FILE_HEADER2>(at, what);
    if (!large) return large.takeError();
    f.HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
    f.Size = large->ExtendedSize;
  }
  const std::string name = FormatGuid(f.Name);
  // The file's refusals name it: its header holds its name, if nothing else.
  auto refuse = [&](Why why) { return Malformed(view, what, at, std::move(why.WithFile(name))); };
  if (f.Size < f.HeaderSize) return refuse(Why(MalformedReason::kSizeBelowHeader).WithFound(f.Size));
  if (f.Size > end - at) return refuse(Why(MalformedReason::kSizePastVolume).WithFound(f.Size).WithAvailable(end - at));
  auto bytes = view.Span(at, f.Size, what);
  if (!bytes) return bytes.takeError();
  f.Bytes = *bytes;
  f.DataAlignment = FileDataAlignment(f.Attributes);

  const std::uint8_t state = EffectiveState(f.State, erase_polarity);
  // The header sums to zero with the state and the file checksum taken as 0.
  Bytes copy(f.Bytes.begin(), f.Bytes.begin() + f.HeaderSize);
  copy[offsetof(EFI_FFS_FILE_HEADER, State)] = 0;
  copy[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] = 0;
  if ((state & EFI_FILE_HEADER_VALID) && !(state & EFI_FILE_HEADER_INVALID) && Sum8(copy) != 0) {
    return refuse(Why(MalformedReason::kBadHeaderChecksum));
  }
  if (!(state & EFI_FILE_HEADER_VALID) || (state & (EFI_FILE_HEADER_INVALID | EFI_FILE_DELETED)) ||
      !(state & EFI_FILE_DATA_VALID)) {
    f.Deleted = true;  // a file a PEI core skips: no data check
    return f;
  }
  f.Deleted = (state & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  const std::uint8_t file_checksum = header->IntegrityCheck.Checksum.File;
  if (f.Attributes & FFS_ATTRIB_CHECKSUM) {
    if (static_cast<std::uint8_t>(Sum8(f.Bytes.drop_front(f.HeaderSize)) + file_checksum) != 0) {
      return refuse(Why(MalformedReason::kBadDataChecksum));
    }
  } else if (file_checksum != FFS_FIXED_CHECKSUM) {
    return refuse(Why(MalformedReason::kUnsummedChecksum).WithFound(file_checksum));
  }
  if (FileTypeHasSections(f.Type)) {
    const ByteView inner{f.Bytes, fmt::format("file {}", name)};
    if (llvm::Error e = ReadSections(inner, f.HeaderSize, f.Size, ctx, &f.Sections)) return e;
  }
  return f;
}

llvm::Expected<Volume> ReadVolumeAt(const ByteView &view, std::uint64_t offset, Context &ctx) {
  if (++ctx.VolumeDepth > ctx.Limit.MaxVolumeDepth) {
    return Malformed(view, "volume", offset, Why(MalformedReason::kVolumesTooDeep).WithBound(ctx.Limit.MaxVolumeDepth));
  }
  const std::string what = "volume header";
  auto refuse = [&](Why why) { return Malformed(view, what, offset, std::move(why)); };
  auto header = view.Read<EFI_FIRMWARE_VOLUME_HEADER>(offset, what);
  if (!header) return header.takeError();
  if (header->Signature != EFI_FVH_SIGNATURE) return refuse(Why(MalformedReason::kNoVolumeSignature));
  Volume v;
  v.Offset = offset;
  v.FileSystem = header->FileSystemGuid;
  v.Length = header->FvLength;
  v.Attributes = header->Attributes;
  v.HeaderLength = header->HeaderLength;
  v.ErasePolarity = (v.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const unsigned align_log2 = (v.Attributes & EFI_FVB2_ALIGNMENT) >> 16;
  v.Alignment = 1u << std::min(align_log2, 31u);
  if (v.Length > view.Data.size() - offset) {
    return refuse(
        Why(MalformedReason::kLengthPastContainer).WithFound(v.Length).WithAvailable(view.Data.size() - offset));
  }
  if (v.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY) ||
      v.HeaderLength > v.Length || v.HeaderLength % 2 != 0) {
    return refuse(Why(MalformedReason::kHeaderLengthOutOfRange).WithFound(v.HeaderLength));
  }
  if (header->Revision != EFI_FVH_REVISION) {
    return refuse(Why(MalformedReason::kRevision).WithFound(header->Revision).WithBound(EFI_FVH_REVISION));
  }
  auto bytes = view.Span(offset, v.Length, what);
  if (!bytes) return bytes.takeError();
  v.Bytes = *bytes;
  if (Sum16(v.Bytes.take_front(v.HeaderLength)) != 0) return refuse(Why(MalformedReason::kBadHeaderChecksum));

  // Block map: entries up to the {0, 0} that ends it, inside the header.
  const ByteView volume{v.Bytes, fmt::format("volume at 0x{:X} in {}", offset, view.Name)};
  std::uint64_t mapped = 0;
  for (std::uint64_t at = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);; at += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    if (at + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > v.HeaderLength) {
      return refuse(Why(MalformedReason::kBlockMapNoEnd));
    }
    auto entry = volume.Read<EFI_FV_BLOCK_MAP_ENTRY>(at, "block map entry");
    if (!entry) return entry.takeError();
    if (entry->NumBlocks == 0 && entry->Length == 0) break;
    v.BlockMap.push_back(*entry);
    // Each product fits 64 bits; their sum may not, so it is checked.
    if (__builtin_add_overflow(mapped, std::uint64_t{entry->NumBlocks} * entry->Length, &mapped) ||
        mapped > v.Length) {
      return refuse(Why(MalformedReason::kBlockMapAboveVolume).WithBound(v.Length));
    }
  }
  if (mapped != v.Length) {
    return refuse(Why(MalformedReason::kBlockMapNotVolume).WithFound(mapped).WithBound(v.Length));
  }

  v.FilesOffset = v.HeaderLength;
  if (header->ExtHeaderOffset != 0) {
    auto ext = volume.Read<EFI_FIRMWARE_VOLUME_EXT_HEADER>(header->ExtHeaderOffset, "extended header");
    if (!ext) return ext.takeError();
    if (ext->ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
        ext->ExtHeaderSize > v.Length - header->ExtHeaderOffset) {
      return refuse(Why(MalformedReason::kExtendedHeaderSize).WithFound(ext->ExtHeaderSize));
    }
    v.Name = ext->FvName;
    v.FilesOffset = AlignUp(std::uint64_t{header->ExtHeaderOffset} + ext->ExtHeaderSize, 8);
  }

  v.HasFiles = v.FileSystem == kFirmwareFileSystem2Guid || v.FileSystem == kFirmwareFileSystem3Guid;
  if (!v.HasFiles) {
    v.FreeOffset = v.Length;
    --ctx.VolumeDepth;
    return v;  // not a file system this reader walks (variable store, ...)
  }
  const std::uint8_t erased = v.ErasedByte();
  std::uint64_t at = v.FilesOffset;
  // Each file is at least a header long, so this ends within Length / 24 passes.
  while (at < v.Length && v.Length - at >= sizeof(EFI_FFS_FILE_HEADER)) {
    auto head = volume.Span(at, sizeof(EFI_FFS_FILE_HEADER), "file header");
    if (!head) return head.takeError();
    if (std::all_of(head->begin(), head->end(), [&](std::uint8_t b) { return b == erased; })) break;
    auto file = ReadFileAt(volume, at, v.Length, v.ErasePolarity, ctx);
    if (!file) return file.takeError();
    at = AlignUp(at + file->Size, 8);
    v.Files.push_back(std::move(*file));
  }
  v.FreeOffset = std::min<std::uint64_t>(at, v.Length);
  for (std::uint64_t i = v.FreeOffset; i < v.Length; ++i) {
    if (v.Bytes[i] != erased) {
      return refuse(Why(MalformedReason::kFreeSpaceNotErased).WithAt(i).WithFound(v.Bytes[i]).WithBound(erased));
    }
  }
  --ctx.VolumeDepth;
  return v;
}

}  // namespace

llvm::Expected<llvm::ArrayRef<std::uint8_t>> ByteView::Span(std::uint64_t offset, std::uint64_t count,
                                                             const std::string &what) const {
  if (offset > Data.size() || count > Data.size() - offset) {
    return llvm::make_error<MalformedInput>(
        Name, what, offset, Why(MalformedReason::kSpanPastEnd).WithLength(count).WithAvailable(Data.size()));
  }
  return Data.slice(offset, count);
}

std::uint8_t Sum8(llvm::ArrayRef<std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

std::uint16_t Sum16(llvm::ArrayRef<std::uint8_t> bytes) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum = static_cast<std::uint16_t>(sum + (bytes[i] | (bytes[i + 1] << 8)));
  }
  return sum;
}

std::uint32_t FileDataAlignment(std::uint8_t attributes) {
  // 1, 16, 128, 512, 1K, 4K, 32K, 64K; with DATA_ALIGNMENT_2, 128K up to 16M.
  static constexpr std::uint32_t kAlignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const unsigned value = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  if (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) return (128u << 10) << value;
  return kAlignments[value];
}

bool FileTypeHasSections(std::uint8_t type) {
  return type >= EFI_FV_FILETYPE_FREEFORM && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

llvm::Expected<Volume> ReadVolume(const ByteView &view, std::uint64_t offset, std::deque<Bytes> *arena,
                                  const Limits &limits) {
  Context ctx{arena, limits};
  return ReadVolumeAt(view, offset, ctx);
}

llvm::Expected<File> ReadFile(const ByteView &view, bool erase_polarity, std::deque<Bytes> *arena,
                              const Limits &limits) {
  Context ctx{arena, limits};
  auto file = ReadFileAt(view, 0, view.Data.size(), erase_polarity, ctx);
  if (!file) return file.takeError();
  if (AlignUp(file->Size, 8) < view.Data.size()) {
    return Malformed(view, "file", 0,
                     Why(MalformedReason::kBytesAfterFile)
                         .WithFound(view.Data.size() - file->Size)
                         .WithLength(file->Size));
  }
  return file;
}

llvm::Expected<File> ReadStandaloneFile(const ByteView &view, std::deque<Bytes> *arena, const Limits &limits) {
  for (const bool polarity : {true, false}) {
    auto read = ReadFile(view, polarity, arena, limits);
    if (!read) return read.takeError();
    if (!read->Deleted) return read;
  }
  return Malformed(view, "file header", 0, Why(MalformedReason::kNoErasePolarity));
}

llvm::Expected<std::unique_ptr<FirmwareImage>> ReadFirmwareImage(Bytes data, const Limits &limits,
                                                                  const std::string &name) {
  auto image = std::make_unique<FirmwareImage>();
  image->Data = std::move(data);
  Context ctx{&image->Decoded, limits};
  const ByteView view{image->Data, name};
  // Volumes back to back: each is at least a header long.
  for (std::uint64_t at = 0; at < image->Data.size();) {
    auto volume = ReadVolumeAt(view, at, ctx);
    if (!volume) return volume.takeError();
    at += volume->Length;
    image->Volumes.push_back(std::move(*volume));
  }
  if (image->Volumes.empty()) return Malformed(view, "volume header", 0, Why(MalformedReason::kEmptyFile));
  return image;
}

}  // namespace s3wake::fv
