// s3wake's firmware verbs as a user runs them: the module's file, place,
// insert into Debian's IA-32 OVMF image read back with our reader and with
// UEFIExtract, and one line, exit 2 and no output for every bad input.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "firmware_volume/firmware_volume.h"
#include "firmware_volume/firmware_volume_writer.h"
#include "firmware_volume/peim_ffs.h"
#include "packaging/module_file.h"
#include "pe/pe_edits.h"
#include "pe/pe_file.h"
#include "tests/firmware_volume/fv_test_support.h"
#include "tests/tool_run.h"

namespace s3wake::fv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ReadBytes;
using testing::WriteBytes;

constexpr const char *kOvmf = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
constexpr const char *kOvmfVars = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
constexpr const char *kUefiExtract = "/usr/bin/UEFIExtract";
// StatusCodeHandlerPei in OVMF's PEI volume: a PEIM with base relocations.
constexpr const char *kDonorPeim = "9D225237-FA01-464C-A949-BAABC02D31D0";
const EFI_GUID kExtraPeimName = {0x5C0FFEE1, 0x7E57, 0x4A11, {0x8B, 0x0D, 0x1E, 0x55, 0x21, 0x9A, 0x3C, 0x47}};

using s3wake::testing::ToolRun;

std::string Tool() { return S3WAKE_TOOL_PATH; }

std::size_t Lines(const std::string &text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What UEFIExtract reports about a file. It prints one line per finding
// ("parseFileHeader: invalid header checksum 0Bh, should be 0Ah") and
// nothing else, so every line is a warning except its notice that a volume
// has no volume top file, which is normal for any volume but the last in a
// flash part.
//
// With erase polarity 0 the UEFIExtract in Debian 12 (NE alpha 62) finds
// the end of the files by an all-0xFF header and wants pad file data to be
// 0xFF, then checks free space against 0x00: no volume of that polarity with
// free space or a pad file reads without these volume-level lines. They are
// let through for polarity-0 volumes only; anything about a file or a
// section still counts.
const char *const kPolarityZeroVolumeLines[] = {
    "parseVolumeBody: file header parsing failed with invalid size",
    "parsePadFileBody: non-UEFI data found in padding file",
    "parseVolumeNonUefiData: non-UEFI data found in volume's free space",
};

std::vector<std::string> UefiExtractWarnings(const fs::path &file, const fs::path &dir,
                                             bool erase_polarity = true) {
  const fs::path work = dir / "uefiextract";
  fs::create_directories(work);
  fs::copy_file(file, work / "input.bin", fs::copy_options::overwrite_existing);
  const ToolRun run = s3wake::testing::RunIn(dir, "cd " + work.string() + " && " + kUefiExtract + " input.bin report");
  std::vector<std::string> warnings;
  std::istringstream lines(run.out + run.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.find("not a single Volume Top File is found") != std::string::npos) continue;
    if (!erase_polarity && std::find(std::begin(kPolarityZeroVolumeLines), std::end(kPolarityZeroVolumeLines),
                                     line) != std::end(kPolarityZeroVolumeLines)) {
      continue;
    }
    warnings.push_back(line);
  }
  if (run.exit_code != 0) warnings.push_back("exit status " + std::to_string(run.exit_code));
  // It must have read the file: its report lists the volumes.
  const Bytes report = ReadBytes(work / "input.bin.report.txt");
  if (std::string(report.begin(), report.end()).find("Volume") == std::string::npos) {
    warnings.push_back("no volume in its report");
  }
  return warnings;
}

// `file` with a RAW section of `pad_bytes` at its end (none for 0), which
// makes it too big for any free space.
Bytes Padded(Bytes file, std::uint64_t pad_bytes) {
  if (pad_bytes != 0) {
    file.resize(AlignUp(file.size(), 4), 0);
    const Bytes raw = MakeSection(EFI_SECTION_RAW, Bytes(pad_bytes, 0));
    file.insert(file.end(), raw.begin(), raw.end());
    const auto size = static_cast<std::uint32_t>(file.size());
    file[20] = static_cast<std::uint8_t>(size);
    file[21] = static_cast<std::uint8_t>(size >> 8);
    file[22] = static_cast<std::uint8_t>(size >> 16);
  }
  RefreshFileChecksums(&file);
  return file;
}

// A PEIM file for --peim: OVMF's StatusCodeHandlerPei under a new name, so
// that it has base relocations and can go in beside the original.
Bytes ExtraPeimFrom(const Bytes &ovmf, std::uint64_t pad_bytes = 0) {
  auto image = ReadFirmwareImage(ovmf);
  if (!image) {
    ADD_FAILURE() << llvm::toString(image.takeError());
    return {};
  }
  const File *donor = nullptr;
  std::function<void(const Volume &)> find = [&](const Volume &v) {
    for (const File &f : v.Files) {
      if (FormatGuid(f.Name) == kDonorPeim) donor = &f;
      ForEachSection(f.Sections, [&](const Section &s) {
        if (s.Nested) find(*s.Nested);
      });
    }
  };
  for (const Volume &v : (*image)->Volumes) find(v);
  if (donor == nullptr) {
    ADD_FAILURE() << "no " << kDonorPeim << " in " << kOvmf;
    return {};
  }
  Bytes file(donor->Bytes.begin(), donor->Bytes.end());
  std::memcpy(file.data(), &kExtraPeimName, sizeof kExtraPeimName);
  return Padded(std::move(file), pad_bytes);
}

// A PE image the tests made or read, through the reader.
pe::PeFile Pe(llvm::ArrayRef<std::uint8_t> bytes, const std::string &name) {
  auto file = pe::ParsePeFile(bytes, name);
  if (!file) {
    ADD_FAILURE() << llvm::toString(file.takeError());
    return {};
  }
  return std::move(*file);
}

// A relocation-free PEIM built for 0xFFFC0000 under a name of its own: it
// lands elsewhere, and nothing can move it there.
Bytes UnplaceablePeim(std::uint64_t pad_bytes = 0) {
  packaging::ModuleFfsOptions options;
  options.Name = EFI_GUID{0x5C0FFEE3, 0x7E57, 0x4A11, {0x8B, 0x0D, 0x1E, 0x55, 0x21, 0x9A, 0x3C, 0x47}};
  options.UserInterface = "Unplaceable";
  options.Depex = TrueDepex();
  auto ffs = MakePeimFfs(Pe(ReadBytes(std::string(FAULTY_IMAGE_DIR) + "/reads_boot_mode.efi"), "reads_boot_mode.efi"),
                         options);
  if (!ffs) {
    ADD_FAILURE() << llvm::toString(ffs.takeError());
    return {};
  }
  return Padded(std::move(ffs->File), pad_bytes);
}

