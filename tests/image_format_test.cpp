// The shipped file itself: an IA-32 PE32 EFI boot service driver with one
// code section and nothing a loader would have to fix up. Parsed with LLVM's
// COFF reader.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <llvm/BinaryFormat/COFF.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

namespace {

namespace COFF = llvm::COFF;
using llvm::object::COFFObjectFile;

class ImageFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto binary = llvm::object::ObjectFile::createObjectFile(S3WAKE_IMAGE_PATH);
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

TEST_F(ImageFormatTest, IsAnIa32EfiBootServiceDriver) {
  EXPECT_EQ(coff_->getMachine(), COFF::IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(pe_->Subsystem, COFF::IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_TRUE(coff_->getCharacteristics() & COFF::IMAGE_FILE_EXECUTABLE_IMAGE);
}

TEST_F(ImageFormatTest, HoldsOneReadExecuteCodeSectionAndNothingElse) {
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

TEST_F(ImageFormatTest, HasNoDirectoryForALoaderToProcess) {
  // Import, export, base relocation and debug above all; none of the others
  // (resources, TLS, load config, exceptions) belongs in a PEIM either.
  for (std::uint32_t index = 0; index < pe_->NumberOfRvaAndSize; ++index) {
    const llvm::object::data_directory *dir = coff_->getDataDirectory(index);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->RelativeVirtualAddress, 0u) << "data directory " << index;
    EXPECT_EQ(dir->Size, 0u) << "data directory " << index;
  }
}

TEST_F(ImageFormatTest, IsFixedAtItsConfiguredBase) {
  EXPECT_EQ(pe_->ImageBase, std::stoull(S3WAKE_IMAGE_BASE, nullptr, 16));
  EXPECT_TRUE(coff_->getCharacteristics() & COFF::IMAGE_FILE_RELOCS_STRIPPED);
  EXPECT_FALSE(pe_->DLLCharacteristics & COFF::IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE);
}

TEST_F(ImageFormatTest, EntryPointIsS3WakeFilterEntry) {
  // The linker's map says where it placed the symbol; the header must agree.
  std::ifstream map(S3WAKE_IMAGE_MAP_PATH);
  ASSERT_TRUE(map) << "no linker map at " << S3WAKE_IMAGE_MAP_PATH;
  std::string line;
  std::uint64_t symbol_address = 0;
  while (std::getline(map, line)) {
    std::istringstream fields(line);
    std::string section_offset, name, address;
    if (fields >> section_offset >> name >> address && name == "_S3WakeFilterEntry") {
      symbol_address = std::stoull(address, nullptr, 16);
      break;
    }
  }
  ASSERT_NE(symbol_address, 0u) << "_S3WakeFilterEntry not in the map";
  EXPECT_EQ(pe_->ImageBase + pe_->AddressOfEntryPoint, symbol_address);
  const llvm::object::coff_section *text = coff_->getCOFFSection(*coff_->section_begin());
  EXPECT_GE(pe_->AddressOfEntryPoint, text->VirtualAddress);
  EXPECT_LT(pe_->AddressOfEntryPoint, text->VirtualAddress + text->VirtualSize);
}

TEST_F(ImageFormatTest, CarriesNoLinkTime) {
  // A time stamp would make every build of the same source differ.
  EXPECT_EQ(coff_->getTimeDateStamp(), 0u);
}

}  // namespace
