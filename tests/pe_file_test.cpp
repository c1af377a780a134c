// The PE reader takes every real image it will meet (both toolchains' builds,
// PE32+, relocations, a symbol table, zero-filled data, every PE32 section in
// both of Debian's OVMF images), the PEIM rules take every PEIM OVMF runs,
// and the edits give what a linker or a loader would.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <llvm/Support/Endian.h>

#include "firmware_volume/firmware_volume.h"
#include "image_check/image_check.h"
#include "pe/pe_edits.h"
#include "pe/pe_file.h"
#include "support/text.h"
#include "tests/firmware_volume/fv_test_support.h"
#include "report_printer/check_words.h"
#include "report_printer/printer.h"

namespace s3wake::pe {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

PeFile Load(const std::string &path) {
  auto file = LoadPeFile(path);
  if (!file) {
    ADD_FAILURE() << llvm::toString(file.takeError());
    return {};
  }
  return std::move(*file);
}

// ---- What the build makes ---------------------------------------------------------

struct BuiltImage {
  const char *name;
  std::string path;
};
void PrintTo(const BuiltImage &c, std::ostream *os) { *os << c.name; }

std::vector<BuiltImage> BuiltImages() {
  std::vector<BuiltImage> images = {
      {"Clang", S3WAKE_IMAGE_PATH},
      {"Mingw", S3WAKE_MINGW_IMAGE_PATH},
      {"ClangOddBase", S3WAKE_ODD_BASE_IMAGE},
      {"MingwOddBase", S3WAKE_ODD_BASE_MINGW_IMAGE},
      {"CpuIoProvider", CPU_IO_PROVIDER_EFI},  // base relocations, read-only data
      {"Pe32Plus", std::string(FAULTY_IMAGE_DIR) + "/pe32plus.efi"},
      {"ZeroFilledData", std::string(FAULTY_IMAGE_DIR) + "/writes_global.efi"},
      {"SymbolTable", std::string(WRONG_IMAGE_DIR) + "/symbols_module.efi"},
  };
  return images;
}

class BuiltImageTest : public ::testing::TestWithParam<BuiltImage> {};

TEST_P(BuiltImageTest, ReaderTakesIt) {
  auto file = LoadPeFile(GetParam().path);
  ASSERT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError());
  EXPECT_FALSE(file->Sections().empty());
}

INSTANTIATE_TEST_SUITE_P(Images, BuiltImageTest, ::testing::ValuesIn(BuiltImages()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PeReader, NamesTheEntryFromTheFilesOwnSymbolTable) {
  const PeFile with = Load(std::string(WRONG_IMAGE_DIR) + "/symbols_module.efi");
  EXPECT_EQ(with.SymbolAt(with.Header().AddressOfEntryPoint), "_S3WakeFilterEntry");
  const PeFile stripped = Load(S3WAKE_IMAGE_PATH);
  EXPECT_EQ(stripped.SymbolAt(stripped.Header().AddressOfEntryPoint), std::nullopt);
}

// ---- Debian's OVMF images ---------------------------------------------------------------

struct Pe32Section {
  std::string where;  // "file <GUID>"
  std::uint8_t file_type;
  llvm::ArrayRef<std::uint8_t> body;
};

// Every PE32 section of every file, in every volume and every volume inside one.
void CollectPe32(const fv::Volume &volume, std::vector<Pe32Section> *out) {
  for (const fv::File &f : volume.Files) {
    fv::ForEachSection(f.Sections, [&](const fv::Section &s) {
      if (s.Type == EFI_SECTION_PE32) out->push_back({"file " + fv::FormatGuid(f.Name), f.Type, s.Body});
      if (s.Nested) CollectPe32(*s.Nested, out);
    });
  }
}

class OvmfTest : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    auto image = fv::ReadFirmwareImage(fv::testing::ReadBytes(GetParam()));
    ASSERT_TRUE(static_cast<bool>(image)) << llvm::toString(image.takeError());
    image_ = std::move(*image);
    for (const fv::Volume &v : image_->Volumes) CollectPe32(v, &sections_);
  }
  std::unique_ptr<fv::FirmwareImage> image_;
  std::vector<Pe32Section> sections_;
};

