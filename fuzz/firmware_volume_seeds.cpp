// Writes the firmware volume fuzzer's seeds into a folder: a tiny volume
// holding the module's file and an LZMA-compressed volume (as the tests
// write), and, when Debian's IA-32 OVMF image is installed, that image cut
// down to its layout: the same outer volume, FV_IMAGE file and LZMA data,
// with the PEI volume holding only its first few files and the DXE volume
// emptied, so that each run decompresses kilobytes, not 13 MB.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/firmware_volume_writer.h"
#include "firmware_volume/peim_ffs.h"
#include "packaging/module_file.h"

namespace {

using s3wake::fv::Bytes;
namespace fv = s3wake::fv;

Bytes Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::filesystem::path &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

template <typename T>
T Check(llvm::Expected<T> value) {
  if (!value) {
    std::fprintf(stderr, "firmware_volume_seeds: %s\n", llvm::toString(value.takeError()).c_str());
    std::exit(1);
  }
  return std::move(*value);
}

// A volume of `length` with copies of `files` (bytes as read), in order.
Bytes VolumeOf(const fv::Volume &like, std::uint64_t length, const std::vector<const fv::File *> &files) {
  fv::VolumeLayout layout;
  layout.Length = length;
  layout.ErasePolarity = like.ErasePolarity;
  layout.Alignment = like.Alignment;
  layout.Name = like.Name;
  std::vector<Bytes> bytes;
  for (const fv::File *f : files) bytes.emplace_back(f->Bytes.begin(), f->Bytes.end());
  return Check(fv::MakeVolume(layout, bytes));
}

// Writes OVMF cut down. Returns false when it is not installed.
bool CutOvmf(const std::string &path, const std::filesystem::path &out) {
  if (!std::filesystem::exists(path)) return false;
  auto image = Check(fv::ReadFirmwareImage(Read(path)));
  const fv::Volume &outer = image->Volumes.front();
  const fv::File &fv_file = outer.Files.front();
  const fv::Section &lzma = fv_file.Sections.front();
  Bytes decoded;
  for (const fv::Section &s : lzma.Children) {
    Bytes body;
    if (s.Nested) {
      const bool pei = std::any_of(s.Nested->Files.begin(), s.Nested->Files.end(),
                                   [](const fv::File &f) { return f.Type == EFI_FV_FILETYPE_PEI_CORE; });
      std::vector<const fv::File *> keep;
      // PEI: the apriori file, the PEI core and one PEIM, with their pads.
      for (const fv::File &f : s.Nested->Files) {
        if (pei && keep.size() < 5) keep.push_back(&f);
      }
      std::uint64_t used = s.Nested->FilesOffset;
      for (const fv::File *f : keep) used = fv::AlignUp(used + f->Size, 8) + 0x100;
      body = VolumeOf(*s.Nested, fv::AlignUp(used + 0x1000, 0x1000), keep);
    } else {
      body.assign(s.Body.begin(), s.Body.end());
    }
    fv::AppendSection(&decoded, fv::MakeSection(s.Type, body));
  }
  const Bytes stream = Check(fv::LzmaCompress(decoded, 0));
  fv::FileLayout layout;
  layout.Name = fv_file.Name;
  layout.Type = fv_file.Type;
  layout.ChecksumData = (fv_file.Attributes & FFS_ATTRIB_CHECKSUM) != 0;
  layout.DataAlignment = fv_file.DataAlignment;
  layout.Data = fv::MakeGuidDefinedSection(lzma.DefinitionGuid, lzma.GuidAttributes, stream);
  const Bytes file = Check(fv::MakeFile(layout));
  fv::VolumeLayout outer_layout;
  outer_layout.Length = fv::AlignUp(file.size() + 0x2000, 0x1000);
  outer_layout.Alignment = outer.Alignment;
  outer_layout.Name = outer.Name;
  Write(out / "ovmf_cut.fd", Check(fv::MakeVolume(outer_layout, {file})));
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: firmware_volume_seeds OUT_DIR MODULE.efi OVMF_CODE.fd\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const Bytes module = Read(argv[2]);
  const fv::PeimFfs ffs = Check(fv::MakePeimFfs(Check(s3wake::pe::ParsePeFile(module, argv[2])),
                                                  s3wake::packaging::ModuleFfsOptions{}));
  // A small LZMA volume image beside the module.
  const Bytes inner = Check(fv::MakeVolume(fv::VolumeLayout{0x1000, 0x1000, true, 16, std::nullopt}, {}));
  fv::FileLayout nested;
  nested.Name = EFI_GUID{0x9E21FD93, 0x9C72, 0x4C15, {0x8C, 0x4B, 0xE7, 0x7F, 0x1D, 0xB2, 0xD7, 0x92}};
  nested.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  nested.Data = fv::MakeGuidDefinedSection(fv::kLzmaCustomDecompressGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED,
                                           Check(fv::LzmaCompress(fv::MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, inner), 0)));
  const Bytes nested_file = Check(fv::MakeFile(nested));
  fv::VolumeLayout layout;
  layout.Length = 0x2000;
  layout.Alignment = 128;
  Write(out / "tiny_volume.fv", Check(fv::MakeVolume(layout, {ffs.File, nested_file})));
  if (!CutOvmf(argv[3], out)) std::fprintf(stderr, "firmware_volume_seeds: %s not installed; no OVMF seed\n", argv[3]);
  return 0;
}
