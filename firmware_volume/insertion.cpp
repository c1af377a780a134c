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
    // Deleted files and padding don't reserve a name, so a new file may take the name of a deleted
    // one.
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
  // New images are placed at base plus offset, so two candidate bases leave no single right
  // address, and the volume is refused.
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
    if (input.Name == options.ModuleFile.Name) {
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
  if (llvm::Error e = RequireKind(ffs, label, Wanted::kFirmwareFile)) return std::move(e);
  std::deque<Bytes> arena;
  auto file = ReadStandaloneFile(ByteView{ffs, label}, &arena, limits);
  if (!file) return file.takeError();
  if (file->Type != EFI_FV_FILETYPE_PEIM && file->Type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) {
    return BadInput(fmt::format("{}: file type 0x{:02X}, not a PEIM", label, file->Type));
  }
  input.Name = file->Name;
  input.ErasePolarity = file->ErasePolarity;
  input.HeaderSize = file->HeaderSize;
  input.DataAlignment = file->DataAlignment;
  auto pe32 = FindPe32(*file);
  if (!pe32) return WithContext(label, pe32.takeError());
  input.Pe32DataOffset = (*pe32)->Offset + (*pe32)->HeaderSize;
  auto image = pe::ParsePeFile((*pe32)->Body, fmt::format("{} (PE32 section)", label));
  if (!image) return image.takeError();
  input.Pe = std::move(*image);
  input.Ffs.assign(file->Bytes.begin(), file->Bytes.end());
  return input;
}

namespace {

llvm::Expected<PeiLayout> FindPeiVolume(const FirmwareImage &image, const std::string &name) {
  PeiLayout l;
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
    if (HoldsGuid(input.Pe.Bytes(), guid)) found.push_back(input.Name);
  }
  return found;
}

// The PEI volume being filled: each file lands in its free space, its
// image as given, at the address its PE32 data lands at.
class PeiVolumeFiller {
 public:
  PeiVolumeFiller(const std::string &firmware, const Volume &pei, std::uint64_t base, InsertionPlan *plan)
      : firmware_(firmware), pei_(pei), base_(base), plan_(plan), free_offset_(pei.FreeOffset) {
    plan_->Filled.assign(pei.Bytes.begin(), pei.Bytes.end());
  }

  llvm::Error AddPeim(const PeimInput &input, std::vector<EFI_GUID> *names) {
    if (std::find(names->begin(), names->end(), input.Name) != names->end()) {
      return BadInput(fmt::format("{}: a file named {} is already in the image", input.Label, FormatGuid(input.Name)));
    }
    auto address = AddressOf(FileOffsetFor(free_offset_, input.HeaderSize, input.DataAlignment) + input.Pe32DataOffset);
    if (!address) return address.takeError();
    // A file made for the other erase polarity (the kit's GenFfs leaves
    // State 0x07, for a volume build to set) gets its state bits inverted,
    // as a volume build does; no checksum covers them.
    Bytes ffs = input.Ffs;
    if (input.ErasePolarity != pei_.ErasePolarity) {
      ffs[offsetof(EFI_FFS_FILE_HEADER, State)] = static_cast<std::uint8_t>(~ffs[offsetof(EFI_FFS_FILE_HEADER, State)]);
    }
    names->push_back(input.Name);
    return Land(ffs, {input.Label, input.Name, 0, ffs.size(), *address}, input.Pe32DataOffset, input.Pe, false);
  }

  llvm::Error AddModule(const pe::PeFile &module, PeimFfsOptions file_options) {
    file_options.ErasePolarity = pei_.ErasePolarity;
    auto ffs = MakePeimFfs(module, file_options);
    if (!ffs) return ffs.takeError();
    const std::uint64_t at = FileOffsetFor(free_offset_, sizeof(EFI_FFS_FILE_HEADER), ffs->DataAlignment);
    auto address = AddressOf(at + ffs->Pe32DataOffset);
    if (!address) return address.takeError();
    return Land(ffs->File, {module.Name(), file_options.Name, 0, ffs->File.size(), *address}, ffs->Pe32DataOffset,
                module, true);
  }

  std::uint64_t FreeAfter() const { return pei_.Length - std::min<std::uint64_t>(free_offset_, pei_.Length); }

 private:
  llvm::Expected<std::uint32_t> AddressOf(std::uint64_t offset) const {
    const std::uint64_t address = base_ + offset;
    // Images are placed at 32-bit addresses, so a larger sum is refused instead of being cut short
    // by the cast.
    if (address > UINT32_MAX) return Layout(firmware_, fmt::format("address 0x{:X} above 4 GiB", address));
    return static_cast<std::uint32_t>(address);
  }

  // The file is planned, its image to be placed, before the room for it
  // is looked for.
  llvm::Error Land(const Bytes &file, LandedFile landed, std::uint64_t pe32_data, const pe::PeFile &image,
                   bool module) {
    plan_->Files.push_back({std::move(landed), image, pe32_data, module});
    LandedFile &lands = plan_->Files.back().Lands;
    auto at = PutFile(&plan_->Filled, &free_offset_, file, pei_.ErasePolarity);
    if (!at) {
      return BadInput(fmt::format("no room in the PEI volume for {} (0x{:X} bytes; 0x{:X} free): {}", lands.Label,
                              file.size(), pei_.Length - std::min(free_offset_, pei_.Length),
                              llvm::toString(at.takeError())));
    }
    lands.FvOffset = at->FileOffset;
    return llvm::Error::success();
  }