std::uint64_t Fnv(const Bytes &bytes, std::uint64_t hash) {
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

class FirmwareCliTest : public ::testing::Test {
 protected:
  ToolRun S3wake(const std::string &args) { return folder_.Run(Tool() + " " + args); }

  void RequireOvmf() {
    if (!fs::exists(kOvmf)) GTEST_SKIP() << kOvmf << " is not installed (Debian package ovmf-ia32)";
  }
  void RequireUefiExtract() {
    if (!fs::exists(kUefiExtract)) GTEST_SKIP() << kUefiExtract << " is not installed (Debian package uefitool-cli)";
  }

  // OVMF with an extra PEIM and the module, made once per build of the tool
  // and image: the insertion recompresses 13 MB and proves the placement.
  fs::path Inserted() {
    const Bytes ovmf = ReadBytes(kOvmf);
    const Bytes peim = ExtraPeimFrom(ovmf);
    const Bytes tool = ReadBytes(Tool());
    const Bytes module = ReadBytes(S3WAKE_IMAGE_PATH);
    const std::uint64_t key = Fnv(peim, Fnv(module, Fnv(tool, Fnv(ovmf, 0xCBF29CE484222325ull))));
    const fs::path cache = fs::path(S3WAKE_TEST_CACHE) / fmt(key);
    if (!fs::exists(cache)) {
      fs::create_directories(S3WAKE_TEST_CACHE);
      const fs::path peim_file = dir_ / "extra.ffs";
      WriteBytes(peim_file, peim);
      const ToolRun run = S3wake(std::string("insert --allow-missing-cpu-io --firmware ") + kOvmf + " --peim " +
                                 peim_file.string() + " --output " + cache.string());
      EXPECT_EQ(run.exit_code, 0) << run.err;
      inserted_output_ = run.out;
    }
    return cache;
  }

  static std::string fmt(std::uint64_t key) {
    std::ostringstream s;
    s << "inserted-" << std::hex << key << ".fd";
    return s.str();
  }

  s3wake::testing::TestFolder folder_{"s3wake_fw"};
  const fs::path &dir_ = folder_.Path();
  std::string inserted_output_;
};

// ---- The module's file -----------------------------------------------------------

TEST_F(FirmwareCliTest, BuildWritesTheModuleFileTheVerbWrites) {
  const ToolRun run = S3wake(std::string("--image ") + S3WAKE_IMAGE_PATH + " ffs --output " + (dir_ / "m.ffs").string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("A6455BC0-7B4F-428D-8207-575E30522C91"));
  EXPECT_EQ(ReadBytes(dir_ / "m.ffs"), ReadBytes(S3WAKE_FFS_PATH));
}

TEST_F(FirmwareCliTest, ErasePolarityZeroStoresTheStateBitsSet) {
  for (int polarity : {0, 1}) {
    const fs::path out = dir_ / ("p" + std::to_string(polarity) + ".ffs");
    const ToolRun run = S3wake(std::string("ffs --image ") + S3WAKE_IMAGE_PATH + " --erase-polarity " +
                           std::to_string(polarity) + " --output " + out.string());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Bytes f = ReadBytes(out);
    ASSERT_GE(f.size(), 24u);
    EXPECT_EQ(f[23], polarity == 1 ? 0xF8 : 0x07) << "polarity " << polarity;
  }
}

TEST_F(FirmwareCliTest, UefiExtractReadsTheModuleFileInASmallVolume) {
  RequireUefiExtract();
  for (bool polarity : {true, false}) {
    packaging::ModuleFfsOptions options;
    options.ErasePolarity = polarity;
    auto ffs = MakePeimFfs(Pe(ReadBytes(S3WAKE_IMAGE_PATH), "module"), options);
    ASSERT_TRUE(static_cast<bool>(ffs));
    const fs::path volume = dir_ / "small.fv";
    WriteBytes(volume, testing::SmallVolumeWith(ffs->File, polarity));
    EXPECT_THAT(UefiExtractWarnings(volume, dir_, polarity), IsEmpty()) << "polarity " << polarity;
    const Bytes report = ReadBytes(dir_ / "uefiextract" / "input.bin.report.txt");
    const std::string text(report.begin(), report.end());
    EXPECT_THAT(text, HasSubstr("A6455BC0-7B4F-428D-8207-575E30522C91 | S3WakeFilterPei"));
    EXPECT_THAT(text, HasSubstr("PEI dependency section"));
    EXPECT_THAT(text, HasSubstr("PE32 image section"));
  }
}

TEST_F(FirmwareCliTest, UefiExtractWarningsAreSeen) {
  // The filter must not hide real findings: a broken file header checksum,
  // at either polarity.
  RequireUefiExtract();
  for (bool polarity : {true, false}) {
    packaging::ModuleFfsOptions options;
    options.ErasePolarity = polarity;
    auto ffs = MakePeimFfs(Pe(ReadBytes(S3WAKE_IMAGE_PATH), "module"), options);
    ASSERT_TRUE(static_cast<bool>(ffs));
    Bytes volume = testing::SmallVolumeWith(ffs->File, polarity);
    std::deque<Bytes> arena;
    auto read = ReadVolume(ByteView{volume, "small"}, 0, &arena);
    ASSERT_TRUE(static_cast<bool>(read));
    const File *module = nullptr;
    for (const File &f : read->Files) {
      if (f.Name == module::kFileGuid) module = &f;
    }
    ASSERT_NE(module, nullptr);
    volume[module->Offset + 16] ^= 1;
    WriteBytes(dir_ / "bad.fv", volume);
    EXPECT_THAT(UefiExtractWarnings(dir_ / "bad.fv", dir_, polarity), ::testing::Contains(HasSubstr("checksum")))
        << "polarity " << polarity;
  }
}

// ---- Insertion into OVMF ------------------------------------------------------------

TEST_F(FirmwareCliTest, InsertedImageReadsBackWithEverythingInPlace) {
  RequireOvmf();
  const fs::path output = Inserted();
  const Bytes ovmf = ReadBytes(kOvmf);
  const Bytes out = ReadBytes(output);
  ASSERT_EQ(out.size(), ovmf.size());

  auto before = ReadFirmwareImage(ovmf);
  auto after = ReadFirmwareImage(out);  // every checksum is checked on the way
  ASSERT_TRUE(static_cast<bool>(before)) << llvm::toString(before.takeError());
  ASSERT_TRUE(static_cast<bool>(after)) << llvm::toString(after.takeError());
  ASSERT_EQ((*after)->Volumes.size(), (*before)->Volumes.size());
  const Volume &outer_before = (*before)->Volumes[0], &outer = (*after)->Volumes[0];
  EXPECT_EQ(outer.Length, outer_before.Length);
  EXPECT_TRUE(std::equal(outer.Bytes.begin(), outer.Bytes.begin() + outer.HeaderLength, outer_before.Bytes.begin()))
      << "outer volume header changed";
  // Everything after the first volume (SEC's volume) is untouched.
  EXPECT_TRUE(std::equal(ovmf.begin() + static_cast<std::ptrdiff_t>(outer.Length), ovmf.end(),
                         out.begin() + static_cast<std::ptrdiff_t>(outer.Length)));

  // The LZMA section: real size in its header.
  const Section *lzma = nullptr;
  ForEachSection(outer.Files.front().Sections, [&](const Section &s) {
    if (s.Lzma) lzma = &s;
  });
  ASSERT_NE(lzma, nullptr);
  EXPECT_EQ(lzma->Lzma->UncompressedSize, lzma->Decoded.size());
  EXPECT_NE(lzma->Lzma->UncompressedSize, UINT64_MAX);

  auto pei_of = [](const FirmwareImage &image) -> const Volume * {
    const Volume *found = nullptr;
    ForEachSection(image.Volumes[0].Files.front().Sections, [&](const Section &s) {
      if (s.Nested && !found) {
        for (const File &f : s.Nested->Files) {
          if (f.Type == EFI_FV_FILETYPE_PEI_CORE) found = s.Nested.get();
        }
      }
    });
    return found;
  };
  const Volume *pei_before = pei_of(**before);
  const Volume *pei = pei_of(**after);
  ASSERT_NE(pei, nullptr);
  ASSERT_NE(pei_before, nullptr);
  EXPECT_EQ(pei->Length, 0xE0000u);
  EXPECT_EQ(pei->Length, pei_before->Length);
  EXPECT_TRUE(std::equal(pei_before->Bytes.begin(), pei_before->Bytes.begin() + static_cast<std::ptrdiff_t>(pei_before->FreeOffset),
                         pei->Bytes.begin()))
      << "the files already in the PEI volume moved or changed";

  // The extra PEIM, then the module, each with its PE32 at its ImageBase.
  constexpr std::uint64_t kPeiBase = 0x820000;
  std::vector<const File *> added;
  for (const File &f : pei->Files) {
    if (f.Offset >= pei_before->FreeOffset && f.Type != EFI_FV_FILETYPE_FFS_PAD) added.push_back(&f);
  }
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]->Name, kExtraPeimName);
  EXPECT_EQ(added[1]->Name, module::kFileGuid);
  for (const File *f : added) {
    auto pe32 = FindPe32(*f);
    ASSERT_TRUE(static_cast<bool>(pe32));
    const pe::Headers h = Pe((*pe32)->Body, "inserted").Header();
    const std::uint64_t address = kPeiBase + f->Offset + (*pe32)->Offset + (*pe32)->HeaderSize;
    EXPECT_EQ(h.ImageBase, address) << FormatGuid(f->Name);
    EXPECT_EQ(address % h.SectionAlignment, 0u) << FormatGuid(f->Name);
  }
  // The module is the shipped image with only its ImageBase changed.
  const Bytes shipped = ReadBytes(S3WAKE_IMAGE_PATH);
  auto module_pe = FindPe32(*added[1]);
  ASSERT_EQ((*module_pe)->Body.size(), shipped.size());
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < shipped.size(); ++i) {
    if ((*module_pe)->Body[i] != shipped[i]) changed.push_back(i);
  }
  const std::uint64_t image_base_field = Pe(shipped, "shipped").OffsetOf(pe::Field::kImageBase);
  for (std::size_t i : changed) {
    EXPECT_GE(i, image_base_field);
    EXPECT_LT(i, image_base_field + 4);
  }
  // The extra PEIM was rebased: every word that differs from the donor's
  // moved by exactly the distance between the two addresses.
  const Bytes donor = ExtraPeimFrom(ovmf);
  std::deque<Bytes> arena;
  auto donor_file = ReadFile(ByteView{donor, "donor"}, true, &arena);
  ASSERT_TRUE(static_cast<bool>(donor_file));
  auto donor_pe = FindPe32(*donor_file);
  auto extra_pe = FindPe32(*added[0]);
  const pe::PeFile donor_image = Pe((*donor_pe)->Body, "donor"), extra_image = Pe((*extra_pe)->Body, "extra");
  EXPECT_FALSE(donor_image.Relocations().empty());
  const auto delta = static_cast<std::uint32_t>(extra_image.Header().ImageBase - donor_image.Header().ImageBase);
  ASSERT_NE(delta, 0u);
  const llvm::ArrayRef<std::uint8_t> a = (*donor_pe)->Body, b = (*extra_pe)->Body;
  ASSERT_EQ(a.size(), b.size());
  std::size_t moved = 0;
  for (std::size_t i = 0; i < a.size();) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    // The differing word starts at most three bytes before the first
    // differing byte; one of those starts must show a move by delta.
    bool explained = false;
    for (std::size_t start = i >= 3 ? i - 3 : 0; start <= i && start + 4 <= a.size() && !explained; ++start) {
      std::uint32_t x, y;
      std::memcpy(&x, &a[start], 4);
      std::memcpy(&y, &b[start], 4);
      if (y - x == delta) {
        explained = true;
        i = start + 4;
        ++moved;
      }
    }
    ASSERT_TRUE(explained) << "byte 0x" << std::hex << i << " changed by something other than the rebase";
  }
  EXPECT_GT(moved, 1u) << "relocations applied besides ImageBase";
  EXPECT_EQ(pei->Length - pei->FreeOffset, pei_before->Length - pei_before->FreeOffset -
                                                (pei->FreeOffset - pei_before->FreeOffset));
}

