// The firmware volume library on its own: the module's file field by field,
// writer and reader agreeing, and every malformed input refused with a
// message that names the structure, within the stated limits.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/firmware_volume_writer.h"
#include "firmware_volume/lzma_stream.h"
#include "firmware_volume/peim_ffs.h"
#include "packaging/module_file.h"
#include "tests/firmware_volume/fv_test_support.h"

namespace s3wake::fv {
namespace {

using ::testing::HasSubstr;
using testing::ReadBytes;

const Bytes &ModuleImage() {
  static const Bytes image = ReadBytes(S3WAKE_IMAGE_PATH);
  return image;
}

// The same file through the PE reader, as MakePeimFfs takes it.
const pe::PeFile &ModulePe() {
  static const pe::PeFile image = [] {
    auto file = pe::ParsePeFile(ModuleImage(), S3WAKE_IMAGE_PATH);
    if (!file) ADD_FAILURE() << llvm::toString(file.takeError());
    return file ? std::move(*file) : pe::PeFile();
  }();
  return image;
}

std::uint32_t Size24(const std::uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// ---- The module's file -----------------------------------------------------------

class ModuleFileTest : public ::testing::TestWithParam<bool> {};  // erase polarity

TEST_P(ModuleFileTest, LaysOutEveryField) {
  const bool polarity = GetParam();
  ASSERT_FALSE(ModuleImage().empty());
  packaging::ModuleFfsOptions options;
  options.ErasePolarity = polarity;
  auto ffs = MakePeimFfs(ModulePe(), options);
  ASSERT_TRUE(static_cast<bool>(ffs)) << llvm::toString(ffs.takeError());
  const Bytes &f = ffs->File;
  ASSERT_GE(f.size(), sizeof(EFI_FFS_FILE_HEADER));

  EFI_FFS_FILE_HEADER h;
  std::memcpy(&h, f.data(), sizeof h);
  EXPECT_EQ(FormatGuid(h.Name), "A6455BC0-7B4F-428D-8207-575E30522C91");
  EXPECT_EQ(h.Type, EFI_FV_FILETYPE_PEIM);
  // Data summed; data aligned to 128, the first file alignment at or above
  // the image's 32-byte sections.
  EXPECT_EQ(h.Attributes, FFS_ATTRIB_CHECKSUM | (2 << 3));
  EXPECT_EQ(Size24(h.Size), f.size());
  // HEADER_CONSTRUCTION, HEADER_VALID and DATA_VALID, stored inverted when
  // erased flash reads 1.
  EXPECT_EQ(h.State, polarity ? 0xF8 : 0x07);
  // Header checksum: the header sums to 0 with State and the file checksum as 0.
  Bytes header(f.begin(), f.begin() + sizeof h);
  header[23] = 0;
  header[17] = 0;
  EXPECT_EQ(Sum8(header), 0);
  // Data checksum: the data and the file checksum byte sum to 0.
  EXPECT_EQ(static_cast<std::uint8_t>(Sum8(llvm::ArrayRef<std::uint8_t>(f).drop_front(24)) + f[17]), 0);

  // Sections: PEI_DEPEX, RAW pad, PE32, USER_INTERFACE, VERSION, each at a
  // 4-byte boundary from the data start.
  struct Expected {
    std::uint8_t type;
    std::uint32_t offset;  // from the data start
  };
  std::vector<std::pair<std::uint8_t, std::uint32_t>> seen;
  for (std::uint32_t at = 24; at < f.size();) {
    const std::uint32_t size = Size24(&f[at]);
    ASSERT_GE(size, 4u);
    seen.emplace_back(f[at + 3], at - 24);
    at = (at + size + 3) & ~3u;
  }
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> kLayout = {
      {EFI_SECTION_PEI_DEPEX, 0},  // 4 + 18 bytes
      {EFI_SECTION_RAW, 24},       // header only: moves the PE32 data to 32
      {EFI_SECTION_PE32, 28},
      {EFI_SECTION_USER_INTERFACE, static_cast<std::uint32_t>(28 + (((4 + ModuleImage().size()) + 3) & ~std::size_t{3}))},
      {EFI_SECTION_VERSION, 0},  // after the name; offset checked below
  };
  ASSERT_EQ(seen.size(), kLayout.size());
  for (std::size_t i = 0; i + 1 < kLayout.size(); ++i) {
    EXPECT_EQ(seen[i].first, kLayout[i].first) << "section " << i;
    EXPECT_EQ(seen[i].second, kLayout[i].second) << "section " << i;
  }
  EXPECT_EQ(seen.back().first, EFI_SECTION_VERSION);

  // The dependency expression: PUSH gEfiPeiCpuIoPpiInstalledGuid, END.
  const std::uint8_t kDepex[] = {0x02, 0x7B, 0x1F, 0xAF, 0xE6, 0x3F, 0xFC, 0xDA, 0x46, 0xA8,
                                 0x28, 0xA3, 0xB4, 0x57, 0xA4, 0x42, 0x82, 0x08};
  EXPECT_EQ(Size24(&f[24]), 4 + sizeof kDepex);
  EXPECT_EQ(std::memcmp(&f[28], kDepex, sizeof kDepex), 0);
  // The PE32 data: the image unchanged, at a multiple of its section
  // alignment from the file data (which the attribute aligns to 128).
  EXPECT_EQ(ffs->Pe32DataOffset, 24u + 32u);
  EXPECT_EQ(Size24(&f[24 + 28]), 4 + ModuleImage().size());
  EXPECT_TRUE(std::equal(ModuleImage().begin(), ModuleImage().end(), f.begin() + 56));
  // The name, UCS-2 with its null.
  const std::uint32_t ui = 24 + seen[3].second;
  const Bytes name = *Ucs2("S3WakeFilterPei");
  EXPECT_EQ(Size24(&f[ui]), 4 + name.size());
  EXPECT_TRUE(std::equal(name.begin(), name.end(), f.begin() + ui + 4));

  // And the reader takes it, at either polarity, as a live file.
  std::deque<Bytes> arena;
  auto read = ReadFile(ByteView{f, "module file"}, polarity, &arena);
  ASSERT_TRUE(static_cast<bool>(read)) << llvm::toString(read.takeError());
  EXPECT_FALSE(read->Deleted);
  auto pe32 = FindPe32(*read);
  ASSERT_TRUE(static_cast<bool>(pe32)) << llvm::toString(pe32.takeError());
  EXPECT_EQ((*pe32)->Offset + (*pe32)->HeaderSize, 56u);
  // Read with the other polarity, its state says "not valid".
  auto other = ReadFile(ByteView{f, "module file"}, !polarity, &arena);
  ASSERT_TRUE(static_cast<bool>(other)) << llvm::toString(other.takeError());
  EXPECT_TRUE(other->Deleted);
}

INSTANTIATE_TEST_SUITE_P(ErasePolarity, ModuleFileTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "One" : "Zero"; });

// ---- Writer and reader agree ---------------------------------------------------------

struct RoundTripCase {
  const char *name;
  bool polarity;
  std::uint32_t alignment;  // of the second file's data
  std::size_t raw_size;     // of the second file's data
};
void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, VolumeReadsBackAsWritten) {
  const RoundTripCase &c = GetParam();
  packaging::ModuleFfsOptions options;
  options.ErasePolarity = c.polarity;
  auto module = MakePeimFfs(ModulePe(), options);
  ASSERT_TRUE(static_cast<bool>(module));
  FileLayout raw;
  raw.Name = EFI_GUID{0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
  raw.Type = EFI_FV_FILETYPE_RAW;
  raw.DataAlignment = c.alignment;
  raw.ChecksumData = false;
  raw.ErasePolarity = c.polarity;
  raw.Data.resize(c.raw_size);
  for (std::size_t i = 0; i < raw.Data.size(); ++i) raw.Data[i] = static_cast<std::uint8_t>(i * 7);
  auto raw_file = MakeFile(raw);
  ASSERT_TRUE(static_cast<bool>(raw_file));

  VolumeLayout layout;
  layout.Length = 0x4000;
  layout.ErasePolarity = c.polarity;
  layout.Name = EFI_GUID{0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto volume = MakeVolume(layout, {module->File, *raw_file});
  ASSERT_TRUE(static_cast<bool>(volume)) << llvm::toString(volume.takeError());

  std::deque<Bytes> arena;
  auto v = ReadVolume(ByteView{*volume, "volume"}, 0, &arena);
  ASSERT_TRUE(static_cast<bool>(v)) << llvm::toString(v.takeError());
  EXPECT_EQ(v->Length, 0x4000u);
  EXPECT_EQ(v->ErasePolarity, c.polarity);
  ASSERT_TRUE(v->Name.has_value());
  EXPECT_EQ(*v->Name, *layout.Name);
  std::vector<const File *> live;
  for (const File &f : v->Files) {
    if (f.Type != EFI_FV_FILETYPE_FFS_PAD) live.push_back(&f);
  }
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0]->Name, module::kFileGuid);
  EXPECT_EQ((live[0]->Offset + live[0]->HeaderSize) % 128, 0u) << "module data alignment";
  EXPECT_TRUE(std::equal(live[0]->Bytes.begin(), live[0]->Bytes.end(), module->File.begin()));
  EXPECT_EQ(live[1]->Name, raw.Name);
  EXPECT_EQ((live[1]->Offset + live[1]->HeaderSize) % c.alignment, 0u) << "raw data alignment";
  EXPECT_EQ(live[1]->Bytes.drop_front(live[1]->HeaderSize), llvm::ArrayRef<std::uint8_t>(raw.Data));
  EXPECT_EQ(v->FreeOffset, AlignUp(live[1]->Offset + live[1]->Size, 8));
}

// clang-format off
const RoundTripCase kRoundTrips[] = {
  {"PolarityOneUnaligned",  true,  1,    5},
  {"PolarityZeroUnaligned", false, 1,    5},
  {"Align16",               true,  16,   64},
  {"Align512",              true,  512,  3},
  {"Align4K",               false, 4096, 100},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Volumes, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LargeFileTest, SizesPast16MiBUseTheSecondHeaders) {
  // A 16 MiB RAW section in a FREEFORM file: neither size fits 24 bits.
  Bytes body(MAX_SECTION_SIZE, 0);
  body.front() = 0x11;
  body.back() = 0x22;
  FileLayout layout;
  layout.Name = EFI_GUID{0x7A9E0C31, 0x55B2, 0x4F0D, {0x91, 0x3E, 0x2C, 0x6A, 0x0B, 0x4D, 0x88, 0x17}};
  layout.Type = EFI_FV_FILETYPE_FREEFORM;
  layout.Data = MakeSection(EFI_SECTION_RAW, body);
  auto file = MakeFile(layout);
  ASSERT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError());
  EXPECT_EQ((*file)[19] & FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_LARGE_FILE);
  EXPECT_EQ(Size24(&(*file)[20]), 0u);
  EXPECT_EQ(Size24(&(*file)[32]), 0xFFFFFFu);  // the section's 24-bit size says "see ExtendedSize"

