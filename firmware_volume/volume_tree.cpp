#include "firmware_volume/volume_tree.h"

#include "firmware_volume/input_kind.h"

#include <cstring>
#include <algorithm>

#include <fmt/format.h>

#include "pe/pe_file.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"

namespace s3wake::fv {
namespace {

// UCS-2 up to its null: a character beyond ASCII as '?', then shown
// printable.
std::string Ucs2Text(llvm::ArrayRef<std::uint8_t> body) {
  std::string text;
  // Stops at a null pair or when fewer than two bytes remain, so an unterminated or odd-length
  // body is not overrun. Low byte first: 41 00 gives "A", E9 00 gives "?".
  for (std::size_t i = 0; i + 1 < body.size() && (body[i] != 0 || body[i + 1] != 0); i += 2) {
    text += static_cast<char>(body[i + 1] == 0 && body[i] < 0x80 ? body[i] : '?');
  }
  return Printable(text);
}

std::string SectionText(const Section &s) {
  if (s.Type == EFI_SECTION_USER_INTERFACE) return Ucs2Text(s.Body);
  if (s.Type == EFI_SECTION_VERSION && s.Body.size() >= 2) {
    // The body starts with a 16-bit build number, low byte first, so 34 12 prints as build 4660;
    // the text follows it.
    return fmt::format("{}, build {}", Ucs2Text(s.Body.drop_front(2)), s.Body[0] | s.Body[1] << 8);
  }
  return "";
}

// The base most of the volume's images give; none when they cannot say.
std::optional<std::uint64_t> VolumeAddress(const Volume &v) {
  // A single image that cannot be read or placed makes this fail, and the volume then has no
  // address while its tree is still built. The error has to be consumed, since LLVM aborts on one
  // dropped unhandled in checked builds.
  auto bases = ImpliedBases(v);
  if (!bases) {
    llvm::consumeError(bases.takeError());
    return std::nullopt;
  }
  std::optional<std::uint64_t> best;
  std::size_t most = 0;
  for (const ImpliedBase &b : *bases) {
    // The strict comparison lets the earliest base win a tie: file counts of 2, 3 and 3 select the
    // second base.
    if (b.Files.size() > most) {
      best = b.Base;
      most = b.Files.size();
    }
  }
  return best;
}

// Declared ahead because sections can hold volumes and volumes hold sections.
VolumeNode Convert(const Volume &v, bool in_section);

// `file_address`: where the file starts in memory, when its sections sit
// there in place; sections inside an encapsulation are decoded elsewhere.
std::vector<SectionNode> Convert(const std::vector<Section> &sections, const File &f,
                                 std::optional<std::uint64_t> file_address) {
  std::vector<SectionNode> out;
  for (const Section &s : sections) {
    SectionNode n;
    n.Type = s.Type;
    n.Offset = s.Offset;
    n.Size = s.Size;
    n.Text = SectionText(s);
    if (s.Lzma) n.Decompressed = s.Decoded.size();
    if (s.Type == EFI_SECTION_PE32) {
      ImageNode image;
      auto parsed = pe::ParsePeFile(s.Body, fmt::format("PE32 of file {}", FormatGuid(f.Name)));
      if (parsed) {
        image.ImageBase = parsed->Header().ImageBase;
        image.Machine = parsed->Header().Machine;
        image.Notes = parsed->Notes();
        if (file_address) image.DataAddress = *file_address + s.Offset + s.HeaderSize;
      } else {
        image.Malformed = llvm::toString(parsed.takeError());  // the tree shows the refusal in its place
      }
      n.Pe32 = std::move(image);
    }
    n.Children = Convert(s.Children, f, std::nullopt);
    if (s.Nested) n.Nested = std::make_shared<VolumeNode>(Convert(*s.Nested, true));
    out.push_back(std::move(n));
  }
  return out;
}

FileNode Convert(const File &f, std::optional<std::uint64_t> volume_address) {
  FileNode n;
  n.Name = f.Name;
  n.Type = f.Type;
  n.Offset = f.Offset;
  n.Size = f.Size;
  n.Deleted = f.Deleted;
  for (const Section &s : f.Sections) {
    // The first top-level name wins; one inside an encapsulation is not looked for.
    if (s.Type == EFI_SECTION_USER_INTERFACE) {
      n.UiName = SectionText(s);
      break;
    }
  }
  std::optional<std::uint64_t> file_address;
  if (volume_address) file_address = *volume_address + f.Offset;
  n.Sections = Convert(f.Sections, f, file_address);
  return n;
}

VolumeNode Convert(const Volume &v, bool in_section) {
  VolumeNode n;
  n.Name = v.Name;
  n.Offset = v.Offset;
  n.InSection = in_section;
  n.Length = v.Length;
  n.ErasePolarity = v.ErasePolarity;
  n.Alignment = v.Alignment;
  n.FilesOffset = v.FilesOffset;
  n.FreeOffset = v.FreeOffset;
  n.Address = VolumeAddress(v);
  for (const File &f : v.Files) n.Files.push_back(Convert(f, n.Address));
  return n;
}

}  // namespace

llvm::Expected<std::vector<ImpliedBase>> ImpliedBases(const Volume &v) {
  std::vector<ImpliedBase> bases;
  for (const File &f : v.Files) {
    // A deleted file may be a stale copy, so its image has no say in the address.
    if (f.Deleted) continue;
    for (const Section &s : f.Sections) {
      if (s.Type != EFI_SECTION_PE32) continue;
      auto image = pe::ParsePeFile(s.Body, fmt::format("PE32 of file {}", FormatGuid(f.Name)));
      if (!image) return image.takeError();
      // For a file at 0x1000 with its section at 0x60 and a 4-byte header, the data is at 0x1064;
      // an ImageBase of 0x821064 then implies a volume base of 0x820000.
      const std::uint64_t offset = f.Offset + s.Offset + s.HeaderSize;
      const std::uint64_t image_base = image->Header().ImageBase;
      // The subtraction below is unsigned and would wrap to a huge base without this test.
      if (image_base < offset) return BadInput(fmt::format("file {}: its image would sit below address 0", FormatGuid(f.Name)));
      const std::uint64_t implied = image_base - offset;
      auto same = std::find_if(bases.begin(), bases.end(), [&](const ImpliedBase &b) { return b.Base == implied; });
      // Insertion may move the vector's storage, so the iterator is replaced by the one insert
      // returns. Adding at the end keeps the order of first appearance.
      if (same == bases.end()) same = bases.insert(bases.end(), ImpliedBase{implied, {}});
      same->Files.push_back(f.Name);
    }
  }
  return bases;
}

namespace {

struct Seat {
  const Volume *In = nullptr;
  const File *Holds = nullptr;
};

void FindFile(const Volume &v, const EFI_GUID &guid, std::vector<Seat> *found);

void FindFile(const std::vector<Section> &sections, const EFI_GUID &guid, std::vector<Seat> *found) {
  for (const Section &s : sections) {
    if (s.Nested) FindFile(*s.Nested, guid, found);
    FindFile(s.Children, guid, found);
  }
}

void FindFile(const Volume &v, const EFI_GUID &guid, std::vector<Seat> *found) {
  for (const File &f : v.Files) {
    if (f.Deleted) continue;
    if (f.Name == guid) found->push_back({&v, &f});
    FindFile(f.Sections, guid, found);
  }
}

}  // namespace

bool LooksLikeAVolume(llvm::ArrayRef<std::uint8_t> bytes) {
  constexpr std::size_t kSignatureAt = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  std::uint32_t signature = 0;
  if (bytes.size() >= kSignatureAt + sizeof signature) std::memcpy(&signature, bytes.data() + kSignatureAt, 4);
  return signature == EFI_FVH_SIGNATURE;
}

llvm::Expected<SeatedImage> FindSeatedImage(Bytes firmware, const EFI_GUID &guid, const std::string &path) {
  if (!LooksLikeAVolume(firmware)) return BadInput(fmt::format("{}: not a firmware image (no _FVH signature)", path));
  auto image = ReadFirmwareImage(std::move(firmware), {}, path);
  if (!image) return image.takeError();
  std::vector<Seat> found;
  for (const Volume &v : (*image)->Volumes) FindFile(v, guid, &found);
  if (found.empty()) return BadInput(fmt::format("{}: no volume holds the file {}", path, FormatGuid(guid)));
  if (found.size() > 1) {
    return BadInput(fmt::format("{}: the file {} is there {} times", path, FormatGuid(guid), found.size()));
  }
  const Seat &seat = found.front();
  std::vector<const Section *> pe32;
  for (const Section &s : seat.Holds->Sections) {
    if (s.Type == EFI_SECTION_PE32) pe32.push_back(&s);
  }
  if (pe32.size() != 1) {
    return BadInput(fmt::format("{}: the file {} has {} PE32 sections, not one", path, FormatGuid(guid), pe32.size()));
  }
  SeatedImage out;
  out.Volume = seat.In->Name;
  out.VolumeAddress = VolumeAddress(*seat.In);
  out.FileOffset = seat.Holds->Offset;
  if (out.VolumeAddress) out.DataAddress = *out.VolumeAddress + seat.Holds->Offset + pe32[0]->Offset + pe32[0]->HeaderSize;
  out.Pe32Data.assign(pe32[0]->Body.begin(), pe32[0]->Body.end());
  return out;
}

llvm::Expected<VolumeTree> ReadVolumeTree(const std::string &path) {
  auto bytes = files::ReadInput(path, kMaxFirmwareBytes);
  if (!bytes) return bytes.takeError();
  return ReadVolumeTree(std::move(*bytes), path);
}

llvm::Expected<VolumeTree> ReadVolumeTree(Bytes held, const std::string &path) {
  auto bytes = &held;
  VolumeTree tree;
  tree.Path = path;
  constexpr std::size_t kSignatureAt = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  if (LooksLikeAVolume(*bytes)) {
    auto image = ReadFirmwareImage(std::move(*bytes), {}, path);
    if (!image) return image.takeError();
    for (const Volume &v : (*image)->Volumes) tree.Volumes.push_back(Convert(v, false));
    return tree;
  }
  // No volume at the start: a firmware file standing alone.
  std::deque<Bytes> arena;
  auto file = ReadStandaloneFile(ByteView{*bytes, path}, &arena);
  if (!file) {
    // The module itself, before `ffs`, is the likeliest other file to be given.
    if (llvm::Error e = RequireKind(*bytes, path, Wanted::kVolumeOrFile)) {
      llvm::consumeError(file.takeError());
      return std::move(e);
    }
    return BadInput(fmt::format("{}: neither a firmware volume (no _FVH signature at 0x{:X}) nor a firmware file ({})",
                            path, kSignatureAt, llvm::toString(file.takeError())));
  }
  tree.File = Convert(*file, std::nullopt);
  return tree;
}

// Returns string literals, which the caller need not free. A type with no case here, such as
// MM_CORE, comes out as "other".
const char *FileTypeName(std::uint8_t type) {
  switch (type) {
    case EFI_FV_FILETYPE_RAW: return "RAW";
    case EFI_FV_FILETYPE_FREEFORM: return "FREEFORM";
    case EFI_FV_FILETYPE_SECURITY_CORE: return "SECURITY_CORE";
    case EFI_FV_FILETYPE_PEI_CORE: return "PEI_CORE";
    case EFI_FV_FILETYPE_DXE_CORE: return "DXE_CORE";
    case EFI_FV_FILETYPE_PEIM: return "PEIM";
    case EFI_FV_FILETYPE_DRIVER: return "DRIVER";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER: return "COMBINED_PEIM_DRIVER";
    case EFI_FV_FILETYPE_APPLICATION: return "APPLICATION";
    case EFI_FV_FILETYPE_MM: return "MM";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: return "FIRMWARE_VOLUME_IMAGE";
    case EFI_FV_FILETYPE_FFS_PAD: return "FFS_PAD";
    default: return "other";
  }
}

// Section and file types are separate number spaces that share some names: RAW is 0x19 here but
// 0x01 for a file, so the two lookups are not interchangeable.
const char *SectionTypeName(std::uint8_t type) {
  switch (type) {
    case EFI_SECTION_COMPRESSION: return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED: return "GUID_DEFINED";
    case EFI_SECTION_DISPOSABLE: return "DISPOSABLE";
    case EFI_SECTION_PE32: return "PE32";
    case EFI_SECTION_PIC: return "PIC";
    case EFI_SECTION_TE: return "TE";
    case EFI_SECTION_DXE_DEPEX: return "DXE_DEPEX";
    case EFI_SECTION_VERSION: return "VERSION";
    case EFI_SECTION_USER_INTERFACE: return "USER_INTERFACE";
    case EFI_SECTION_COMPATIBILITY16: return "COMPATIBILITY16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "FIRMWARE_VOLUME_IMAGE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_RAW: return "RAW";
    case EFI_SECTION_PEI_DEPEX: return "PEI_DEPEX";
    case EFI_SECTION_MM_DEPEX: return "MM_DEPEX";
    default: return "other";
  }
}

}  // namespace s3wake::fv