TEST_F(FirmwareCliTest, UefiExtractReadsTheInsertedImage) {
  RequireOvmf();
  RequireUefiExtract();
  const fs::path output = Inserted();
  EXPECT_THAT(UefiExtractWarnings(output, dir_), IsEmpty());
  const Bytes report = ReadBytes(dir_ / "uefiextract" / "input.bin.report.txt");
  const std::string text(report.begin(), report.end());
  EXPECT_THAT(text, HasSubstr("A6455BC0-7B4F-428D-8207-575E30522C91 | S3WakeFilterPei"));
}

// ---- fv: everything it reads -------------------------------------------------------

TEST_F(FirmwareCliTest, FvShowsABareFirmwareFileWithItsSections) {
  const ToolRun run = S3wake(std::string("fv ") + S3WAKE_FFS_PATH);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("File A6455BC0-7B4F-428D-8207-575E30522C91 (PEIM) at 0x0, 0x36A bytes: S3WakeFilterPei\n"));
  for (const char *section : {"PEI_DEPEX", "RAW", "PE32                  ImageBase 0xFFFC0000, data not in place",
                              "USER_INTERFACE        S3WakeFilterPei", "VERSION               1.0, build 1"}) {
    EXPECT_THAT(run.out, HasSubstr(section));
  }
  // Where it would run is not known until it sits in a volume.
  const ToolRun json = S3wake(std::string("--json fv ") + S3WAKE_FFS_PATH);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr(R"("pe32":{"image_base":"0xFFFC0000","data_address":null,"runs_here":null})"));
}

