// The shipped file itself: an IA-32 PE32 EFI boot service driver with one
// code section and nothing a loader would have to fix up. Parsed with LLVM's
// COFF reader.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

namespace {

namespace COFF = llvm::COFF;
using llvm::object::COFFObjectFile;

struct ImageBuild {
  const char *name;
  const char *image;
  const char *map;      // the linker's map of the image
  const char *rebuilt;  // the same sources linked a second time, elsewhere
  const char *base;     // the base it was linked at
};
void PrintTo(const ImageBuild &value, std::ostream *os) { *os << value.name; }

#define ODD(file) S3WAKE_ODD_BASE_DIR "/" file
// clang-format off
const ImageBuild kBuilds[] = {
  {"Clang", S3WAKE_IMAGE_PATH,       S3WAKE_IMAGE_MAP_PATH,       S3WAKE_REBUILT_IMAGE_PATH,       S3WAKE_IMAGE_BASE},
  {"Mingw", S3WAKE_MINGW_IMAGE_PATH, S3WAKE_MINGW_IMAGE_MAP_PATH, S3WAKE_REBUILT_MINGW_IMAGE_PATH, S3WAKE_IMAGE_BASE},
  // A base aligned to 32 bytes and not to 64 KiB, as a firmware volume places it.
  {"ClangOddBase", ODD("S3WakeFilterPei.efi"), ODD("S3WakeFilterPei.map"),
   ODD("rebuilt/S3WakeFilterPei.efi"), S3WAKE_ODD_IMAGE_BASE},
  {"MingwOddBase", ODD("S3WakeFilterPei-mingw.efi"), ODD("S3WakeFilterPei-mingw.map"),
   ODD("rebuilt/S3WakeFilterPei-mingw.efi"), S3WAKE_ODD_IMAGE_BASE},
};
// clang-format on

std::string ReadFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the linker map puts the entry symbol. lld-link writes
// "0001:00000000  _S3WakeFilterEntry  00000000fffc0200  obj"; GNU ld writes
// "0xfffc0200  S3WakeFilterEntry" (or the decorated name).
std::uint64_t EntrySymbolAddress(const char *map_path) {
  std::ifstream map(map_path);
  for (std::string line; std::getline(map, line);) {
    std::istringstream fields(line);
    const std::vector<std::string> tokens{std::istream_iterator<std::string>(fields),
                                          std::istream_iterator<std::string>()};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] != "_S3WakeFilterEntry" && tokens[i] != "S3WakeFilterEntry") continue;
      if (i > 0 && tokens[i - 1].rfind("0x", 0) == 0) return std::stoull(tokens[i - 1], nullptr, 16);
      if (i + 1 < tokens.size() && tokens[i + 1].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        return std::stoull(tokens[i + 1], nullptr, 16);
      }
    }
  }
  return 0;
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

TEST_P(ImageFormatTest, IsAnIa32EfiBootServiceDriver) {
  EXPECT_EQ(coff_->getMachine(), COFF::IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(pe_->Subsystem, COFF::IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_TRUE(coff_->getCharacteristics() & COFF::IMAGE_FILE_EXECUTABLE_IMAGE);
}

TEST_P(ImageFormatTest, HoldsOneReadExecuteCodeSectionAndNothingElse) {
  ASSERT_EQ(coff_->getNumberOfSections(), 1u);
  const llvm::object::coff_section *text = coff_->getCOFFSection(*coff_->section_begin());
  const std::uint32_t flags = text->Characteristics;
  EXPECT_TRUE(flags & COFF::IMAGE_SCN_CNT_CODE);
  EXPECT_TRUE(flags & COFF::IMAGE_SCN_MEM_EXECUTE);
  EXPECT_TRUE(flags & COFF::IMAGE_SCN_MEM_READ);
  EXPECT_FALSE(flags & COFF::IMAGE_SCN_MEM_WRITE) << "code section is writable";
  EXPECT_FALSE(flags & COFF::IMAGE_SCN_CNT_INITIALIZED_DATA);
  EXPECT_FALSE(flags & COFF::IMAGE_SCN_CNT_UNINITIALIZED_DATA);
  EXPECT_EQ(pe_->SizeOfInitializedData, 0u);
  EXPECT_EQ(pe_->SizeOfUninitializedData, 0u);
}

TEST_P(ImageFormatTest, HasNoDirectoryForALoaderToProcess) {
  // Import, export, base relocation and debug above all; none of the others
  // (resources, TLS, load config, exceptions) belongs in a PEIM either.
  for (std::uint32_t index = 0; index < pe_->NumberOfRvaAndSize; ++index) {
    const llvm::object::data_directory *dir = coff_->getDataDirectory(index);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->RelativeVirtualAddress, 0u) << "data directory " << index;
    EXPECT_EQ(dir->Size, 0u) << "data directory " << index;
  }
}

TEST_P(ImageFormatTest, IsFixedAtItsConfiguredBase) {
  EXPECT_EQ(pe_->ImageBase, std::stoull(GetParam().base, nullptr, 16));
  EXPECT_TRUE(coff_->getCharacteristics() & COFF::IMAGE_FILE_RELOCS_STRIPPED);
  EXPECT_FALSE(pe_->DLLCharacteristics & COFF::IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE);
}

TEST_P(ImageFormatTest, EntryPointIsS3WakeFilterEntry) {
  // The linker's map says where it placed the symbol; the header must agree.
  const std::uint64_t symbol_address = EntrySymbolAddress(GetParam().map);
  ASSERT_NE(symbol_address, 0u) << "S3WakeFilterEntry not in the map " << GetParam().map;
  EXPECT_EQ(pe_->ImageBase + pe_->AddressOfEntryPoint, symbol_address);
  const llvm::object::coff_section *text = coff_->getCOFFSection(*coff_->section_begin());
  EXPECT_GE(pe_->AddressOfEntryPoint, text->VirtualAddress);
  EXPECT_LT(pe_->AddressOfEntryPoint, text->VirtualAddress + text->VirtualSize);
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