  std::deque<Bytes> arena;
  auto read = ReadFile(ByteView{*file, "large file"}, true, &arena);
  ASSERT_TRUE(static_cast<bool>(read)) << llvm::toString(read.takeError());
  EXPECT_EQ(read->HeaderSize, sizeof(EFI_FFS_FILE_HEADER2));
  EXPECT_EQ(read->Size, sizeof(EFI_FFS_FILE_HEADER2) + sizeof(EFI_COMMON_SECTION_HEADER2) + body.size());
  ASSERT_EQ(read->Sections.size(), 1u);
  EXPECT_EQ(read->Sections[0].HeaderSize, sizeof(EFI_COMMON_SECTION_HEADER2));
  EXPECT_EQ(read->Sections[0].Body, llvm::ArrayRef<std::uint8_t>(body));
}

TEST(LzmaStreamTest, WritesTheRealSizeAndReadsBack) {
  Bytes data(200000, 0xFF);
  for (std::size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<std::uint8_t>(i);
  auto stream = LzmaCompress(data);
  ASSERT_TRUE(static_cast<bool>(stream)) << llvm::toString(stream.takeError());
  auto header = ReadLzmaHeader(*stream);
  ASSERT_TRUE(static_cast<bool>(header));
  EXPECT_EQ(header->UncompressedSize, data.size()) << "not the unknown-size marker";
  EXPECT_EQ(header->Properties, 0x5D);  // lc 3, lp 0, pb 2
  auto back = LzmaDecompress(*stream);
  ASSERT_TRUE(static_cast<bool>(back)) << llvm::toString(back.takeError());
  EXPECT_EQ(*back, data);
}

TEST(PlaceFileTest, GivesEveryDataAlignmentWithAPadFileOrNone) {
  // From each free offset, the data lands aligned and any gap is a pad file
  // at least a header long.
  for (std::uint32_t alignment : {16u, 128u, 4096u}) {
    for (std::uint64_t free_offset = 0x48; free_offset < 0x48 + 2 * alignment + 64; free_offset += 8) {
      const std::uint64_t at = FileOffsetFor(free_offset, 24, alignment);
      EXPECT_EQ((at + 24) % alignment, 0u) << alignment << " from " << free_offset;
      EXPECT_TRUE(at == free_offset || at - free_offset >= 24) << alignment << " from " << free_offset;
      EXPECT_LT(at - free_offset, alignment + 24u) << alignment << " from " << free_offset;
      EXPECT_EQ(at % 8, 0u);
    }
  }
}

// ---- Malformed input --------------------------------------------------------------------

// A small volume with the module's file and an LZMA section holding a
// nested volume: the base every crafted fault starts from.
struct Fixture {
  Bytes Volume;
  std::uint64_t ModuleFile = 0;   // offset of the module's file
  std::uint64_t LzmaFile = 0;     // offset of the file with the LZMA section
};

Fixture MakeFixture() {
  Fixture fx;
  auto module = MakePeimFfs(ModulePe(), packaging::ModuleFfsOptions{});
  auto inner = MakeVolume(VolumeLayout{0x1000, 0x1000, true, 16, std::nullopt}, {});
  auto stream = LzmaCompress(MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, *inner));
  FileLayout layout;
  layout.Name = EFI_GUID{0x9E21FD93, 0x9C72, 0x4C15, {0x8C, 0x4B, 0xE7, 0x7F, 0x1D, 0xB2, 0xD7, 0x92}};
  layout.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  layout.Data = MakeGuidDefinedSection(kLzmaCustomDecompressGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, *stream);
  auto lzma_file = MakeFile(layout);
  auto volume = MakeVolume(VolumeLayout{0x4000, 0x1000, true, 16, std::nullopt}, {module->File, *lzma_file});
  fx.Volume = *volume;
  std::deque<Bytes> arena;
  auto v = ReadVolume(ByteView{fx.Volume, "fixture"}, 0, &arena);
  if (!v) {
    ADD_FAILURE() << llvm::toString(v.takeError());
    return fx;
  }
  for (const File &f : v->Files) {
    if (f.Name == module::kFileGuid) fx.ModuleFile = f.Offset;
    if (f.Name == layout.Name) fx.LzmaFile = f.Offset;
  }
  return fx;
}