// What the reader takes but a loader would round up is said in both the
// table and the JSON, for the PE32 it is in; the module as built has none.
TEST_F(FirmwareCliTest, FvSaysWhatIsUnusualAboutAPe32) {
  Bytes image = ReadBytes(S3WAKE_IMAGE_PATH);
  const pe::PeFile module = Pe(image, "module");
  const std::uint64_t field = module.OffsetOf(pe::Field::kSizeOfImage);
  const std::uint32_t size_of_image = module.Header().SizeOfImage + 1;
  const std::uint32_t section_alignment = module.Header().SectionAlignment;
  std::memcpy(&image[field], &size_of_image, 4);
  auto odd = MakePeimFfs(Pe(image, "odd"), packaging::ModuleFfsOptions{});
  ASSERT_TRUE(static_cast<bool>(odd)) << llvm::toString(odd.takeError());
  WriteBytes(dir_ / "odd.ffs", odd->File);
  const auto hex = [](std::uint64_t v, int digits = 0) {
    std::ostringstream os;
    os << "0x" << std::uppercase << std::hex << std::setfill('0') << std::setw(digits) << v;
    return os.str();
  };
  // The PE32 section's header is four bytes before its data.
  const std::string note = "Note:   PE32 of file A6455BC0-7B4F-428D-8207-575E30522C91 at " +
                           hex(odd->Pe32DataOffset - 4) + ": SizeOfImage at " + hex(field) + ": " +
                           hex(size_of_image) + " is not a multiple of SectionAlignment " + hex(section_alignment) +
                           " (a loader rounds it up)\n";
  const ToolRun shown = S3wake("fv " + (dir_ / "odd.ffs").string());
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr(note));
  const ToolRun json = S3wake("--json fv " + (dir_ / "odd.ffs").string());
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json notes = nlohmann::json::parse(json.out)["notes"];
  ASSERT_EQ(notes.size(), 1u) << json.out;
  EXPECT_EQ(notes[0]["guid"], "A6455BC0-7B4F-428D-8207-575E30522C91");
  EXPECT_EQ(notes[0]["note"], "size_of_image_off_alignment");
  EXPECT_EQ(notes[0]["size_of_image"], size_of_image);
  EXPECT_EQ(notes[0]["section_alignment"], section_alignment);
  EXPECT_EQ(notes[0]["offset"], hex(odd->Pe32DataOffset - 4, 8));
  // The control: the module as built.
  const ToolRun plain = S3wake(std::string("--json fv ") + S3WAKE_FFS_PATH);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(nlohmann::json::parse(plain.out)["notes"], nlohmann::json::array());
  EXPECT_THAT(S3wake(std::string("fv ") + S3WAKE_FFS_PATH).out, Not(HasSubstr("Note:")));
}

// A file of another kind is named for what it is, in one line: a PE image
// (the module before `ffs`), or neither a volume nor a firmware file.
TEST_F(FirmwareCliTest, FvSaysWhatAFileOfAnotherKindIs) {
  const struct {
    const char *Name;
    std::string File;
    const char *Says;
  } cases[] = {
      {"the module's PE image", S3WAKE_IMAGE_PATH,
       ": a PE image, not a firmware volume or firmware file (s3wake ffs makes a PEIM's firmware file of it)"},
      {"a text file", (dir_ / "notes.txt").string(), ": neither a firmware volume (no _FVH signature at 0x28) nor a firmware file"},
  };
  WriteBytes(dir_ / "notes.txt", Bytes(100, 'x'));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    const ToolRun run = S3wake("fv " + c.File);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("s3wake: error: " + c.File + c.Says));
    EXPECT_THAT(run.err, Not(HasSubstr("smaller than its header")));
  }
}

TEST_F(FirmwareCliTest, FvFlagsAnImageThatWillNotRunWhereItSits) {
  RequireOvmf();
  // Placed, after the extra PEIM: the module's ImageBase is where its data
  // sits in the PEI volume.
  const ToolRun placed = S3wake("fv " + Inserted().string());
  ASSERT_EQ(placed.exit_code, 0) << placed.err;
  EXPECT_THAT(placed.out, HasSubstr("at address 0x00820000 by its images"));
  EXPECT_THAT(placed.out, HasSubstr("PE32                  ImageBase 0x008478A0, data at 0x008478A0\n"));
  EXPECT_THAT(placed.out, Not(HasSubstr("not based where it sits")));
  // Left where it was linked, it is flagged; the JSON says the same.
  const fs::path unplaced = dir_ / "unplaced.fd";
  const ToolRun insert = S3wake(std::string("--json insert --no-place --allow-missing-cpu-io --firmware ") + kOvmf + " --output " +
                                unplaced.string());
  ASSERT_EQ(insert.exit_code, 0) << insert.err;
  const nlohmann::json inserted = nlohmann::json::parse(insert.out);
  EXPECT_EQ(inserted["files"][0]["image_base"], "0xFFFC0000");
  EXPECT_EQ(inserted["files"][0]["data_address"], "0x008472A0");
  EXPECT_EQ(inserted["files"][0]["placement"]["how"], "not_placed");
  // The module's row comes from the image, and names its path as every file's does.
  EXPECT_EQ(inserted["files"][0]["guid"], "A6455BC0-7B4F-428D-8207-575E30522C91");
  EXPECT_EQ(inserted["files"][0]["path"], inserted["image"]["path"]);
  const ToolRun shown = S3wake("fv " + unplaced.string());
  EXPECT_THAT(shown.out, HasSubstr("ImageBase 0xFFFC0000, data at 0x008472A0: not based where it sits\n"));
  const ToolRun json = S3wake("--json fv " + unplaced.string());
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr(R"("runs_here":false)"));
}