  const std::string &firmware_;
  const Volume &pei_;
  std::uint64_t base_;
  InsertionPlan *plan_;
  std::uint64_t free_offset_;
};

}  // namespace

llvm::Expected<InsertionPlan> PlanInsertion(const Bytes &firmware, const InsertOptions &options) {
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
  const EFI_GUID &module_name = options.ModuleFile.Name;
  if (std::find(names.begin(), names.end(), module_name) != names.end()) {
    return BadInput(fmt::format("{}: the module's file {} is already in the image", name, FormatGuid(module_name)));
  }
  auto base = PeiVolumeBase(name, pei);
  if (!base) return base.takeError();

  InsertionPlan plan;
  plan.FirmwareName = name;
  plan.Firmware = std::move(*read);
  plan.Layout = *layout;
  InsertionSizes &sizes = plan.Sizes;
  sizes.PeiFvBase = *base;
  sizes.PeiFvLength = pei.Length;
  sizes.PeiFvName = pei.Name.value_or(EFI_GUID{});
  sizes.FreeBefore = pei.Length - pei.FreeOffset;
  sizes.OuterFvLength = layout->Outer->Length;
  sizes.FvImageFileBefore = layout->FvFile->Size;
  sizes.DecompressedSize = layout->Lzma->Decoded.size();

  // Other PEIMs first, in the order given, then the module.
  PeiVolumeFiller filler(name, pei, *base, &plan);
  for (const PeimInput &input : options.Extra) {
    if (llvm::Error e = filler.AddPeim(input, &names)) {
      llvm::cantFail(std::move(plan.Stop));  // the success it starts as, checked before it is replaced
      plan.Stop = std::move(e);
      return plan;
    }
  }
  if (options.WithModule) {
    if (llvm::Error e = filler.AddModule(options.Module, options.ModuleFile)) {
      llvm::cantFail(std::move(plan.Stop));  // the success it starts as, checked before it is replaced
      plan.Stop = std::move(e);
      return plan;
    }
  }
  sizes.FreeAfter = filler.FreeAfter();
  plan.DepexPpiCarriers = Carriers(pei, options.Extra, options.DepexPpi);
  return plan;
}

llvm::Expected<InsertedFirmware> ApplyInsertion(const InsertionPlan &plan, llvm::ArrayRef<pe::PeFile> placed,
                                                std::uint32_t lzma_preset) {
  const PeiLayout &l = plan.Layout;
  const std::string &name = plan.FirmwareName;
  if (placed.size() != plan.Files.size()) {
    return BadInput(fmt::format("{}: {} placed images for {} files", name, placed.size(), plan.Files.size()));
  }
  // The placed images into the PEI volume, each file summed again.
  Bytes volume = plan.Filled;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const PlannedFile &f = plan.Files[i];
    // Every file of a plan without a refusal has landed inside the volume
    // (never at 0, where its header is); a plan with one is not applied.
    if (f.Lands.FvOffset == 0 || f.Lands.FvOffset + f.Lands.Size > volume.size()) {
      Bug(fmt::format("{}: applied a plan whose file {} has not landed", name, f.Lands.Label));
    }
    const llvm::ArrayRef<std::uint8_t> image = placed[i].Bytes();
    if (image.size() != f.Pe.Bytes().size()) return BadInput(fmt::format("{}: placing changed its size", f.Pe.Name()));
    const auto at = volume.begin() + static_cast<std::ptrdiff_t>(f.Lands.FvOffset);
    std::copy(image.begin(), image.end(), at + static_cast<std::ptrdiff_t>(f.ImageOffset));
    Bytes file(at, at + static_cast<std::ptrdiff_t>(f.Lands.Size));
    RefreshFileChecksums(&file);
    std::copy(file.begin(), file.end(), at);
  }

  // The LZMA data again with the filled PEI volume in it, the FV_IMAGE file
  // rebuilt around it, and the outer volume kept at its size.
  Bytes decoded(l.Lzma->Decoded.begin(), l.Lzma->Decoded.end());
  const std::uint64_t pei_at = l.PeiSection->Offset + l.PeiSection->HeaderSize;
  std::copy(volume.begin(), volume.end(), decoded.begin() + static_cast<std::ptrdiff_t>(pei_at));
  auto stream = LzmaCompress(decoded, lzma_preset);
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
  InsertedFirmware result;
  result.FvImageFileAfter = file.size();

  Bytes outer_bytes(outer.Bytes.begin(), outer.Bytes.end());
  if (fv_file.Offset + file.size() > outer.Length) {
    return BadInput(fmt::format("no room in the outer volume: the FV_IMAGE file grows to 0x{:X} bytes at 0x{:X}, past "
                            "its 0x{:X}", file.size(), fv_file.Offset, outer.Length));
  }
  std::fill(outer_bytes.begin() + static_cast<std::ptrdiff_t>(fv_file.Offset), outer_bytes.end(), outer.ErasedByte());
  std::copy(file.begin(), file.end(), outer_bytes.begin() + static_cast<std::ptrdiff_t>(fv_file.Offset));

  result.Output = plan.Firmware->Data;
  std::copy(outer_bytes.begin(), outer_bytes.end(), result.Output.begin() + static_cast<std::ptrdiff_t>(outer.Offset));
  return result;
}

}  // namespace s3wake::fv