void Put(Bytes *b, std::uint64_t at, const Bytes &v) { std::copy(v.begin(), v.end(), b->begin() + static_cast<std::ptrdiff_t>(at)); }

// The LZMA file rebuilt around a different section body.
Bytes WithLzmaPayload(const Fixture &fx, const Bytes &section_data) {
  Bytes image = fx.Volume;
  FileLayout layout;
  std::memcpy(&layout.Name, &image[fx.LzmaFile], 16);
  layout.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  layout.Data = MakeGuidDefinedSection(kLzmaCustomDecompressGuid, EFI_GUIDED_SECTION_PROCESSING_REQUIRED, section_data);
  auto file = MakeFile(layout);
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(fx.LzmaFile), image.end(), 0xFF);
  Put(&image, fx.LzmaFile, *file);
  return image;
}

// A volume holding a volume image section holding a volume ... `depth` deep.
Bytes NestedVolumes(unsigned depth) {
  Bytes volume = *MakeVolume(VolumeLayout{0x1000, 0x1000, true, 16, std::nullopt}, {});
  for (unsigned i = 1; i < depth; ++i) {
    FileLayout layout;
    layout.Name = EFI_GUID{0x1000 + i, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    layout.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
    layout.Data = MakeSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, volume);
    auto file = MakeFile(layout);
    volume = *MakeVolume(VolumeLayout{AlignUp(file->size() + 0x100, 0x1000), 0x1000, true, 16, std::nullopt}, {*file});
  }
  return volume;
}

