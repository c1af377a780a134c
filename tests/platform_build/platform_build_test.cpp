// The module as the PI reference kit's own tools build and package it
// (scripts/platform-build.sh, results in build/platform/):
//  - the shipped image by a FILE PEIM statement: the firmware file `s3wake
//    ffs` writes, byte for byte; the binary INF through a rule, and the
//    source INF through OVMF's PEIM rule: the fields in which each differs;
//  - the image the kit compiles from the source INF: it keeps the contract,
//    behaves as the shipped image does, and its code is the same bytes;
//  - the firmware built from source: the module once in the PEI volume,
//    based where its data sits, and keeping the contract when taken out;
//    the firmware built without it and the one whose module was left at the
//    wrong base are told apart by the same checks.
// They skip only when scripts/platform-build.sh has not run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "firmware_volume/peim_ffs.h"
#include "pe/pe_file.h"
#include "support/files.h"
#include "tests/platform_build/kit_firmware.h"
#include "tests/tool_run.h"
#include "wake_filter/module_identity.h"

namespace s3wake::kit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using s3wake::testing::RunIn;
using s3wake::testing::ToolRun;
using s3wake::testing::TestFolder;

const std::string kOut = PLATFORM_BUILD_DIR;
const std::string kPackage = kOut + "/package";
const std::string kTool = S3WAKE_TOOL_PATH;

std::string Why(llvm::Error error) { return llvm::toString(std::move(error)); }

class PlatformBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kOut + "/manifest")) GTEST_SKIP() << kOut << " is missing: run bash scripts/platform-build.sh";
  }
};

// The module's one file in a volume the kit built, or the test fails.
std::vector<std::uint8_t> FileBytes(const fv::FirmwareImage &image) {
  const auto files = FindFiles(image, module::kFileGuid);
  if (files.size() != 1) {
    ADD_FAILURE() << "the module's file is there " << files.size() << " times";
    return {};
  }
  return {files[0]->Bytes.begin(), files[0]->Bytes.end()};
}

// ---- Firmware files -----------------------------------------------------------

using KitFirmwareFile = PlatformBuildTest;

// `s3wake ffs` on the image the kit's FILE statement took: the same bytes.
TEST_F(KitFirmwareFile, FileStatementGivesTheFileThatFfsWrites) {
  TestFolder folder("kit_ffs");
  const ToolRun run =
      RunIn(folder.Path(), kTool + " ffs " + kPackage + "/shipped.efi --output " + (folder.Path() / "ours.ffs").string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string ours = s3wake::testing::ReadText(folder.Path() / "ours.ffs");

  auto volume = ReadFirmware(kPackage + "/S3WAKE_FILE.Fv");
  ASSERT_TRUE(bool(volume)) << Why(volume.takeError());
  const std::vector<std::uint8_t> kits = FileBytes(**volume);
  EXPECT_EQ(std::string(kits.begin(), kits.end()), ours)
      << "the kit's file (" << kits.size() << " bytes) is not the one s3wake ffs writes (" << ours.size() << ")";
}

// The two rule routes, each against `s3wake ffs` of the image it carries,
// field by field. A platform's PEIM rule writes no CheckSum, so the file's
// attributes lack the data checksum bit (0x40) and its data checksum is the
// fixed 0xAA; the header checksum follows; and the build number the VERSION
// section gets from $(BUILD_NUMBER) is 0 where the module's is 1. The
// depex, the pad section, the image, the UI name and the version string are
// the same. (The binary INF's depex comes through only because it is a
// PEI_DEPEX file: a [Depex] section in a binary INF is ignored.)
TEST_F(KitFirmwareFile, RuleRoutesDifferInTheseFieldsOnly) {
  const std::vector<std::string> differing = {"attributes", "header checksum", "data checksum",
                                              "VERSION build number"};
  for (const std::string &route : {std::string("S3WAKE_RULE"), std::string("S3WAKE_SOURCE")}) {
    SCOPED_TRACE(route);
    // The binary INF carries the shipped image; the source INF the kit's.
    const std::string image = route == "S3WAKE_RULE" ? "shipped.efi" : "S3WakeFilterPei.efi";
    TestFolder folder("kit_rule");
    const ToolRun run = RunIn(folder.Path(), kTool + " ffs " + kPackage + "/" + image + " --output " +
                                                 (folder.Path() / "ours.ffs").string());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto ours_bytes = files::ReadInput((folder.Path() / "ours.ffs").string(), 1 << 20);
    ASSERT_TRUE(bool(ours_bytes)) << Why(ours_bytes.takeError());
    std::deque<fv::Bytes> arena;
    auto ours = fv::ReadFile({*ours_bytes, "ours.ffs"}, true, &arena);
    ASSERT_TRUE(bool(ours)) << Why(ours.takeError());

    auto volume = ReadFirmware(kPackage + "/" + route + ".Fv");
    ASSERT_TRUE(bool(volume)) << Why(volume.takeError());
    const auto files = FindFiles(**volume, module::kFileGuid);
    ASSERT_EQ(files.size(), 1u);
    const std::vector<FieldDifference> found = DifferingFields(*ours, *files[0]);
    EXPECT_EQ(Names(found), differing) << "s3wake ffs / the kit: " << Describe(found);
    ASSERT_EQ(found.size(), differing.size());
    EXPECT_EQ(found[0].A + " / " + found[0].B, "0x50 / 0x10");
    EXPECT_EQ(found[2].B, "0xAA");
    EXPECT_EQ(found[3].A + " / " + found[3].B, "0x0001 / 0x0000");
  }
}

// The comparison names what differs: a file made with another version build
// number and another depex.
TEST_F(KitFirmwareFile, DifferingFieldsNamesEachChange) {
  auto image = pe::LoadPeFile(kPackage + "/shipped.efi");
  ASSERT_TRUE(bool(image)) << Why(image.takeError());
  fv::PeimFfsOptions options;
  auto ours = fv::MakePeimFfs(*image, options);
  ASSERT_TRUE(bool(ours)) << Why(ours.takeError());
  options.VersionBuild = 7;
  options.Depex = fv::TrueDepex();
  auto other = fv::MakePeimFfs(*image, options);
  ASSERT_TRUE(bool(other)) << Why(other.takeError());
  std::deque<fv::Bytes> arena;
  auto a = fv::ReadFile({ours->File, "a"}, true, &arena);
  auto b = fv::ReadFile({other->File, "b"}, true, &arena);
  ASSERT_TRUE(a && b);
  const std::vector<FieldDifference> found = DifferingFields(*a, *b);
  EXPECT_THAT(Names(found), ::testing::IsSupersetOf({"data checksum", "PEI_DEPEX data", "VERSION build number"}))
      << Describe(found);
  EXPECT_TRUE(DifferingFields(*a, *a).empty());
}

// ---- The image the kit compiles -------------------------------------------------

using KitImage = PlatformBuildTest;

TEST_F(KitImage, KeepsTheContractAndBehavesAsTheShippedImage) {
  TestFolder folder("kit_image");
  const ToolRun check = RunIn(folder.Path(), kTool + " check " + kPackage + "/S3WakeFilterPei.efi");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("All 9 properties hold"));

  const ToolRun diff =
      RunIn(folder.Path(), kTool + " diff " + kPackage + "/shipped.efi " + kPackage + "/S3WakeFilterPei.efi");
  EXPECT_THAT(diff.out, HasSubstr("Behaviour: the images agree on all 71576 dispatches compared."));
  EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
}