TEST_P(OvmfTest, ReaderTakesEveryPe32Section) {
  std::size_t pe32 = 0, pe32plus = 0;
  for (const Pe32Section &s : sections_) {
    auto file = ParsePeFile(s.body, s.where);
    if (!file) {
      ADD_FAILURE() << llvm::toString(file.takeError());
      continue;
    }
    ++(file->Header().Pe32Plus() ? pe32plus : pe32);
  }
  std::printf("%s: %zu PE32 and %zu PE32+ images\n", GetParam(), pe32, pe32plus);
  EXPECT_GE(pe32, 15u) << "SEC, the PEI core and the PEIMs at least";
  if (std::string(GetParam()).find("OVMF32") == std::string::npos) {
    EXPECT_GT(pe32plus, 100u) << "the x64 firmware's DXE drivers";
  }
}

TEST_P(OvmfTest, PeimRulesTakeEveryPeimItHolds) {
  std::size_t peims = 0;
  for (const Pe32Section &s : sections_) {
    if (s.file_type != EFI_FV_FILETYPE_PEIM) continue;
    auto file = ParsePeFile(s.body, s.where);
    ASSERT_TRUE(static_cast<bool>(file)) << llvm::toString(file.takeError());
    ++peims;
    if (llvm::Error e = image_check::CheckIntake(*file, image_check::Rules::kPeim)) {
      ADD_FAILURE() << report::ErrorLine(std::move(e));
    }
  }
  EXPECT_GE(peims, 10u);
}

INSTANTIATE_TEST_SUITE_P(Images, OvmfTest,
                         ::testing::Values("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
                                           "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"),
                         [](const auto &info) {
                           return std::string(info.param).find("OVMF32") != std::string::npos ? "Ia32" : "X64";
                         });

// ---- The rules a PEIM and the module are held to ------------------------------------

TEST(IntakeRules, TheProviderIsAPeimButNotTheModule) {
  // It keeps its relocations and has read-only data: a PEIM a core runs,
  // but not an image the module's contract allows.
  const PeFile provider = Load(CPU_IO_PROVIDER_EFI);
  EXPECT_FALSE(static_cast<bool>(image_check::CheckIntake(provider, image_check::Rules::kPeim)));
  llvm::Error as_module = image_check::CheckIntake(provider, image_check::Rules::kModule);
  ASSERT_TRUE(static_cast<bool>(as_module));
  EXPECT_THAT(report::ErrorLine(std::move(as_module)),
              HasSubstr("breaks the image contract: PE header: characteristics 0x0102: relocations not stripped"));
  for (const char *module : {S3WAKE_IMAGE_PATH, S3WAKE_MINGW_IMAGE_PATH, S3WAKE_ODD_BASE_IMAGE}) {
    EXPECT_FALSE(static_cast<bool>(image_check::CheckIntake(Load(module), image_check::Rules::kModule))) << module;
  }
}

TEST(IntakeRules, ZeroFilledDataIsNoRunInPlaceLayout) {
  llvm::Error e = image_check::CheckIntake(Load(std::string(FAULTY_IMAGE_DIR) + "/writes_global.efi"),
                                           image_check::Rules::kPeim);
  ASSERT_TRUE(static_cast<bool>(e));
  EXPECT_THAT(report::ErrorLine(std::move(e)),
              HasSubstr("run-in-place layout: .data has 0 bytes in the file but 4 in memory"));
}

// ---- Edits ----------------------------------------------------------------------------

TEST(PeEdits, SetImageBaseGivesWhatTheLinkerGivesAtThatBase) {
  // GNU ld keeps a CheckSum, lld-link writes 0: both must come out as the
  // same sources linked at the other base.
  const std::pair<const char *, const char *> builds[] = {
      {S3WAKE_IMAGE_PATH, S3WAKE_ODD_BASE_IMAGE},
      {S3WAKE_MINGW_IMAGE_PATH, S3WAKE_ODD_BASE_MINGW_IMAGE},
  };
  for (const auto &[image, linked_there] : builds) {
    SCOPED_TRACE(image);
    auto moved = SetImageBase(Load(image), std::stoul(S3WAKE_ODD_IMAGE_BASE, nullptr, 16));
    ASSERT_TRUE(static_cast<bool>(moved)) << llvm::toString(moved.takeError());
    EXPECT_EQ(moved->Bytes(), Load(linked_there).Bytes());
  }
}