// `check FIRMWARE` finds the module by its file GUID and checks it where it
// sits: based there it holds, left at its link base it fails (exit 1) on
// the run-in-place layout alone, as `fv` flags it; a firmware without it is
// bad input.
TEST_F(FirmwareCliTest, CheckOfAFirmwareHoldsTheModuleToWhereItSits) {
  RequireOvmf();
  const ToolRun placed = S3wake("check " + Inserted().string());
  EXPECT_EQ(placed.exit_code, 0) << placed.out << placed.err;
  EXPECT_THAT(placed.out, HasSubstr("Module: file A6455BC0-7B4F-428D-8207-575E30522C91 at 0x"));
  EXPECT_THAT(placed.out, HasSubstr("(at 0x00820000 by its images), its PE32 data at 0x008478A0\n"));
  EXPECT_THAT(placed.out, HasSubstr("ImageBase 0x008478A0 is where its PE32 data sits"));
  EXPECT_THAT(placed.out, HasSubstr("All 9 properties hold"));

  const fs::path unplaced = dir_ / "unplaced-for-check.fd";
  const ToolRun insert = S3wake(std::string("insert --no-place --allow-missing-cpu-io --firmware ") + kOvmf + " --output " +
                                  unplaced.string());
  ASSERT_EQ(insert.exit_code, 0) << insert.err;
  const ToolRun wrong = S3wake("check " + unplaced.string());
  EXPECT_EQ(wrong.exit_code, 1) << wrong.out << wrong.err;
  EXPECT_THAT(wrong.out, HasSubstr("1 of 9 properties fail (run-in-place layout)"));
  EXPECT_THAT(wrong.err, HasSubstr("run-in-place layout: ImageBase 0xFFFC0000, its PE32 data at 0x008472A0: not based "
                                   "where it sits"));
  const ToolRun json = S3wake("--json check " + unplaced.string());
  EXPECT_EQ(json.exit_code, 1);
  const nlohmann::json report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["seat"]["data_address"], "0x008472A0");
  EXPECT_EQ(report["seat"]["volume_guid"], "6938079B-B503-4E3D-9D24-B28337A25806");

  const ToolRun none = S3wake(std::string("check ") + kOvmf);
  EXPECT_EQ(none.exit_code, 2) << none.out;
  EXPECT_THAT(none.err, HasSubstr("no volume holds the file A6455BC0-7B4F-428D-8207-575E30522C91"));
}

TEST_F(FirmwareCliTest, FirmwareVerbsSpeakJsonOnRequest) {
  const fs::path ffs = dir_ / "m.ffs", placed = dir_ / "placed.efi";
  const ToolRun file = S3wake(std::string("--json ffs ") + S3WAKE_IMAGE_PATH + " --output " + ffs.string());
  ASSERT_EQ(file.exit_code, 0) << file.err;
  EXPECT_EQ(nlohmann::json::parse(file.out)["file"]["guid"], "A6455BC0-7B4F-428D-8207-575E30522C91");
  const ToolRun place = S3wake(std::string("--json place ") + S3WAKE_IMAGE_PATH + " --base 008472A0 --output " +
                               placed.string());
  ASSERT_EQ(place.exit_code, 0) << place.err;
  EXPECT_EQ(nlohmann::json::parse(place.out)["output"]["image_base"], "0x008472A0");
  EXPECT_EQ(nlohmann::json::parse(place.out)["placement"]["how"], "proven");
  const ToolRun shown = S3wake("--json fv " + ffs.string());
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out)["file"]["ui_name"], "S3WakeFilterPei");
}

// ---- Bad input: one line, exit 2, no output ---------------------------------------

struct BadInsert {
  const char *name;
  // Writes what the case needs into `dir`; returns the arguments.
  std::function<std::string(const fs::path &dir, const fs::path &inserted)> args;
  const char *message;
  bool needs_inserted = false;
};
void PrintTo(const BadInsert &c, std::ostream *os) { *os << c.name; }

std::string WriteTo(const fs::path &path, const Bytes &bytes) {
  WriteBytes(path, bytes);
  return path.string();
}