struct Malformed {
  const char *name;
  std::function<Bytes(const Fixture &)> make;
  const char *message;  // part of the one line it must give
};
void PrintTo(const Malformed &c, std::ostream *os) { *os << c.name; }

// Re-sums the module's file after a change: header and data when its size
// still fits the image, else the header alone, so that the reader meets the
// fault under test and not a checksum.
void RefreshModuleChecksums(Bytes *image, std::uint64_t at) {
  const std::uint32_t size = Size24(&(*image)[at + 20]);
  if (at + size <= image->size()) {
    Bytes file(image->begin() + static_cast<std::ptrdiff_t>(at), image->begin() + static_cast<std::ptrdiff_t>(at + size));
    RefreshFileChecksums(&file);
    Put(image, at, file);
    return;
  }
  Bytes header(image->begin() + static_cast<std::ptrdiff_t>(at), image->begin() + static_cast<std::ptrdiff_t>(at + 24));
  header[16] = header[17] = header[23] = 0;
  (*image)[at + 16] = static_cast<std::uint8_t>(-Sum8(header));
}

// clang-format off
const Malformed kMalformed[] = {
  {"NoSignature", [](const Fixture &fx) { Bytes b = fx.Volume; b[0x28] = 'X'; return b; },
   "no _FVH signature"},
  {"VolumeHeaderChecksum", [](const Fixture &fx) { Bytes b = fx.Volume; b[0x32] ^= 1; return b; },
   "bad header checksum"},
  {"VolumeLengthPastImage", [](const Fixture &fx) {
     Bytes b = fx.Volume; b[0x21] = 0x80;  // FvLength 0x8000 in a 0x4000 image
     RefreshVolumeChecksum(&b, 0); return b; },
   "length 0x8000 runs past its container"},
  {"VolumeLengthHuge", [](const Fixture &fx) {
     Bytes b = fx.Volume; b[0x27] = 0xFF;  // FvLength near 2^64: no wrap-around
     RefreshVolumeChecksum(&b, 0); return b; },
   "runs past its container"},
  {"BlockMapShort", [](const Fixture &fx) { Bytes b = fx.Volume; b[0x38] = 3; RefreshVolumeChecksum(&b, 0); return b; },
   "block map covers 0x3000 bytes"},
  {"FileHeaderChecksum", [](const Fixture &fx) { Bytes b = fx.Volume; b[fx.ModuleFile + 16] ^= 1; return b; },
   "bad header checksum"},
  {"FileDataChecksum", [](const Fixture &fx) { Bytes b = fx.Volume; b[fx.ModuleFile + 100] ^= 1; return b; },
   "bad data checksum"},
  {"UnsummedFileNotAA", [](const Fixture &fx) {
     Bytes b = fx.Volume; b[fx.ModuleFile + 19] &= ~FFS_ATTRIB_CHECKSUM;
     RefreshModuleChecksums(&b, fx.ModuleFile); b[fx.ModuleFile + 17] = 0x55; return b; },
   "where an unsummed file has 0xAA"},
  {"FilePastVolume", [](const Fixture &fx) {
     Bytes b = fx.Volume; b[fx.ModuleFile + 22] = 0x01;  // +64 KiB
     RefreshModuleChecksums(&b, fx.ModuleFile); return b; },
   "runs past its volume"},
  {"SectionPastFile", [](const Fixture &fx) {
     Bytes b = fx.Volume; b[fx.ModuleFile + 24 + 28 + 1] = 0x40;  // the PE32 section claims 16 KiB more
     RefreshModuleChecksums(&b, fx.ModuleFile); return b; },
   "runs past its container"},
  {"SectionSmallerThanHeader", [](const Fixture &fx) {
     Bytes b = fx.Volume; b[fx.ModuleFile + 24 + 24] = 2; b[fx.ModuleFile + 24 + 25] = 0;
     RefreshModuleChecksums(&b, fx.ModuleFile); return b; },
   "smaller than its header"},
  {"FreeSpaceNotErased", [](const Fixture &fx) { Bytes b = fx.Volume; b[b.size() - 5] = 0; return b; },
   "not the erased 0xFF"},
  {"LzmaBombHeader", [](const Fixture &fx) {
     // A 13-byte header that claims 4 GiB, then a few bytes.
     Bytes stream = {0x5D, 0, 0, 0, 0x01};
     const Bytes size = {0, 0, 0, 0, 1, 0, 0, 0};
     stream.insert(stream.end(), size.begin(), size.end());
     stream.resize(stream.size() + 16, 0);
     return WithLzmaPayload(fx, stream); },
   "above the bound"},
  {"LzmaUnknownSize", [](const Fixture &fx) {
     Bytes stream = {0x5D, 0, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
     return WithLzmaPayload(fx, stream); },
   "uncompressed size unknown"},
  {"LzmaTruncated", [](const Fixture &fx) {
     Bytes stream = *LzmaCompress(Bytes(0x3000, 0x5A));
     stream.resize(stream.size() / 2);
     return WithLzmaPayload(fx, stream); },
   "LZMA data ends before the 0x3000 bytes"},
  {"DeepNesting", [](const Fixture &) { return NestedVolumes(6); },
   "nested deeper than 4 volumes"},
};
// clang-format on

class MalformedTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedTest, IsRefusedWithOneLineNamingIt) {
  const Fixture fx = MakeFixture();
  ASSERT_NE(fx.ModuleFile, 0u);
  // The fixture itself reads.
  auto good = ReadFirmwareImage(fx.Volume);
  ASSERT_TRUE(static_cast<bool>(good)) << llvm::toString(good.takeError());