TEST(PeEdits, RebaseFixesEveryRelocatedWordAndNothingElse) {
  const PeFile original = Load(CPU_IO_PROVIDER_EFI);
  ASSERT_FALSE(original.Relocations().empty());
  const std::uint64_t base = original.Header().ImageBase + 0x123460;
  auto moved = Rebase(original, base);
  ASSERT_TRUE(static_cast<bool>(moved)) << llvm::toString(moved.takeError());
  EXPECT_EQ(moved->Header().ImageBase, base);
  // Bytes that may change: ImageBase, and the words the relocations name.
  std::vector<bool> may_change(original.Bytes().size(), false);
  const std::uint64_t field = original.OffsetOf(Field::kImageBase);
  for (std::uint64_t i = field; i < field + 4; ++i) may_change[i] = true;
  for (const BaseRelocation &r : original.Relocations()) {
    ASSERT_EQ(r.Type, llvm::COFF::IMAGE_REL_BASED_HIGHLOW);
    const std::uint64_t at = *original.FileOffsetOf(r.Rva, 4);
    EXPECT_EQ(llvm::support::endian::read32le(&moved->Bytes()[at]) - llvm::support::endian::read32le(&original.Bytes()[at]),
              0x123460u)
        << fmt::format("RVA 0x{:X}", r.Rva);
    for (std::uint64_t i = at; i < at + 4; ++i) may_change[i] = true;
  }
  for (std::size_t i = 0; i < may_change.size(); ++i) {
    if (!may_change[i]) EXPECT_EQ(moved->Bytes()[i], original.Bytes()[i]) << fmt::format("byte 0x{:X}", i);
  }
  // And back again: the file it was.
  auto back = Rebase(*moved, original.Header().ImageBase);
  ASSERT_TRUE(static_cast<bool>(back)) << llvm::toString(back.takeError());
  EXPECT_EQ(back->Bytes(), original.Bytes());
}

TEST(PeEdits, ARunInPlaceImageLaidOutIsItsFileUpToTheEndOfItsCode) {
  // The linker pads the code to the file alignment; a loader copies only
  // VirtualSize bytes and zero-fills the rest.
  const PeFile image = Load(S3WAKE_IMAGE_PATH);
  auto memory = MemoryImage(image, 1u << 20);
  ASSERT_TRUE(static_cast<bool>(memory)) << llvm::toString(memory.takeError());
  ASSERT_EQ(image.Sections().size(), 1u);
  const Section &code = image.Sections().front();
  const std::size_t end = code.VirtualAddress + code.VirtualSize;
  ASSERT_EQ(memory->size(), image.Bytes().size());
  EXPECT_EQ(llvm::ArrayRef<std::uint8_t>(*memory).take_front(end), image.Bytes().take_front(end));
  EXPECT_THAT(std::vector<std::uint8_t>(memory->begin() + static_cast<long>(end), memory->end()),
              ::testing::Each(0));
  auto too_big = MemoryImage(image, image.Header().SizeOfImage - 1);
  ASSERT_FALSE(static_cast<bool>(too_big));
  EXPECT_THAT(llvm::toString(too_big.takeError()), HasSubstr("more than the 0x2FF bytes laid out here"));
}

// ---- What reaches a report ------------------------------------------------------------

TEST(Printable, EscapesEveryByteThatIsNotPrintableAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {".text", ".text"},
      {std::string("\xFF\xFF\x01", 3), "\\xFF\\xFF\\x01"},
      {"\x1B[2J", "\\x1B[2J"},     // a terminal's escape
      {"a\\b", "a\\x5Cb"},         // so that an escape in the file cannot pass for ours
      {"\xC3\xA9", "\\xC3\\xA9"},  // UTF-8 too: a section name is ASCII
      {"\x7F", "\\x7F"},
  };
  for (const auto &[bytes, shown] : cases) EXPECT_EQ(Printable(bytes), shown);
}

}  // namespace
}  // namespace s3wake::pe