// clang-format off
const BadInsert kBadInserts[] = {
  {"NoRoom", [](const fs::path &dir, const fs::path &) {
     return std::string("insert --firmware ") + kOvmf + " --peim " +
            WriteTo(dir / "big.ffs", ExtraPeimFrom(ReadBytes(kOvmf), 0xB9000)); },
   "no room in the PEI volume"},
  {"AnotherLayout", [](const fs::path &dir, const fs::path &) {
     auto ffs = MakePeimFfs(Pe(ReadBytes(S3WAKE_IMAGE_PATH), "module"), packaging::ModuleFfsOptions{});
     return "insert --firmware " + WriteTo(dir / "small.fv", testing::SmallVolumeWith(ffs->File, true)); },
   "not of the expected layout"},
  {"VariableStore", [](const fs::path &, const fs::path &) {
     return std::string("insert --firmware ") + kOvmfVars; },
   "not of the expected layout"},
  {"NotAVolume", [](const fs::path &dir, const fs::path &) {
     return "insert --firmware " + WriteTo(dir / "junk.fd", Bytes(0x1000, 0x5A)); },
   "no _FVH signature"},
  {"ModuleAlreadyPresent", [](const fs::path &, const fs::path &inserted) {
     return "insert --firmware " + inserted.string(); },
   "already in the image", true},
  {"BadFileHeaderChecksum", [](const fs::path &dir, const fs::path &) {
     Bytes b = ReadBytes(kOvmf);
     b[0x348078 + 16] ^= 1;  // SEC core's file, in the second volume
     return "insert --firmware " + WriteTo(dir / "bad.fd", b); },
   "bad header checksum"},
  {"BadVolumeHeaderChecksum", [](const fs::path &dir, const fs::path &) {
     Bytes b = ReadBytes(kOvmf);
     b[0x32] ^= 1;
     return "insert --firmware " + WriteTo(dir / "bad.fd", b); },
   "bad header checksum"},
  {"BadDataChecksum", [](const fs::path &dir, const fs::path &) {
     // OVMF sums no file data (0xAA); SEC core's file made to claim a sum
     // that its data does not give.
     Bytes b = ReadBytes(kOvmf);
     Bytes header(b.begin() + 0x348078, b.begin() + 0x348078 + 24);
     header[19] |= FFS_ATTRIB_CHECKSUM;
     header[16] = 0;
     header[17] = 0;
     header[23] = 0;
     header[16] = static_cast<std::uint8_t>(-Sum8(header));
     header[17] = 0xAA;
     header[23] = b[0x348078 + 23];
     std::copy(header.begin(), header.end(), b.begin() + 0x348078);
     return "insert --firmware " + WriteTo(dir / "bad.fd", b); },
   "bad data checksum"},
  {"PeimAlreadyPresent", [](const fs::path &dir, const fs::path &) {
     Bytes peim = ExtraPeimFrom(ReadBytes(kOvmf));
     const auto donor = ParseGuid(kDonorPeim);
     std::memcpy(peim.data(), &*donor, 16);
     RefreshFileChecksums(&peim);
     return std::string("insert --firmware ") + kOvmf + " --peim " + WriteTo(dir / "dup.ffs", peim); },
   "already in the image"},
  // Each file is placed before it lands and before the next is looked at:
  // a refusal to place one comes before its own want of room and before
  // what is wrong with the next.
  {"PlacingBeforeNoRoom", [](const fs::path &dir, const fs::path &) {
     return std::string("insert --firmware ") + kOvmf + " --peim " + WriteTo(dir / "big.ffs", UnplaceablePeim(0xB9000)); },
   "big.ffs (PE32 section): relocation-free and built to run at 0xFFFC0000"},
  {"PlacingBeforeTheNextFile", [](const fs::path &dir, const fs::path &) {
     Bytes peim = ExtraPeimFrom(ReadBytes(kOvmf));
     const auto donor = ParseGuid(kDonorPeim);
     std::memcpy(peim.data(), &*donor, 16);
     RefreshFileChecksums(&peim);
     return std::string("insert --firmware ") + kOvmf + " --peim " + WriteTo(dir / "fixed.ffs", UnplaceablePeim()) +
            " --peim " + WriteTo(dir / "dup.ffs", peim); },
   "fixed.ffs (PE32 section): relocation-free and built to run at 0xFFFC0000"},
  {"PeimNotAFile", [](const fs::path &dir, const fs::path &) {
     return std::string("insert --firmware ") + kOvmf + " --peim " + WriteTo(dir / "junk.ffs", Bytes(0x100, 0x5A)); },
   "file header"},
  {"PeimBadChecksum", [](const fs::path &dir, const fs::path &) {
     Bytes peim = ReadBytes(S3WAKE_FFS_PATH);  // its data is summed
     peim[0x80] ^= 1;
     return std::string("insert --firmware ") + kOvmf + " --peim " + WriteTo(dir / "bad.ffs", peim); },
   "bad data checksum"},
  // Only one file of a name goes in, and the module's name is the module's.
  {"PeimIsTheModule", [](const fs::path &, const fs::path &) {
     return std::string("insert --firmware ") + kOvmf + " --peim " + S3WAKE_FFS_PATH; },
   "S3WakeFilterPei.ffs: file A6455BC0-7B4F-428D-8207-575E30522C91 is the module's own, which insert adds itself"},
  {"PeimGivenTwice", [](const fs::path &dir, const fs::path &) {
     const Bytes peim = ExtraPeimFrom(ReadBytes(kOvmf));
     return std::string("insert --firmware ") + kOvmf + " --peim " + WriteTo(dir / "a.ffs", peim) + " --peim " +
            WriteTo(dir / "b.ffs", peim); },
   "b.ffs: file 5C0FFEE1-7E57-4A11-8B0D-1E55219A3C47 is given twice (also "},
  // The images are read before the firmware: a bad one is refused first.
  {"ImageBeforeTheFirmware", [](const fs::path &dir, const fs::path &) {
     const Bytes image = ReadBytes(S3WAKE_IMAGE_PATH);
     return "insert --firmware " + (dir / "absent.fd").string() + " --image " +
            WriteTo(dir / "cut.efi", Bytes(image.begin(), image.begin() + 0x100)); },
   "cut.efi: "},
  {"MissingFirmware", [](const fs::path &dir, const fs::path &) {
     return "insert --firmware " + (dir / "absent.fd").string(); },
   "absent.fd"},
  {"ImageNotPe", [](const fs::path &, const fs::path &) {
     return std::string("insert --firmware ") + kOvmf + " --image " + S3WAKE_FFS_PATH; },
   "not a PE image"},
};
// clang-format on

class BadInsertTest : public FirmwareCliTest, public ::testing::WithParamInterface<BadInsert> {};

