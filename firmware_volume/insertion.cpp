#include "firmware_volume/insertion.h"

#include <algorithm>

#include <fmt/format.h>

#include "firmware_volume/firmware_volume_writer.h"
#include "firmware_volume/volume_tree.h"
#include "support/error.h"

namespace s3wake::fv {

namespace {

llvm::Error Layout(const std::string &firmware, const std::string &why) {
  return Fail(firmware + " is not of the expected layout (a first volume with one FV_IMAGE file, LZMA, holding the "
              "PEI volume): " + why);
}

bool IsPad(const File &f) { return f.Type == EFI_FV_FILETYPE_FFS_PAD; }

// Every file name in a volume and the volumes inside it.
void CollectNames(const Volume &v, std::vector<EFI_GUID> *names) {
  for (const File &f : v.Files) {
    if (f.Deleted || IsPad(f)) continue;
    names->push_back(f.Name);
    ForEachSection(f.Sections, [&](const Section &s) {
      if (s.Nested) CollectNames(*s.Nested, names);
    });
  }
}

// The PEI volume's address, from the images already in it: a firmware
// build places each PEIM's PE32 at base + offset, and so must we.
llvm::Expected<std::uint64_t> PeiVolumeBase(const std::string &firmware, const Volume &pei) {
  auto bases = ImpliedBases(pei);
  if (!bases) return Layout(firmware, llvm::toString(bases.takeError()));
  if (bases->empty()) return Layout(firmware, "no PE32 image in the PEI volume to tell its address");
  if (bases->size() > 1) {
    return Layout(firmware, fmt::format("the PEI images imply two bases, 0x{:X} and 0x{:X} (file {})", (*bases)[0].Base,
                              (*bases)[1].Base, FormatGuid((*bases)[1].Files.front())));
  }
  return bases->front().Base;
}

// Each file name once among the inputs, and none the module's.
llvm::Error CheckInputNames(const InsertOptions &options) {
  for (std::size_t i = 0; i < options.Extra.size(); ++i) {
    const PeimInput &input = options.Extra[i];
    if (input.Name == module::kFileGuid) {
      return Fail(fmt::format("{}: file {} is the module's own, which insert adds itself", input.Label,
                              FormatGuid(input.Name)));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (options.Extra[j].Name == input.Name) {
        return Fail(fmt::format("{}: file {} is given twice (also {})", input.Label, FormatGuid(input.Name),
                                options.Extra[j].Label));
      }
    }
  }
  return llvm::Error::success();
}

}  // namespace

llvm::Expected<PeimInput> ReadPeimInput(Bytes ffs, const std::string &label, const Limits &limits) {
  PeimInput input;
  input.Label = label;
  input.Ffs = std::move(ffs);
  std::deque<Bytes> arena;
  auto file = ReadStandaloneFile(ByteView{input.Ffs, label}, &arena, limits);
  if (!file) return file.takeError();
  if (file->Type != EFI_FV_FILETYPE_PEIM && file->Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) {
    return Fail(fmt::format("{}: file type 0x{:02X}, not a PEIM", label, file->Type));
  }
  input.Name = file->Name;
  auto pe32 = FindPe32(*file);
  if (!pe32) return Fail(fmt::format("{}: {}", label, llvm::toString(pe32.takeError())));
  auto image = pe::ParsePeFile((*pe32)->Body, fmt::format("{} (PE32 section)", label));
  if (!image) return image.takeError();
  input.Image = std::move(*image);
  return input;
}

llvm::Expected<InsertResult> InsertPeims(const Bytes &firmware, const InsertOptions &options) {
  if (llvm::Error e = CheckInputNames(options)) return std::move(e);
  const std::string &name = options.FirmwareName;
  auto read = ReadFirmwareImage(firmware, options.ReadLimits, name);
  if (!read) return read.takeError();
  const FirmwareImage &image = **read;

  // ---- The layout ---------------------------------------------------------------
  const Volume &outer = image.Volumes.front();
  if (!outer.HasFiles) return Layout(name, "the first volume is not a firmware file system");
  const File *fv_file = nullptr;
  for (const File &f : outer.Files) {
    if (f.Deleted || IsPad(f)) continue;
    if (fv_file != nullptr || f.Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
      return Layout(name, fmt::format("the first volume holds file {} of type 0x{:02X}", FormatGuid(f.Name), f.Type));
    }
    fv_file = &f;
  }
  if (fv_file == nullptr) return Layout(name, "the first volume holds no FV_IMAGE file");
  if (AlignUp(fv_file->Offset + fv_file->Size, 8) != outer.FreeOffset) {
    return Layout(name, "the FV_IMAGE file is not the last file of the first volume");
  }
  const Section *lzma = nullptr;
  for (const Section &s : fv_file->Sections) {
    if (s.Type != EFI_SECTION_GUID_DEFINED || !s.Lzma) continue;
    if (lzma != nullptr) return Layout(name, "the FV_IMAGE file has two LZMA sections");
    lzma = &s;
  }
  if (lzma == nullptr) return Layout(name, "the FV_IMAGE file has no LZMA section");
  if (lzma->HeaderSize != sizeof(EFI_COMMON_SECTION_HEADER) || lzma->DataOffset != sizeof(EFI_GUID_DEFINED_SECTION)) {
    return Layout(name, "the LZMA section has a header this tool does not rebuild");
  }
  const Section *pei_section = nullptr;
  for (const Section &s : lzma->Children) {
    if (!s.Nested) continue;
    const bool has_core = std::any_of(s.Nested->Files.begin(), s.Nested->Files.end(), [](const File &f) {
      return !f.Deleted && f.Type == EFI_FV_FILETYPE_PEI_CORE;
    });
    if (!has_core) continue;
    if (pei_section != nullptr) return Layout(name, "two volumes hold a PEI core");
    pei_section = &s;
  }
  if (pei_section == nullptr) return Layout(name, "no volume in the LZMA data holds a PEI core");
  const Volume &pei = *pei_section->Nested;

  // ---- Names ------------------------------------------------------------------------
  std::vector<EFI_GUID> names;
  for (const Volume &v : image.Volumes) CollectNames(v, &names);
  auto present = [&](const EFI_GUID &name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (present(module::kFileGuid)) {
    return Fail(fmt::format("{}: the module's file {} is already in the image", name,
                            FormatGuid(module::kFileGuid)));
  }

  auto base = PeiVolumeBase(name, pei);
  if (!base) return base.takeError();

  InsertResult result;
  result.PeiFvBase = *base;
  result.PeiFvLength = pei.Length;
  result.PeiFvName = pei.Name.value_or(EFI_GUID{});
  result.FreeBefore = pei.Length - pei.FreeOffset;
  result.OuterFvLength = outer.Length;
  result.FvImageFileBefore = fv_file->Size;
  result.DecompressedSize = lzma->Decoded.size();

  Bytes volume(pei.Bytes.begin(), pei.Bytes.end());
  std::uint64_t free_offset = pei.FreeOffset;
  auto address_of = [&](std::uint64_t offset) -> llvm::Expected<std::uint32_t> {
    const std::uint64_t address = *base + offset;
    if (address > UINT32_MAX) return Layout(name, fmt::format("address 0x{:X} above 4 GiB", address));
    return static_cast<std::uint32_t>(address);
  };
  auto place = [&](const pe::PeFile &image, std::uint32_t address) -> llvm::Expected<PlacedImage> {
    auto placed = options.Place(image, address);
    if (!placed) return placed.takeError();
    if (placed->Image.Bytes().size() != image.Bytes().size()) {
      return Fail(fmt::format("{}: placing changed its size", image.Name()));
    }
    return placed;
  };
  auto land = [&](const Bytes &file, const std::string &label, const EFI_GUID &name, std::uint32_t image_base,
                  const std::string &how) -> llvm::Error {
    auto at = PlaceFile(&volume, &free_offset, file, pei.ErasePolarity);
    if (!at) {
      return Fail(fmt::format("no room in the PEI volume for {} (0x{:X} bytes; 0x{:X} free): {}", label, file.size(),
                              pei.Length - std::min(free_offset, pei.Length), llvm::toString(at.takeError())));
    }
    result.Landed.push_back({label, name, at->FileOffset, file.size(), image_base, how});
    return llvm::Error::success();
  };

  // ---- Other PEIMs first, in the order given ------------------------------------
  for (const PeimInput &input : options.Extra) {
    std::deque<Bytes> arena;
    auto file = ReadFile(ByteView{input.Ffs, input.Label}, pei.ErasePolarity, &arena, options.ReadLimits);
    if (!file) return Fail(llvm::toString(file.takeError()));
    if (file->Deleted) {
      return Fail(fmt::format("{}: its state bits do not make a valid file for erase polarity {}", input.Label,
                              pei.ErasePolarity ? 1 : 0));
    }
    if (file->Type != EFI_FV_FILETYPE_PEIM && file->Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) {
      return Fail(fmt::format("{}: file type 0x{:02X}, not a PEIM", input.Label, file->Type));
    }
    if (present(file->Name)) {
      return Fail(fmt::format("{}: a file named {} is already in the image", input.Label, FormatGuid(file->Name)));
    }
    auto pe32 = FindPe32(*file);
    if (!pe32) return Fail(fmt::format("{}: {}", input.Label, llvm::toString(pe32.takeError())));
    const std::uint64_t body = (*pe32)->Offset + (*pe32)->HeaderSize;
    const std::uint64_t at = FileOffsetFor(free_offset, file->HeaderSize, file->DataAlignment);
    auto address = address_of(at + body);
    if (!address) return address.takeError();
    auto placed = place(input.Image, *address);
    if (!placed) return placed.takeError();
    Bytes bytes(file->Bytes.begin(), file->Bytes.end());
    const llvm::ArrayRef<std::uint8_t> image = placed->Image.Bytes();
    std::copy(image.begin(), image.end(), bytes.begin() + static_cast<std::ptrdiff_t>(body));
    RefreshFileChecksums(&bytes, pei.ErasePolarity);
    if (llvm::Error e = land(bytes, input.Label, file->Name, *address, placed->How)) return e;
    names.push_back(file->Name);
  }

  // ---- The module --------------------------------------------------------------------
  if (options.WithModule) {
    PeimFfsOptions ffs_options;
    ffs_options.ErasePolarity = pei.ErasePolarity;
    auto unplaced = MakePeimFfs(options.Module, ffs_options);
    if (!unplaced) return unplaced.takeError();
    const std::uint64_t module_at = FileOffsetFor(free_offset, sizeof(EFI_FFS_FILE_HEADER), unplaced->DataAlignment);
    auto module_address = address_of(module_at + unplaced->Pe32DataOffset);
    if (!module_address) return module_address.takeError();
    PlacedImage placed_module{options.Module,
                              fmt::format("not placed (--no-place): its data sits at 0x{:08X}", *module_address)};
    if (options.PlaceModule) {
      auto placed = place(options.Module, *module_address);
      if (!placed) return placed.takeError();
      placed_module = std::move(*placed);
    }
    auto module_ffs = MakePeimFfs(placed_module.Image, ffs_options);
    if (!module_ffs) return module_ffs.takeError();
    if (llvm::Error e = land(module_ffs->File, module::kUiName, module::kFileGuid,
                             static_cast<std::uint32_t>(placed_module.Image.Header().ImageBase), placed_module.How)) {
      return e;
    }
  }
  result.FreeAfter = pei.Length - std::min<std::uint64_t>(free_offset, pei.Length);
  if (!options.Recompress) return result;

  // ---- The LZMA data, the FV_IMAGE file, the outer volume --------------------------
  Bytes decoded(lzma->Decoded.begin(), lzma->Decoded.end());
  const std::uint64_t pei_at = pei_section->Offset + pei_section->HeaderSize;
  std::copy(volume.begin(), volume.end(), decoded.begin() + static_cast<std::ptrdiff_t>(pei_at));
  auto stream = LzmaCompress(decoded, options.LzmaPreset);
  if (!stream) return stream.takeError();
  const Bytes new_lzma = MakeGuidDefinedSection(kLzmaCustomDecompressGuid, lzma->GuidAttributes, *stream);

  Bytes file(fv_file->Bytes.begin(), fv_file->Bytes.begin() + fv_file->HeaderSize);
  Bytes data;
  for (const Section &s : fv_file->Sections) {
    if (&s == lzma) {
      AppendSection(&data, new_lzma);
    } else {
      AppendSection(&data, fv_file->Bytes.slice(s.Offset, s.Size));
    }
  }
  file.insert(file.end(), data.begin(), data.end());
  const std::uint64_t file_size = file.size();
  if (fv_file->HeaderSize == sizeof(EFI_FFS_FILE_HEADER)) {
    if (file_size >= MAX_FFS_SIZE) return Layout(name, "the rebuilt FV_IMAGE file needs a large-file header");
    file[offsetof(EFI_FFS_FILE_HEADER, Size)] = static_cast<std::uint8_t>(file_size);
    file[offsetof(EFI_FFS_FILE_HEADER, Size) + 1] = static_cast<std::uint8_t>(file_size >> 8);
    file[offsetof(EFI_FFS_FILE_HEADER, Size) + 2] = static_cast<std::uint8_t>(file_size >> 16);
  } else {
    std::memcpy(file.data() + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), &file_size, 8);
  }
  RefreshFileChecksums(&file, outer.ErasePolarity);
  result.FvImageFileAfter = file.size();

  Bytes outer_bytes(outer.Bytes.begin(), outer.Bytes.end());
  if (fv_file->Offset + file.size() > outer.Length) {
    return Fail(fmt::format("no room in the outer volume: the FV_IMAGE file grows to 0x{:X} bytes at 0x{:X}, past "
                            "its 0x{:X}", file.size(), fv_file->Offset, outer.Length));
  }
  std::fill(outer_bytes.begin() + static_cast<std::ptrdiff_t>(fv_file->Offset), outer_bytes.end(),
            outer.ErasedByte());
  std::copy(file.begin(), file.end(), outer_bytes.begin() + static_cast<std::ptrdiff_t>(fv_file->Offset));

  result.Output = firmware;
  std::copy(outer_bytes.begin(), outer_bytes.end(), result.Output.begin() + static_cast<std::ptrdiff_t>(outer.Offset));
  return result;
}

}  // namespace s3wake::fv
