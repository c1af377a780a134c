// The shipped file itself: an IA-32 PE32 EFI boot service driver with one
// code section and nothing a loader would have to fix up. Parsed with LLVM's
// COFF reader.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

#include "image_check/image_check.h"

namespace {

namespace COFF = llvm::COFF;
using llvm::object::COFFObjectFile;

struct ImageBuild {
  const char *name;
  const char *image;
  const char *map;      // the linker's map of the image
  const char *rebuilt;  // the same sources linked a second time, elsewhere
};
void PrintTo(const ImageBuild &value, std::ostream *os) { *os << value.name; }

// clang-format off
const ImageBuild kBuilds[] = {
  {"Clang", S3WAKE_IMAGE_PATH,       S3WAKE_IMAGE_MAP_PATH,       S3WAKE_REBUILT_IMAGE_PATH},
  {"Mingw", S3WAKE_MINGW_IMAGE_PATH, S3WAKE_MINGW_IMAGE_MAP_PATH, S3WAKE_REBUILT_MINGW_IMAGE_PATH},
};
// clang-format on

std::string ReadFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImageFormatTest : public ::testing::TestWithParam<ImageBuild> {
 protected:
  void SetUp() override {
    auto binary = llvm::object::ObjectFile::createObjectFile(GetParam().image);
    ASSERT_TRUE(static_cast<bool>(binary)) << llvm::toString(binary.takeError());
    owner_ = std::move(*binary);
    coff_ = llvm::dyn_cast<COFFObjectFile>(owner_.getBinary());
    ASSERT_NE(coff_, nullptr) << "not a PE/COFF file";
    pe_ = coff_->getPE32Header();
    ASSERT_NE(pe_, nullptr) << "not PE32 (a PE32+ image is 64-bit)";
  }

  llvm::object::OwningBinary<llvm::object::ObjectFile> owner_;
  const COFFObjectFile *coff_ = nullptr;
  const llvm::object::pe32_header *pe_ = nullptr;
};

// The file properties of the image contract, through the same check a user
// runs on any file (`s3wake check IMAGE`): PE header, sections, directories,
// the entry point named by the linker's map, run-in-place layout.
TEST_P(ImageFormatTest, KeepsEveryFileProperty) {
  s3wake::image_check::Options options;
  options.MapPath = GetParam().map;
  auto properties = s3wake::image_check::CheckFile(GetParam().image, options);
  ASSERT_TRUE(static_cast<bool>(properties)) << llvm::toString(properties.takeError());
  ASSERT_EQ(properties->size(), 5u) << "header, sections, directories, entry, layout";
  for (const auto &p : *properties) {
    std::string evidence;
    for (const auto &line : p.Evidence) evidence += "\n  " + line;
    EXPECT_TRUE(p.Passed) << s3wake::image_check::PropertyName(p.Id) << evidence;
  }
  EXPECT_THAT(properties->at(3).Evidence.back(), ::testing::HasSubstr("named "))
      << "the map names the entry";
}

TEST_P(ImageFormatTest, IsFixedAtItsConfiguredBase) {
  // The project's own choice of base; any fixed base keeps the contract.
  EXPECT_EQ(pe_->ImageBase, std::stoull(S3WAKE_IMAGE_BASE, nullptr, 16));
  EXPECT_TRUE(coff_->getCharacteristics() & COFF::IMAGE_FILE_RELOCS_STRIPPED);
  EXPECT_FALSE(pe_->DLLCharacteristics & COFF::IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE);
}

TEST_P(ImageFormatTest, IsReproducible) {
  // A time stamp or a build path in the file would make every build of the
  // same source differ; the second link is from objects built elsewhere.
  EXPECT_EQ(coff_->getTimeDateStamp(), 0u);
  const std::string first = ReadFile(GetParam().image), second = ReadFile(GetParam().rebuilt);
  ASSERT_FALSE(second.empty()) << "no second build at " << GetParam().rebuilt;
  EXPECT_TRUE(first == second) << "two builds of the same sources differ";
}

INSTANTIATE_TEST_SUITE_P(Toolchains, ImageFormatTest, ::testing::ValuesIn(kBuilds),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
