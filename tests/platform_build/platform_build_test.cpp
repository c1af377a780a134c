// The module as the PI reference kit's own tools build and package it
// (scripts/platform-build.sh, results in build/platform/):
//  - the shipped image by a FILE PEIM statement: the firmware file `s3wake
//    ffs` writes, byte for byte; the binary INF through a rule, and the
//    source INF through OVMF's PEIM rule: the fields in which each differs;
//  - the image the kit compiles from the source INF: it keeps the contract,
//    behaves as the shipped image does, and its code is the same bytes;
//  - each firmware built from source, one per route (the source INF with
//    CLANGPDB and with GCC5, the binary INF, the source INF moved by another
//    PEIM): the module once in the PEI volume, based where its data sits,
//    keeping the contract there and when taken out; the firmware built
//    without it and the one whose module was left at the wrong base are
//    told apart by the same checks, and the wrong base failed its build.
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
#include "packaging/module_file.h"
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
  packaging::ModuleFfsOptions options;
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

// GCC5 builds the same INF: the kit links an ELF file and its GenFw makes
// the PE32 image, with no relocation to apply and, as the CLANGPDB link, not
// marked fixed; told (-z, in the INF) to write no debug directory naming the
// build folder, it keeps the contract too.
TEST_F(KitImage, Gcc5BuildKeepsTheContract) {
  TestFolder folder("kit_gcc5");
  const ToolRun check = RunIn(folder.Path(), kTool + " check " + kPackage + "/S3WakeFilterPei-gcc5.efi");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("All 9 properties hold")) << check.out;
  EXPECT_THAT(check.out, HasSubstr("characteristics 0x010E (executable), base 0x00000000, not fixed: no relocation to "
                                   "apply"));
  EXPECT_THAT(check.out, HasSubstr("PASS  directories: 16 directory entries, all empty"));
}

// ---- The firmware built from source ----------------------------------------------

using KitFirmware = PlatformBuildTest;

// Each route into the firmware, built once: the module is there once,
// based where its PE32 data sits, and keeps the contract there (`check` of
// the firmware, and of the image taken out of it).
struct Route {
  const char *name;
  const char *firmware;  // in build/platform/
};
void PrintTo(const Route &r, std::ostream *os) { *os << r.name; }

const Route kRoutes[] = {
    {"SourceInfClangpdb", "OVMF_CODE.fd"},
    {"SourceInfGcc5", "OVMF_CODE.gcc5.fd"},
    {"BinaryInf", "OVMF_CODE.binary.fd"},
    {"Moved", "OVMF_CODE.moved.fd"},
};

class KitFirmwareRoute : public PlatformBuildTest, public ::testing::WithParamInterface<Route> {};

TEST_P(KitFirmwareRoute, ModuleIsBasedWhereItSitsAndKeepsTheContract) {
  const std::string fd = kOut + "/" + GetParam().firmware;
  auto landing = FindModule(fd);
  ASSERT_TRUE(bool(landing)) << Why(landing.takeError());
  EXPECT_EQ(PlacementProblem(*landing), "");
  const std::string address = fmt::format("0x{:08X}", landing->DataAddress);

  TestFolder folder(std::string("kit_firmware_") + GetParam().name);
  const ToolRun in_place = RunIn(folder.Path(), kTool + " check " + fd);
  EXPECT_EQ(in_place.exit_code, 0) << in_place.out << in_place.err;
  EXPECT_THAT(in_place.out, HasSubstr("All 9 properties hold"));
  EXPECT_THAT(in_place.out, HasSubstr("ImageBase " + address + " is where its PE32 data sits"));
  EXPECT_THAT(in_place.out, HasSubstr("its PE32 data at " + address));

  std::ofstream(folder.Path() / "taken-out.efi", std::ios::binary)
      .write(reinterpret_cast<const char *>(landing->Pe32Data.data()), static_cast<std::streamsize>(landing->Pe32Data.size()));
  const ToolRun taken_out = RunIn(folder.Path(), kTool + " check " + (folder.Path() / "taken-out.efi").string());
  EXPECT_EQ(taken_out.exit_code, 0) << taken_out.out << taken_out.err;
  EXPECT_THAT(taken_out.out, HasSubstr("All 9 properties hold"));
  EXPECT_THAT(taken_out.out, HasSubstr("base " + address + ", not fixed: no relocation to apply"));
  EXPECT_THAT(s3wake::testing::ReadText(kOut + "/landings"),
              HasSubstr(fmt::format(" {} {}\n", address, address)))
      << "the script reported another address than the one the module sits at";
}

INSTANTIATE_TEST_SUITE_P(Routes, KitFirmwareRoute, ::testing::ValuesIn(kRoutes),
                         [](const auto &info) { return std::string(info.param.name); });

// Another PEIM ahead of the module moves it, and the flash tools base it
// where it lands, whatever the address.
TEST_F(KitFirmware, AModuleMovedByAnotherPeimIsBasedWhereItLands) {
  auto source = FindModule(kOut + "/OVMF_CODE.fd");
  auto moved = FindModule(kOut + "/OVMF_CODE.moved.fd");
  ASSERT_TRUE(source && moved);
  EXPECT_NE(source->DataAddress, moved->DataAddress);
  EXPECT_EQ(moved->ImageBase, moved->DataAddress);
  EXPECT_EQ(source->ImageBase, source->DataAddress);
}

// The fixtures: the module left at the base it was linked at (linked
// /FIXED, so the flash tools left it there) fails `check` of the firmware,
// and the one line that checks the built firmware failed its build; a
// firmware without the module has nothing to check.
TEST_F(KitFirmware, FixturesFailTheSameChecks) {
  auto wrong = FindModule(kOut + "/OVMF_CODE.wrong-base.fd");
  ASSERT_TRUE(bool(wrong)) << Why(wrong.takeError());
  EXPECT_THAT(PlacementProblem(*wrong), HasSubstr("but its PE32 data sits at"));
  TestFolder folder("kit_fixtures");
  const ToolRun check = RunIn(folder.Path(), kTool + " check " + kOut + "/OVMF_CODE.wrong-base.fd");
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("1 of 9 properties fail (run-in-place layout)"));
  EXPECT_THAT(check.err, HasSubstr(fmt::format("run-in-place layout: ImageBase 0x{:08X}, its PE32 data at 0x{:08X}: "
                                               "not based where it sits",
                                               wrong->ImageBase, wrong->DataAddress)));
  const std::string log = s3wake::testing::ReadText(kOut + "/logs/wrong-base.log");
  EXPECT_THAT(log, HasSubstr("not based where it sits"));
  EXPECT_THAT(log, HasSubstr("Postbuild process is not success"));
  EXPECT_THAT(log, HasSubstr("- Failed -"));

  auto none = FindModule(kOut + "/OVMF_CODE.without-module.fd");
  ASSERT_FALSE(bool(none));
  EXPECT_THAT(Why(none.takeError()), HasSubstr("no volume holds the file"));
  const ToolRun nothing = RunIn(folder.Path(), kTool + " check " + kOut + "/OVMF_CODE.without-module.fd");
  EXPECT_EQ(nothing.exit_code, 2) << nothing.out << nothing.err;
  EXPECT_THAT(nothing.err, HasSubstr("no volume holds the file A6455BC0-7B4F-428D-8207-575E30522C91"));
}

}  // namespace
}  // namespace s3wake::kit