TEST_P(BadInsertTest, GetsOneLineExitTwoAndNoOutput) {
  RequireOvmf();
  const fs::path inserted = GetParam().needs_inserted ? Inserted() : fs::path();
  const fs::path out_dir = dir_ / "out";
  fs::create_directories(out_dir);
  const fs::path output = out_dir / "NEW.fd";
  const std::string args = GetParam().args(dir_, inserted);
  const ToolRun run = S3wake(args + " --output " + output.string());
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(Lines(run.err), 1u) << run.err;
  EXPECT_THAT(run.err, ::testing::StartsWith("s3wake: error: "));
  EXPECT_THAT(run.err, HasSubstr(GetParam().message));
  EXPECT_TRUE(fs::is_empty(out_dir)) << "left a file behind";
  // The line names the input it is about (a path given), whichever of them that is.
  std::istringstream words(args);
  bool named = false;
  for (std::string word; words >> word;) named |= word.find('/') != std::string::npos && run.err.find(word) != std::string::npos;
  EXPECT_TRUE(named) << "names none of the inputs: " << run.err;
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInsertTest, ::testing::ValuesIn(kBadInserts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FirmwareCliTest, InsertRefusesAFirmwareWhosePeiCoreIsNotIa32) {
  // Debian's ovmf: the 2 MB image runs PEI in long mode; its 4 MB images
  // run PEI in IA-32 and take the module.
  constexpr const char *kX64Pei = "/usr/share/OVMF/OVMF_CODE.fd";
  if (!fs::exists(kX64Pei)) GTEST_SKIP() << kX64Pei << " is not installed (Debian package ovmf)";
  const fs::path output = dir_ / "x64.fd";
  const ToolRun run = S3wake(std::string("insert --firmware ") + kX64Pei + " --output " + output.string());
  EXPECT_EQ(run.exit_code, 2) << run.out;
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(run.err, std::string("s3wake: error: ") + kX64Pei +
                         ": its PEI core (file 52C05B14-0B98-496C-BC3B-04B50211D680) is not IA-32 code (machine 0x8664 "
                         "(X64), PE32+): a PEI core of another mode never runs the IA-32 module; use a firmware whose "
                         "PEI is IA-32\n");
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(FirmwareCliTest, InsertRefusesAFirmwareWhereNothingInstallsTheCpuIoPpi) {
  // Debian's IA-32 OVMF has no PEIM that installs gEfiPeiCpuIoPpiInstalledGuid.
  RequireOvmf();
  const fs::path output = dir_ / "out.fd";
  const ToolRun refused = S3wake(std::string("insert --firmware ") + kOvmf + " --output " + output.string());
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_THAT(refused.out, IsEmpty());
  EXPECT_EQ(Lines(refused.err), 1u) << refused.err;
  EXPECT_THAT(refused.err, ::testing::StartsWith(std::string("s3wake: error: ") + kOvmf +
                                                 ": no PEIM in its PEI volume holds gEfiPeiCpuIoPpiInstalledGuid "
                                                 "(E6AF1F7B-FC3F-46DA-A828-A3B457A44282) in its image"));
  EXPECT_THAT(refused.err, HasSubstr("(a heuristic: "));
  EXPECT_THAT(refused.err, HasSubstr("--peim FILE.ffs (the kit's UefiCpuPkg/CpuIoPei, which scripts/platform-build.sh builds"));
  EXPECT_THAT(refused.err, HasSubstr("--allow-missing-cpu-io"));
  EXPECT_FALSE(fs::exists(output));

  // Told, it inserts and warns.
  const ToolRun told = S3wake(std::string("insert --allow-missing-cpu-io --firmware ") + kOvmf + " --output " +
                              output.string());
  EXPECT_EQ(told.exit_code, 0) << told.err;
  EXPECT_THAT(told.err, ::testing::StartsWith(std::string("s3wake: warning: ") + kOvmf + ": no PEIM in its PEI volume"));
  EXPECT_THAT(told.out, HasSubstr("Wrote "));

  // A provider given with --peim installs it, made for either erase
  // polarity (the kit's GenFfs leaves a file's state bits for polarity 0).
  for (const char *polarity : {"1", "0"}) {
    SCOPED_TRACE(std::string("provider made for erase polarity ") + polarity);
    const fs::path provider = dir_ / (std::string("provider-") + polarity + ".ffs");
    const ToolRun ffs = S3wake(std::string("ffs ") + CPU_IO_PROVIDER_EFI +
                               " --file-guid 66FC551F-24B2-4FBC-9C8C-BC0CEDB3A8F1 --depex true --erase-polarity " +
                               polarity + " --output " + provider.string());
    ASSERT_EQ(ffs.exit_code, 0) << ffs.err;
    fs::remove(output);
    const ToolRun with = S3wake(std::string("insert --firmware ") + kOvmf + " --peim " + provider.string() +
                                " --output " + output.string());
    EXPECT_EQ(with.exit_code, 0) << with.err;
    EXPECT_THAT(with.err, IsEmpty());
    const ToolRun shown = S3wake("fv " + output.string());
    EXPECT_THAT(shown.out, HasSubstr("PEIM                  66FC551F-24B2-4FBC-9C8C-BC0CEDB3A8F1"));
  }
}

TEST_F(FirmwareCliTest, InsertHoldsAnotherPeimOnlyToWhatAPeiCoreNeeds) {
  // A relocation-free PEIM that calls a PEI service (GetBootMode): the
  // module's contract is not asked of it, only that it runs where it lands.
  RequireOvmf();
  const std::string service_caller = std::string(FAULTY_IMAGE_DIR) + "/reads_boot_mode.efi";
  const std::string guid = " --file-guid 5C0FFEE2-7E57-4A11-8B0D-1E55219A3C47 --depex true";
  const fs::path elsewhere = dir_ / "elsewhere.ffs", there = dir_ / "there.ffs", output = dir_ / "out.fd";
  ASSERT_EQ(S3wake("ffs " + service_caller + guid + " --output " + elsewhere.string()).exit_code, 0);
  const std::string provider = std::string(" --peim ") + CPU_IO_PROVIDER_FFS;

  // Built for 0xFFFC0000, it lands elsewhere: nothing can move it.
  const ToolRun refused = S3wake(std::string("insert --firmware ") + kOvmf + " --peim " + elsewhere.string() +
                                 provider + " --output " + output.string());
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_EQ(Lines(refused.err), 1u) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("relocation-free and built to run at 0xFFFC0000, but its PE32 data lands at "));
  EXPECT_THAT(refused.err, Not(HasSubstr("contract")));
  EXPECT_FALSE(fs::exists(output));

  // Built where it lands, it goes in as it is, PEI service call and all.
  const std::string lands = refused.err.substr(refused.err.find("lands at ") + 9, 10);
  const pe::PeFile image = Pe(ReadBytes(service_caller), "reads_boot_mode.efi");
  auto at = pe::SetImageBase(image, std::stoul(lands, nullptr, 16));
  ASSERT_TRUE(static_cast<bool>(at)) << llvm::toString(at.takeError());
  const fs::path rebuilt = dir_ / "reads_boot_mode.efi";
  WriteBytes(rebuilt, Bytes(at->Bytes().begin(), at->Bytes().end()));
  ASSERT_EQ(S3wake("ffs " + rebuilt.string() + guid + " --output " + there.string()).exit_code, 0);
  const ToolRun taken = S3wake(std::string("--json insert --firmware ") + kOvmf + " --peim " + there.string() +
                               provider + " --output " + output.string());
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  const nlohmann::json files = nlohmann::json::parse(taken.out)["files"];
  EXPECT_EQ(files[0]["data_address"], lands);
  EXPECT_EQ(files[0]["placement"]["how"], "already_there");
}

// ---- Every verb names a file of another kind for what it is ------------------------------

struct WrongKind {
  const char *name;
  const char *args;  // @IMAGE the module, @FFS its firmware file, @OVMF the firmware
  const char *says;  // after "PATH: "
  const char *path;  // the file it names: IMAGE, FFS or OVMF
};
void PrintTo(const WrongKind &c, std::ostream *os) { *os << c.name; }

// clang-format off
const WrongKind kWrongKinds[] = {
  {"PeImageAsPeim",        "insert --firmware @OVMF --peim @IMAGE",
   "a PE image, not a firmware file (s3wake ffs makes a PEIM's firmware file of it)", "IMAGE"},
  {"PeImageAsFirmware",    "insert --firmware @IMAGE",
   "a PE image, not a firmware image (the image to put in goes with --image)", "IMAGE"},
  {"FirmwareFileAsFirmware", "insert --firmware @FFS",
   "a firmware file, not a firmware image (insert --peim takes a PEIM's firmware file)", "FFS"},
  {"FirmwareAsPeim",       "insert --firmware @OVMF --peim @OVMF",
   "a firmware volume, not a firmware file", "OVMF"},
  {"PeImageInFv",          "fv @IMAGE",
   "a PE image, not a firmware volume or firmware file (s3wake ffs makes a PEIM's firmware file of it)", "IMAGE"},
  {"FirmwareFileAsImage",  "insert --image @FFS --firmware @OVMF",
   "a firmware file, not a PE image (s3wake fv shows the image in it)", "FFS"},
  {"FirmwareFileToFfs",    "ffs @FFS",              "a firmware file, not a PE image", "FFS"},
  {"FirmwareFileToPlace",  "place @FFS --base 008472A0", "a firmware file, not a PE image", "FFS"},
  {"FirmwareFileToDispatch", "dispatch @FFS",       "a firmware file, not a PE image", "FFS"},
  {"FirmwareToDispatch",   "dispatch @OVMF",
   "a firmware volume, not a PE image (s3wake fv shows the images in it)", "OVMF"},
  // check takes a firmware image too (the module where it sits), not a file.
  {"FirmwareFileToCheck",  "check @FFS",
   "a firmware file, not a PE image or a firmware image (s3wake fv shows the image in it)", "FFS"},
};
// clang-format on

class WrongKindTest : public FirmwareCliTest, public ::testing::WithParamInterface<WrongKind> {};

TEST_P(WrongKindTest, IsNamedForWhatItIs) {
  RequireOvmf();
  const WrongKind &c = GetParam();
  const std::map<std::string, std::string> paths = {
      {"IMAGE", S3WAKE_IMAGE_PATH}, {"FFS", S3WAKE_FFS_PATH}, {"OVMF", kOvmf}};
  std::string args = c.args;
  for (const auto &[key, path] : paths) {
    for (std::size_t at; (at = args.find("@" + key)) != std::string::npos;) args.replace(at, key.size() + 1, path);
  }
  const fs::path output = dir_ / "out.bin";
  const bool writes = args.rfind("fv ", 0) != 0 && args.rfind("dispatch ", 0) != 0 && args.rfind("check ", 0) != 0;
  const ToolRun run = S3wake(args + (writes ? " --output " + output.string() : std::string()));
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_THAT(run.err, ::testing::StartsWith("s3wake: error: " + paths.at(c.path) + ": " + c.says));
  EXPECT_EQ(Lines(run.err), 1u) << run.err;
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(FirmwareCliTest, AnImageThroughAPipeIsStillReadWhole) {
  // Only a regular file is looked at before the verb reads it: a FIFO
  // would give the verb nothing.
  const fs::path fifo = dir_ / "image.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ToolRun run = folder_.Run(std::string("cat ") + S3WAKE_IMAGE_PATH + " > " + fifo.string() + " & " + Tool() +
                                  " info " + fifo.string());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr(" bytes of code, base 0x"));
}