  auto bad = ReadFirmwareImage(GetParam().make(fx));
  ASSERT_FALSE(static_cast<bool>(bad));
  // The one error of malformed input, as the PE reader's: what, where, why.
  EXPECT_TRUE(bad.errorIsA<MalformedInput>());
  const std::string message = llvm::toString(bad.takeError());
  EXPECT_THAT(message, HasSubstr(GetParam().message));
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Inputs, MalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NestingTest, ReadsVolumesUpToTheBound) {
  // Four deep is within the bound and reads whole.
  auto image = ReadFirmwareImage(NestedVolumes(4));
  ASSERT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
  const Volume *v = &(*image)->Volumes.front();
  unsigned depth = 1;
  while (!v->Files.empty() && !v->Files.front().Sections.empty() && v->Files.front().Sections.front().Nested) {
    v = v->Files.front().Sections.front().Nested.get();
    ++depth;
  }
  EXPECT_EQ(depth, 4u);
}

TEST(LzmaLimitTest, DecodesWithinTheBoundAndRefusesAboveIt) {
  const Bytes data(0x10000, 0x11);
  auto stream = LzmaCompress(data);
  ASSERT_TRUE(static_cast<bool>(stream));
  EXPECT_TRUE(static_cast<bool>(LzmaDecompress(*stream, data.size())));
  auto refused = LzmaDecompress(*stream, data.size() - 1);
  ASSERT_FALSE(static_cast<bool>(refused));
  EXPECT_THAT(llvm::toString(refused.takeError()), HasSubstr("above the bound"));
  // The decoder's own refusal is a kind too, without a place: only the
  // reader knows where the stream sits.
  auto alone = LzmaDecompress(*stream, data.size() - 1);
  llvm::handleAllErrors(alone.takeError(), [&](const LzmaRefused &r) {
    EXPECT_EQ(r.Because().Kind, MalformedReason::kLzmaAboveBound);
    EXPECT_EQ(r.Because().Found, data.size());
    EXPECT_EQ(r.Because().Bound, data.size() - 1);
  });
}

