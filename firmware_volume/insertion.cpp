#include "firmware_volume/insertion.h"

#include <algorithm>

#include <fmt/format.h>

#include "firmware_volume/firmware_volume_writer.h"
#include "firmware_volume/input_kind.h"
#include "firmware_volume/volume_tree.h"
#include "support/error.h"

namespace s3wake::fv {

namespace {

llvm::Error Layout(const std::string &firmware, const std::string &why) {
  return BadInput(firmware + " is not of the expected layout (a first volume with one FV_IMAGE file, LZMA, holding the "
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
      return BadInput(fmt::format("{}: file {} is the module's own, which insert adds itself", input.Label,
                              FormatGuid(input.Name)));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (options.Extra[j].Name == input.Name) {
        return BadInput(fmt::format("{}: file {} is given twice (also {})", input.Label, FormatGuid(input.Name),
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
  if (llvm::Error e = RequireKind(input.Ffs, label, Wanted::kFirmwareFile)) return std::move(e);
  std::deque<Bytes> arena;
  auto file = ReadStandaloneFile(ByteView{input.Ffs, label}, &arena, limits);
  if (!file) return file.takeError();
  if (file->Type != EFI_FV_FILETYPE_PEIM && file->Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) {
    return BadInput(fmt::format("{}: file type 0x{:02X}, not a PEIM", label, file->Type));
  }
  input.Name = file->Name;
  auto pe32 = FindPe32(*file);
  if (!pe32) return BadInput(fmt::format("{}: {}", label, llvm::toString(pe32.takeError())));
  auto image = pe::ParsePeFile((*pe32)->Body, fmt::format("{} (PE32 section)", label));
  if (!image) return image.takeError();
  input.Image = std::move(*image);
  return input;
}

const char *PlacementToken(Placement::How how) {
  switch (how) {
    case Placement::How::kAlreadyThere: return "already_there";
    case Placement::How::kRelocated: return "relocated";
    case Placement::How::kProven: return "proven";
    case Placement::How::kNotPlaced: return "not_placed";
    case Placement::How::kUnproven: return "unproven";
  }
  return "?";
}

namespace {

// Where the PEI volume sits in an image laid out as OVMF's code image is.
struct OvmfLayout {
  const Volume *Outer = nullptr;
  const File *FvFile = nullptr;      // the outer volume's one FV_IMAGE file
  const Section *Lzma = nullptr;     // its LZMA GUID-defined section
  const Section *PeiSection = nullptr;  // the volume image section holding the PEI core
  const Volume *Pei = nullptr;
};

llvm::Expected<OvmfLayout> FindPeiVolume(const FirmwareImage &image, const std::string &name) {
  OvmfLayout l;
  l.Outer = &image.Volumes.front();
  if (!l.Outer->HasFiles) return Layout(name, "the first volume is not a firmware file system");
  for (const File &f : l.Outer->Files) {
    if (f.Deleted || IsPad(f)) continue;
    if (l.FvFile != nullptr || f.Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
      return Layout(name, fmt::format("the first volume holds file {} of type 0x{:02X}", FormatGuid(f.Name), f.Type));
    }
    l.FvFile = &f;
  }
  if (l.FvFile == nullptr) return Layout(name, "the first volume holds no FV_IMAGE file");
  if (AlignUp(l.FvFile->Offset + l.FvFile->Size, 8) != l.Outer->FreeOffset) {
    return Layout(name, "the FV_IMAGE file is not the last file of the first volume");
  }
  for (const Section &s : l.FvFile->Sections) {
    if (s.Type != EFI_SECTION_GUID_DEFINED || !s.Lzma) continue;
    if (l.Lzma != nullptr) return Layout(name, "the FV_IMAGE file has two LZMA sections");
    l.Lzma = &s;
  }
  if (l.Lzma == nullptr) return Layout(name, "the FV_IMAGE file has no LZMA section");
  if (l.Lzma->HeaderSize != sizeof(EFI_COMMON_SECTION_HEADER) ||
      l.Lzma->DataOffset != sizeof(EFI_GUID_DEFINED_SECTION)) {
    return Layout(name, "the LZMA section has a header this tool does not rebuild");
  }
  for (const Section &s : l.Lzma->Children) {
    if (!s.Nested) continue;
    const bool has_core = std::any_of(s.Nested->Files.begin(), s.Nested->Files.end(), [](const File &f) {
      return !f.Deleted && f.Type == EFI_FV_FILETYPE_PEI_CORE;
    });
    if (!has_core) continue;
    if (l.PeiSection != nullptr) return Layout(name, "two volumes hold a PEI core");
    l.PeiSection = &s;
  }
  if (l.PeiSection == nullptr) return Layout(name, "no volume in the LZMA data holds a PEI core");
  l.Pei = &*l.PeiSection->Nested;
  return l;
}

// The PEI core's PE32 must be IA-32 code: a firmware whose PEI runs in
// another mode (X64 OVMF) never dispatches an IA-32 PEIM.
llvm::Error CheckPeiCoreIsIa32(const std::string &firmware, const Volume &pei) {
  for (const File &f : pei.Files) {
    if (f.Deleted || f.Type != EFI_FV_FILETYPE_PEI_CORE) continue;
    auto pe32 = FindPe32(f);
    if (!pe32) {
      return Layout(firmware, fmt::format("the PEI core (file {}): {}", FormatGuid(f.Name), llvm::toString(pe32.takeError())));
    }
    auto core = pe::ParsePeFile((*pe32)->Body, fmt::format("{}: the PEI core's PE32 (file {})", firmware, FormatGuid(f.Name)));
    if (!core) return core.takeError();
    if (!core->Header().Ia32Pe32()) {
      return BadInput(fmt::format("{}: its PEI core (file {}) is not IA-32 code ({}): a PEI core of another mode never "
                                  "runs the IA-32 module; use a firmware whose PEI is IA-32",
                                  firmware, FormatGuid(f.Name), pe::MachineWords(core->Header())));
    }
    return llvm::Error::success();
  }
  return Layout(firmware, "no PEI core in the PEI volume");
}

bool HoldsGuid(llvm::ArrayRef<std::uint8_t> bytes, const EFI_GUID &guid) {
  const auto *g = reinterpret_cast<const std::uint8_t *>(&guid);
  return std::search(bytes.begin(), bytes.end(), g, g + sizeof guid) != bytes.end();
}

// The files of `pei` and the other PEIMs given whose PE32 holds `guid`.
std::vector<EFI_GUID> Carriers(const Volume &pei, const std::vector<PeimInput> &extra, const EFI_GUID &guid) {
  std::vector<EFI_GUID> found;
  for (const File &f : pei.Files) {
    if (f.Deleted || (f.Type != EFI_FV_FILETYPE_PEIM && f.Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER &&
                      f.Type != EFI_FV_FILETYPE_PEI_CORE)) {
      continue;
    }
    auto pe32 = FindPe32(f);
    if (!pe32) {
      llvm::consumeError(pe32.takeError());
      continue;
    }
    if (HoldsGuid((*pe32)->Body, guid)) found.push_back(f.Name);
  }
  for (const PeimInput &input : extra) {
    if (HoldsGuid(input.Image.Bytes(), guid)) found.push_back(input.Name);
  }
  return found;
}

// The PEI volume being filled: files land in its free space, each image
// placed at the address its PE32 data lands at.
class PeiVolumeFiller {
 public:
  PeiVolumeFiller(const std::string &firmware, const Volume &pei, std::uint64_t base, const PlaceImageFn &place,
                  const PlaceImageFn &place_peim, InsertResult *result)
      : firmware_(firmware), pei_(pei), base_(base), place_(place), place_peim_(place_peim ? place_peim : place),
        result_(result),
        volume_(pei.Bytes.begin(), pei.Bytes.end()), free_offset_(pei.FreeOffset) {}

  llvm::Error AddPeim(const PeimInput &input, const Limits &limits, std::vector<EFI_GUID> *names) {
    std::deque<Bytes> arena;
    // A file made for the other erase polarity (the kit's GenFfs leaves
    // State 0x07, for a volume build to set) gets its state bits inverted,
    // as a volume build does; no checksum covers them.
    Bytes ffs = input.Ffs;
    auto here = ReadFile(ByteView{ffs, input.Label}, pei_.ErasePolarity, &arena, limits);
    auto there = ReadFile(ByteView{ffs, input.Label}, !pei_.ErasePolarity, &arena, limits);
    if (here && here->Deleted && there && !there->Deleted) {
      ffs[offsetof(EFI_FFS_FILE_HEADER, State)] = static_cast<std::uint8_t>(~ffs[offsetof(EFI_FFS_FILE_HEADER, State)]);
    }
    if (!here) llvm::consumeError(here.takeError());
    if (!there) llvm::consumeError(there.takeError());
    auto file = ReadFile(ByteView{ffs, input.Label}, pei_.ErasePolarity, &arena, limits);
    if (!file) return BadInput(llvm::toString(file.takeError()));
    if (file->Deleted) {
      return BadInput(fmt::format("{}: its state bits do not make a valid file for erase polarity {}", input.Label,
                              pei_.ErasePolarity ? 1 : 0));
    }
    if (file->Type != EFI_FV_FILETYPE_PEIM && file->Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) {
      return BadInput(fmt::format("{}: file type 0x{:02X}, not a PEIM", input.Label, file->Type));
    }
    if (std::find(names->begin(), names->end(), file->Name) != names->end()) {
      return BadInput(fmt::format("{}: a file named {} is already in the image", input.Label, FormatGuid(file->Name)));
    }
    auto pe32 = FindPe32(*file);
    if (!pe32) return BadInput(fmt::format("{}: {}", input.Label, llvm::toString(pe32.takeError())));
    const std::uint64_t body = (*pe32)->Offset + (*pe32)->HeaderSize;
    auto address = AddressOf(FileOffsetFor(free_offset_, file->HeaderSize, file->DataAlignment) + body);
    if (!address) return address.takeError();
    auto placed = Place(place_peim_, input.Image, *address);
    if (!placed) return placed.takeError();
    Bytes bytes(file->Bytes.begin(), file->Bytes.end());
    const llvm::ArrayRef<std::uint8_t> image = placed->Image.Bytes();
    std::copy(image.begin(), image.end(), bytes.begin() + static_cast<std::ptrdiff_t>(body));
    RefreshFileChecksums(&bytes);
    names->push_back(file->Name);
    return Land(bytes, input.Label, file->Name, *address, placed->Image, placed->How);
  }

  llvm::Error AddModule(const pe::PeFile &module, bool place) {
    PeimFfsOptions ffs_options;
    ffs_options.ErasePolarity = pei_.ErasePolarity;
    auto unplaced = MakePeimFfs(module, ffs_options);
    if (!unplaced) return unplaced.takeError();
    const std::uint64_t at = FileOffsetFor(free_offset_, sizeof(EFI_FFS_FILE_HEADER), unplaced->DataAlignment);
    auto address = AddressOf(at + unplaced->Pe32DataOffset);
    if (!address) return address.takeError();
    PlacedImage placed{module, {Placement::How::kNotPlaced, 0}};
    if (place) {
      auto moved = Place(place_, module, *address);
      if (!moved) return moved.takeError();
      placed = std::move(*moved);
    }
    auto ffs = MakePeimFfs(placed.Image, ffs_options);
    if (!ffs) return ffs.takeError();
    return Land(ffs->File, module.Name(), module::kFileGuid, *address, placed.Image, placed.How);
  }

  const Bytes &Filled() const { return volume_; }
  std::uint64_t FreeAfter() const { return pei_.Length - std::min<std::uint64_t>(free_offset_, pei_.Length); }

 private:
  llvm::Expected<std::uint32_t> AddressOf(std::uint64_t offset) const {
    const std::uint64_t address = base_ + offset;
    if (address > UINT32_MAX) return Layout(firmware_, fmt::format("address 0x{:X} above 4 GiB", address));
    return static_cast<std::uint32_t>(address);
  }

  llvm::Expected<PlacedImage> Place(const PlaceImageFn &place, const pe::PeFile &image, std::uint32_t address) const {
    auto placed = place(image, address);
    if (!placed) return placed.takeError();
    if (placed->Image.Bytes().size() != image.Bytes().size()) {
      return BadInput(fmt::format("{}: placing changed its size", image.Name()));
    }
    return placed;
  }

  llvm::Error Land(const Bytes &file, const std::string &label, const EFI_GUID &name, std::uint32_t data_address,
                   const pe::PeFile &image, const Placement &how) {
    auto at = PutFile(&volume_, &free_offset_, file, pei_.ErasePolarity);
    if (!at) {
      return BadInput(fmt::format("no room in the PEI volume for {} (0x{:X} bytes; 0x{:X} free): {}", label, file.size(),
                              pei_.Length - std::min(free_offset_, pei_.Length), llvm::toString(at.takeError())));
    }
    result_->Landed.push_back({label, name, at->FileOffset, file.size(),
                               static_cast<std::uint32_t>(image.Header().ImageBase), data_address, how});
    return llvm::Error::success();
  }

  const std::string &firmware_;
  const Volume &pei_;
  std::uint64_t base_;
  const PlaceImageFn &place_;
  const PlaceImageFn &place_peim_;
  InsertResult *result_;
  Bytes volume_;
  std::uint64_t free_offset_;
};

// The firmware image again, with `volume` in place of the PEI volume: the
// LZMA data compressed anew, the FV_IMAGE file rebuilt around it, and the
// outer volume kept at its size, every checksum fixed.
llvm::Error Rebuild(const Bytes &firmware, const std::string &name, const OvmfLayout &l, const Bytes &volume,
                    std::uint32_t preset, InsertResult *result) {
  Bytes decoded(l.Lzma->Decoded.begin(), l.Lzma->Decoded.end());
  const std::uint64_t pei_at = l.PeiSection->Offset + l.PeiSection->HeaderSize;
  std::copy(volume.begin(), volume.end(), decoded.begin() + static_cast<std::ptrdiff_t>(pei_at));
  auto stream = LzmaCompress(decoded, preset);
  if (!stream) return stream.takeError();
  const Bytes new_lzma = MakeGuidDefinedSection(kLzmaCustomDecompressGuid, l.Lzma->GuidAttributes, *stream);

  const File &fv_file = *l.FvFile;
  Bytes file(fv_file.Bytes.begin(), fv_file.Bytes.begin() + fv_file.HeaderSize);
  Bytes data;
  for (const Section &s : fv_file.Sections) {
    if (&s == l.Lzma) {
      AppendSection(&data, new_lzma);
    } else {
      AppendSection(&data, fv_file.Bytes.slice(s.Offset, s.Size));
    }
  }
  file.insert(file.end(), data.begin(), data.end());
  const std::uint64_t file_size = file.size();
  if (fv_file.HeaderSize == sizeof(EFI_FFS_FILE_HEADER)) {
    if (file_size >= MAX_FFS_SIZE) return Layout(name, "the rebuilt FV_IMAGE file needs a large-file header");
    file[offsetof(EFI_FFS_FILE_HEADER, Size)] = static_cast<std::uint8_t>(file_size);
    file[offsetof(EFI_FFS_FILE_HEADER, Size) + 1] = static_cast<std::uint8_t>(file_size >> 8);
    file[offsetof(EFI_FFS_FILE_HEADER, Size) + 2] = static_cast<std::uint8_t>(file_size >> 16);
  } else {
    std::memcpy(file.data() + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), &file_size, 8);
  }
  const Volume &outer = *l.Outer;
  RefreshFileChecksums(&file);
  result->FvImageFileAfter = file.size();

  Bytes outer_bytes(outer.Bytes.begin(), outer.Bytes.end());
  if (fv_file.Offset + file.size() > outer.Length) {
    return BadInput(fmt::format("no room in the outer volume: the FV_IMAGE file grows to 0x{:X} bytes at 0x{:X}, past "
                            "its 0x{:X}", file.size(), fv_file.Offset, outer.Length));
  }
  std::fill(outer_bytes.begin() + static_cast<std::ptrdiff_t>(fv_file.Offset), outer_bytes.end(), outer.ErasedByte());
  std::copy(file.begin(), file.end(), outer_bytes.begin() + static_cast<std::ptrdiff_t>(fv_file.Offset));

  result->Output = firmware;
  std::copy(outer_bytes.begin(), outer_bytes.end(),
            result->Output.begin() + static_cast<std::ptrdiff_t>(outer.Offset));
  return llvm::Error::success();
}

}  // namespace

std::string MissingDepexPpiText(const std::string &firmware) {
  return fmt::format("{}: no PEIM in its PEI volume holds gEfiPeiCpuIoPpiInstalledGuid ({}) in its image, so "
                     "nothing there installs the CPU I/O PPI the module's depex waits for and its PEI core would "
                     "never run the module (a heuristic: a PEIM that installs a PPI holds its GUID in its image); "
                     "add the platform's CPU I/O PEIM with --peim FILE.ffs (the kit's UefiCpuPkg/CpuIoPei, which "
                     "scripts/platform-build.sh builds; see docs/qemu.md)",
                     firmware, FormatGuid(module::kDepexPpi));
}

llvm::Expected<InsertResult> InsertPeims(const Bytes &firmware, const InsertOptions &options) {
  if (llvm::Error e = CheckInputNames(options)) return std::move(e);
  const std::string &name = options.FirmwareName;
  if (llvm::Error e = RequireKind(firmware, name, Wanted::kFirmwareImage)) return std::move(e);
  auto read = ReadFirmwareImage(firmware, options.ReadLimits, name);
  if (!read) return read.takeError();
  const FirmwareImage &image = **read;
  auto layout = FindPeiVolume(image, name);
  if (!layout) return layout.takeError();
  const Volume &pei = *layout->Pei;
  if (llvm::Error e = CheckPeiCoreIsIa32(name, pei)) return std::move(e);

  std::vector<EFI_GUID> names;
  for (const Volume &v : image.Volumes) CollectNames(v, &names);
  if (std::find(names.begin(), names.end(), module::kFileGuid) != names.end()) {
    return BadInput(fmt::format("{}: the module's file {} is already in the image", name, FormatGuid(module::kFileGuid)));
  }
  auto base = PeiVolumeBase(name, pei);
  if (!base) return base.takeError();

  InsertResult result;
  result.PeiFvBase = *base;
  result.PeiFvLength = pei.Length;
  result.PeiFvName = pei.Name.value_or(EFI_GUID{});
  result.FreeBefore = pei.Length - pei.FreeOffset;
  result.OuterFvLength = layout->Outer->Length;
  result.FvImageFileBefore = layout->FvFile->Size;
  result.DecompressedSize = layout->Lzma->Decoded.size();

  // Other PEIMs first, in the order given, then the module.
  PeiVolumeFiller filler(name, pei, *base, options.Place, options.PlacePeim, &result);
  for (const PeimInput &input : options.Extra) {
    if (llvm::Error e = filler.AddPeim(input, options.ReadLimits, &names)) return std::move(e);
  }
  if (options.WithModule) {
    if (llvm::Error e = filler.AddModule(options.Module, options.PlaceModule)) return std::move(e);
  }
  result.FreeAfter = filler.FreeAfter();
  // Every input taken, before the costly recompression.
  result.DepexPpiCarriers = Carriers(pei, options.Extra, module::kDepexPpi);
  if (options.RequireDepexPpi && result.DepexPpiCarriers.empty()) {
    return llvm::make_error<CheckFailed>(MissingDepexPpiText(name) + "; --allow-missing-cpu-io inserts it all the same");
  }
  if (!options.Recompress) return result;
  if (llvm::Error e = Rebuild(firmware, name, *layout, filler.Filled(), options.LzmaPreset, &result)) {
    return std::move(e);
  }
  return result;
}

}  // namespace s3wake::fv
