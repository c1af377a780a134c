// The shipped file itself: an IA-32 PE32 EFI boot service driver with one
// code section and nothing a loader would have to fix up. Read through the
// project's one PE reader.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <llvm/Support/Error.h>

#include "image_check/image_check.h"
#include "pe/pe_file.h"

#include "tests/texts.h"
#include "report_printer/check_words.h"

namespace {

namespace COFF = llvm::COFF;
using s3wake::testing::FindingTexts;

struct ImageBuild {
  const char *name;
  const char *image;
  const char *map;      // the linker's map of the image
  const char *rebuilt;  // the same sources linked a second time, elsewhere
  const char *base;     // the base it was linked at
  // GNU ld marks an image without a .reloc section relocation-free; lld-link
  // without /fixed does not, so that a volume build bases it where it lands.
  bool marked_fixed;
};
void PrintTo(const ImageBuild &value, std::ostream *os) { *os << value.name; }

#define ODD(file) S3WAKE_ODD_BASE_DIR "/" file
// clang-format off
const ImageBuild kBuilds[] = {
  {"Clang", S3WAKE_IMAGE_PATH,       S3WAKE_IMAGE_MAP_PATH,       S3WAKE_REBUILT_IMAGE_PATH,       S3WAKE_IMAGE_BASE, false},
  {"Mingw", S3WAKE_MINGW_IMAGE_PATH, S3WAKE_MINGW_IMAGE_MAP_PATH, S3WAKE_REBUILT_MINGW_IMAGE_PATH, S3WAKE_IMAGE_BASE, true},
  // A base aligned to 32 bytes and not to 64 KiB, as a firmware volume places it.
  {"ClangOddBase", ODD("S3WakeFilterPei.efi"), ODD("S3WakeFilterPei.map"),
   ODD("rebuilt/S3WakeFilterPei.efi"), S3WAKE_ODD_IMAGE_BASE, false},
  {"MingwOddBase", ODD("S3WakeFilterPei-mingw.efi"), ODD("S3WakeFilterPei-mingw.map"),
   ODD("rebuilt/S3WakeFilterPei-mingw.efi"), S3WAKE_ODD_IMAGE_BASE, true},
};
// clang-format on

std::string ReadFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImageFormatTest : public ::testing::TestWithParam<ImageBuild> {
 protected:
  void SetUp() override {
    auto file = s3wake::pe::LoadPeFile(GetParam().image);
    ASSERT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError());
    file_ = std::move(*file);
    ASSERT_FALSE(file_.Header().Pe32Plus()) << "not PE32 (a PE32+ image is 64-bit)";
  }

  s3wake::pe::PeFile file_;
};

// The file properties of the image contract, through the same check a user
// runs on any file (`s3wake check IMAGE`): PE header, sections, directories,
// the entry point named by the linker's map, run-in-place layout.
TEST_P(ImageFormatTest, KeepsEveryFileProperty) {
  s3wake::image_check::Options options;
  options.MapPath = GetParam().map;
  const auto properties = s3wake::image_check::CheckFile(file_, options);
  ASSERT_EQ(properties.size(), 5u) << "header, sections, directories, entry, layout";
  for (const auto &p : properties) {
    std::string evidence;
    for (const auto &line : FindingTexts(p)) evidence += "\n  " + line;
    EXPECT_TRUE(p.Holds()) << s3wake::report::PropertyName(p.Id) << evidence;
  }
  EXPECT_THAT(FindingTexts(properties.at(3)).back(), ::testing::HasSubstr("named "))
      << "the map names the entry";
}

TEST_P(ImageFormatTest, IsAtItsLinkBaseWithNoRelocationToApply) {
  // The base each build was linked at: the project's own choice, or an odd one.
  const s3wake::pe::Headers &h = file_.Header();
  EXPECT_EQ(h.ImageBase, std::stoull(GetParam().base, nullptr, 16));
  EXPECT_EQ((h.Characteristics & COFF::IMAGE_FILE_RELOCS_STRIPPED) != 0, GetParam().marked_fixed);
  EXPECT_TRUE(file_.Directory(COFF::BASE_RELOCATION_TABLE).Empty());
  EXPECT_TRUE(file_.Relocations().empty());
  EXPECT_FALSE(h.DllCharacteristics & COFF::IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE);
}

TEST_P(ImageFormatTest, IsReproducible) {
  // A time stamp or a build path in the file would make every build of the
  // same source differ; the second link is from objects built elsewhere.
  EXPECT_EQ(file_.Header().TimeDateStamp, 0u);
  const std::string first = ReadFile(GetParam().image), second = ReadFile(GetParam().rebuilt);
  ASSERT_FALSE(second.empty()) << "no second build at " << GetParam().rebuilt;
  EXPECT_TRUE(first == second) << "two builds of the same sources differ";
}

INSTANTIATE_TEST_SUITE_P(Toolchains, ImageFormatTest, ::testing::ValuesIn(kBuilds),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