// A stream the decoder refuses is refused by the reader as the LZMA
// section's malformed input, with the decoder's kind and words.
struct LzmaRefusal {
  const char *name;
  Bytes (*stream)();
  MalformedReason kind;
  const char *words;
};

Bytes Encoded() { return *LzmaCompress(Bytes(0x3000, 0x5A)); }

const LzmaRefusal kLzmaRefusals[] = {
    {"HeaderShort", [] { return Bytes{0x5D, 0, 0, 0, 0x01}; }, MalformedReason::kLzmaHeaderShort,
     "LZMA header: 0x5 bytes, shorter than its 13"},
    {"PropertiesPastPb4", [] { Bytes b = Encoded(); b[0] = 0xE1; return b; }, MalformedReason::kLzmaBadProperties,
     "LZMA header: bad properties byte 0xE1"},
    {"SizeUnknown",
     [] { Bytes b = Encoded(); std::fill(b.begin() + 5, b.begin() + 13, 0xFF); return b; },
     MalformedReason::kLzmaSizeUnknown, "LZMA header: uncompressed size unknown (end-marker stream)"},
    {"DataShort", [] { Bytes b = Encoded(); b.resize(b.size() / 2); return b; }, MalformedReason::kLzmaDataShort,
     "LZMA data ends before the 0x3000 bytes its header gives"},
    // A header that claims less than the data holds: the decoder, told the
    // size, finds no end there.
    {"SizeBelowTheData", [] { Bytes b = Encoded(); b[6] = 0x10; return b; }, MalformedReason::kLzmaCorrupt,
     "LZMA data: corrupt stream"},
    {"Corrupt", [] { Bytes b = Encoded(); std::fill(b.begin() + 13, b.begin() + 17, 0xFF); return b; },
     MalformedReason::kLzmaCorrupt, "LZMA data: corrupt stream"},
};

class LzmaRefusalTest : public ::testing::TestWithParam<LzmaRefusal> {};

TEST_P(LzmaRefusalTest, TheReaderRefusesWithTheDecodersKind) {
  const Fixture fx = MakeFixture();
  auto image = ReadFirmwareImage(WithLzmaPayload(fx, GetParam().stream()));
  ASSERT_FALSE(static_cast<bool>(image));
  bool malformed = false;
  llvm::handleAllErrors(image.takeError(), [&](const MalformedInput &e) {
    malformed = true;
    EXPECT_EQ(e.Kind(), GetParam().kind) << e.message();
    EXPECT_EQ(e.Structure(), "section");
    EXPECT_THAT(e.Reason(), ::testing::StartsWith(GetParam().words));
  });
  EXPECT_TRUE(malformed);
}

INSTANTIATE_TEST_SUITE_P(Streams, LzmaRefusalTest, ::testing::ValuesIn(kLzmaRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3wake::fv