TEST_F(KitImage, CodeIsTheShippedImagesByteForByte) {
  auto kits = pe::LoadPeFile(kPackage + "/S3WakeFilterPei.efi");
  auto shipped = pe::LoadPeFile(kPackage + "/shipped.efi");
  ASSERT_TRUE(kits && shipped);
  ASSERT_EQ(kits->Sections().size(), 1u);
  ASSERT_EQ(shipped->Sections().size(), 1u);
  EXPECT_EQ(kits->Sections()[0].Name, ".text");
  const auto a = kits->Contents(kits->Sections()[0]), b = shipped->Contents(shipped->Sections()[0]);
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin(), a.end()), std::vector<std::uint8_t>(b.begin(), b.end()));
}

// GCC5 builds the same INF, and the code keeps the contract; but the kit
// links an ELF file and its GenFw makes the PE32 image: it does not mark the
// image relocation-free, and it writes a debug directory that names the
// build folder.
TEST_F(KitImage, Gcc5BuildFailsTheseProperties) {
  TestFolder folder("kit_gcc5");
  const ToolRun check = RunIn(folder.Path(), kTool + " check " + kPackage + "/S3WakeFilterPei-gcc5.efi");
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("2 of 9 properties fail (PE header, directories)")) << check.out;
  EXPECT_THAT(check.out, HasSubstr("FAIL  PE header: characteristics 0x010E: relocations not stripped"));
  EXPECT_THAT(check.out, HasSubstr("FAIL  directories: debug directory at RVA"));
}

// ---- The firmware built from source ----------------------------------------------

using KitFirmware = PlatformBuildTest;

TEST_F(KitFirmware, ModuleSitsWhereItRunsAndKeepsTheContract) {
  auto landing = FindModule(kOut + "/OVMF_CODE.fd");
  ASSERT_TRUE(bool(landing)) << Why(landing.takeError());
  EXPECT_EQ(PlacementProblem(*landing), "");
  const std::string address = fmt::format("0x{:08X}", landing->DataAddress);
  EXPECT_THAT(s3wake::testing::ReadText(kOut + "/manifest"), HasSubstr("address: " + address + "\n"))
      << "the script reported another address than the one the module sits at";

  TestFolder folder("kit_firmware");
  std::ofstream(folder.Path() / "taken-out.efi", std::ios::binary)
      .write(reinterpret_cast<const char *>(landing->Image.data()), static_cast<std::streamsize>(landing->Image.size()));
  const ToolRun check = RunIn(folder.Path(), kTool + " check " + (folder.Path() / "taken-out.efi").string());
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("All 9 properties hold"));
  EXPECT_THAT(check.out, HasSubstr("base " + address + " fixed"));
}

// The fixtures: the same checks catch a module left at the base it was
// linked at, and a firmware without the module.
TEST_F(KitFirmware, FixturesFailTheSameChecks) {
  auto wrong = FindModule(kOut + "/OVMF_CODE.wrong-base.fd");
  ASSERT_TRUE(bool(wrong)) << Why(wrong.takeError());
  EXPECT_THAT(PlacementProblem(*wrong), HasSubstr("ImageBase 0xFFFC0000, but its PE32 data sits at"));

  auto none = FindModule(kOut + "/OVMF_CODE.without-module.fd");
  ASSERT_FALSE(bool(none));
  EXPECT_THAT(Why(none.takeError()), HasSubstr("is there 0 times"));
}

}  // namespace
}  // namespace s3wake::kit