INSTANTIATE_TEST_SUITE_P(Files, WrongKindTest, ::testing::ValuesIn(kWrongKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- No verb writes over its own input -------------------------------------------------

TEST_F(FirmwareCliTest, NoVerbWritesOverItsOwnInputWhateverTheName) {
  RequireOvmf();
  // Inputs copied in, and a second name for each: the same file by device
  // and inode.
  const fs::path image = dir_ / "module.efi", firmware = dir_ / "firmware.fd", peim = dir_ / "extra.ffs";
  fs::copy_file(S3WAKE_IMAGE_PATH, image);
  fs::copy_file(kOvmf, firmware);
  WriteBytes(peim, ExtraPeimFrom(ReadBytes(kOvmf)));
  fs::create_hard_link(image, dir_ / "alias.efi");
  const std::string dot = (dir_ / "." / "firmware.fd").string();
  const std::pair<std::string, fs::path> cases[] = {
      {"--image " + image.string() + " ffs --output " + (dir_ / "alias.efi").string(), image},
      {"--image " + image.string() + " place --base 008472A0 --output " + (dir_ / "alias.efi").string(), image},
      {"--image " + image.string() + " insert --firmware " + firmware.string() + " --output " + dot, firmware},
      {"--image " + image.string() + " insert --firmware " + firmware.string() + " --peim " + peim.string() +
           " --output " + peim.string(),
       peim},
      {"--image " + image.string() + " record -o " + (dir_ / "alias.efi").string(), image},
  };
  for (const auto &[args, input] : cases) {
    SCOPED_TRACE(args);
    const Bytes before = ReadBytes(input);
    const ToolRun run = S3wake(args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the output is the input " + input.string()));
    EXPECT_EQ(ReadBytes(input), before) << "the input changed";
  }
}

// ---- place ------------------------------------------------------------------------

struct PlaceCase {
  const char *name;
  const char *image;
  const char *base;
  int exit_code;
  const char *message;  // on stderr; empty for success
  const char *same_as;  // success: the file it must equal byte for byte
};
void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

// clang-format off
const PlaceCase kPlaceCases[] = {
  // Linking at the odd base and placing there give the same file.
  {"ShippedClang", S3WAKE_IMAGE_PATH,       S3WAKE_ODD_IMAGE_BASE, 0, "", S3WAKE_ODD_BASE_IMAGE},
  {"ShippedMingw", S3WAKE_MINGW_IMAGE_PATH, S3WAKE_ODD_IMAGE_BASE, 0, "", S3WAKE_ODD_BASE_MINGW_IMAGE},
  {"AtItsOwnBase", S3WAKE_IMAGE_PATH,       S3WAKE_IMAGE_BASE,     0, "", S3WAKE_IMAGE_PATH},
  // Addresses are hex with or without 0x, as every value the tool takes: a
  // leading zero is not octal.
  {"BaseWithoutPrefixIsHex", S3WAKE_IMAGE_PATH, "008472A0", 0, "", S3WAKE_ODD_BASE_IMAGE},
  // A table reached by absolute address: not the same image elsewhere.
  {"ReachesATableByAddress", FAULTY_IMAGE_DIR "/needs_relocation.efi", S3WAKE_ODD_IMAGE_BASE, 1,
   "not placed at 0x008472A0", ""},
  // Breaks the contract already at its own base: nothing to compare with.
  {"BrokenAtItsOwnBase", FAULTY_IMAGE_DIR "/direct_out.efi", S3WAKE_ODD_IMAGE_BASE, 1,
   "at its own base", ""},
  {"BaseNotAligned",  S3WAKE_IMAGE_PATH, "0x008472A4", 2, "not a multiple of its section alignment", ""},
  {"BaseNotANumber",  S3WAKE_IMAGE_PATH, "0x84Z",      2, "--base", ""},
  {"BaseAbove4GiB",   S3WAKE_IMAGE_PATH, "0x100000000", 2, "--base", ""},
  {"ImageRunsPast4GiB", S3WAKE_IMAGE_PATH, "0xFFFFFFE0", 2, "past 4 GiB", ""},
  {"NotAnImage",      S3WAKE_FFS_PATH,   S3WAKE_ODD_IMAGE_BASE, 2, "not a PE image", ""},
};
// clang-format on

class PlaceTest : public FirmwareCliTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(PlaceTest, PlacesOnlyWhatRunsTheSame) {
  const PlaceCase &c = GetParam();
  const fs::path out_dir = dir_ / "out";
  fs::create_directories(out_dir);
  const fs::path output = out_dir / "placed.efi";
  const ToolRun run = S3wake(std::string("place --image ") + c.image + " --base " + c.base + " --output " + output.string());
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  if (c.exit_code == 0) {
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_EQ(ReadBytes(output), ReadBytes(c.same_as));
    return;
  }
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(Lines(run.err), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr(c.message));
  EXPECT_TRUE(fs::is_empty(out_dir)) << "left a file behind";
}

INSTANTIATE_TEST_SUITE_P(Images, PlaceTest, ::testing::ValuesIn(kPlaceCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace s3wake::fv
