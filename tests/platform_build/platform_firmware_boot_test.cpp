// The firmware the kit built from source with the module in its DSC and FDF
// (scripts/platform-build.sh: OVMF, IA-32 PEI and X64 DXE, with the kit's
// own CpuIoPei as the PEI CPU I/O service) boots the S3 test guest:
//  - on the QEMU test bed, a wake the board answers 0x00 goes straight back
//    to S3 by the module's own writes, the next one (0x10) is let go, and
//    the guest resumes;
//  - on Debian's QEMU, 3 S3 cycles with exactly 4 dispatches (the boot's
//    and one per resume), the OS back each time.
// The fixtures in build/platform/ fail them: OVMF_CODE.without-module.fd,
// and OVMF_CODE.wrong-base.fd, whose module the PEI core never runs. Their
// runs on the test bed and on Debian's QEMU are tests of their own;
// S3WAKE_PLATFORM_FIRMWARE names a firmware image to run the two tests
// above on, to see them fail.
// They skip only when the firmware, the guest or the test bed was not built.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tests/docs/docs_run.h"
#include "tests/platform_build/kit_firmware.h"
#include "tests/real_firmware/floating_bus.h"
#include "tests/test_bed/test_bed_run.h"
#include "report_printer/model_words.h"

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;

const std::string kOut = PLATFORM_BUILD_DIR;

std::string Firmware() {
  const char *other = std::getenv("S3WAKE_PLATFORM_FIRMWARE");
  return other ? other : kOut + "/OVMF_CODE.fd";
}

std::string Missing(const std::vector<std::string> &paths) {
  for (const std::string &path : paths) {
    if (!fs::exists(path)) return path + " is missing (bash scripts/platform-build.sh, build-test-bed.sh)";
  }
  return "";
}

std::string Problems(const std::vector<std::string> &problems) {
  std::string out;
  for (const std::string &p : problems) out += "\n  " + p;
  return out;
}

OsCycleConfig GuestOn(const std::string &qemu, const std::string &dir) {
  OsCycleConfig c;
  c.Qemu = qemu;
  c.Firmware = Firmware();
  c.VarsTemplate = kOut + "/OVMF_VARS.fd";
  c.Kernel = GUEST_KERNEL;
  c.Initrd = GUEST_INITRD;
  c.Dir = std::string(QEMU_LOG_DIR) + "/" + dir;
  return c;
}

// On Debian's QEMU nothing answers at 0xCD6/0xCD7 or at the board's ports,
// so the module reads bases 0xFFFF and its sleep-type byte at 0x10000. The
// kit's CpuIoPei, as most platforms' CPU I/O services do, passes the
// address to the port instruction, which takes 16 bits of it: that read
// lands on port 0x0000 (the DMA controller) and returns what it returns.
// A window is the module's dispatch when it is the floating-bus dispatch
// with that one access so.
llvm::Expected<std::size_t> IsTheModuleBehindTheKitsCpuIo(llvm::ArrayRef<bus::BusAccess> window) {
  IoTrace expected = expect::Dispatch(FloatingBus(), /*sleep_byte_read=*/0xFF, /*re_suspend=*/false);
  std::optional<std::size_t> truncated;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].Port > 0xFFFF) {
      expected[i].Port &= 0xFFFF;
      truncated = i;
    }
  }
  const std::size_t n = std::min(window.size(), expected.size());
  IoTrace seen = bus::AsIoTrace(std::vector<bus::BusAccess>(window.begin(), window.begin() + n));
  if (truncated && *truncated < seen.size() && seen[*truncated].Op == expected[*truncated].Op &&
      seen[*truncated].Port == expected[*truncated].Port) {
    expected[*truncated].Data = seen[*truncated].Data;  // whatever the DMA controller answered
  }
  if (seen == expected) return expected.size();
  const std::size_t k = static_cast<std::size_t>(FirstDifference(seen, expected));
  return llvm::createStringError(llvm::inconvertibleErrorCode(), "access %zu is %s where the module makes %s", k + 1,
                                 k < seen.size() ? FormatAccess(seen[k]).c_str() : "the end of the window",
                                 FormatAccess(expected[k]).c_str());
}

// The board holds the boot awake (0x10), lets the first wake go back to S3
// (0x00), and holds the second (0x10): one sleep of the guest. The run on
// `firmware`, checked and told as a story.
struct TestBedOutcome {
  std::string Skip;
  TestBedReport Report;
};
// `docs_run`: the name under which the run is left for the pages, as what
// scripts/boot.sh --platform-build prints from its banner on (the same
// firmware, image, board and guest).
// The image the bus's dispatches are run against under emulation: the
// module as it sits in `firmware` (based there), taken out of it into `dir`;
// for a firmware without it, the package's own build.
std::string ImageIn(const std::string &firmware, const std::string &dir) {
  auto landing = kit::FindModule(firmware);
  if (!landing) {
    llvm::consumeError(landing.takeError());
    return kOut + "/S3WakeFilterPei.efi";
  }
  fs::create_directories(dir);
  const std::string path = dir + "/S3WakeFilterPei.efi";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(landing->Pe32Data.data()), static_cast<std::streamsize>(landing->Pe32Data.size()));
  return path;
}

TestBedOutcome RunOnTheTestBed(const std::string &firmware, const std::string &dir, const char *docs_run = nullptr) {
  TestBedOutcome out;
  if (docs_run) docs::ForgetRun(docs_run);
  out.Skip = Missing({TEST_BED_QEMU, firmware, kOut + "/OVMF_VARS.fd", GUEST_KERNEL, GUEST_INITRD});
  if (!out.Skip.empty()) return out;
  TestBedConfig c;
  c.Os = GuestOn(TEST_BED_QEMU, dir);
  c.Os.Firmware = firmware;
  const std::string image = ImageIn(firmware, c.Os.Dir);
  WakeScript script = llvm::cantFail(ScriptForWakes(llvm::cantFail(ParseBoardAnswers("00,10"))));
  c.Answers = script.Answers;
  c.Os.Cycles = script.GuestSleeps;
  auto loaded = ImageRunner::Load(image);
  if (!loaded) {
    out.Report.Problems.push_back(llvm::toString(loaded.takeError()));
    return out;
  }
  std::unique_ptr<ImageRunner> runner = std::move(*loaded);
  const TestBedRun run = RunTestBed(c);
  out.Report = CheckTestBed(run, c, *runner);
  std::ostringstream story;
  story << TestBedBanner(script, c.Os.Dir);
  PrintTestBedStory(story, out.Report);
  std::cout << story.str();
  if (docs_run) {
    EXPECT_TRUE(docs::WriteRun(docs_run, "bash scripts/boot.sh --platform-build", story.str(),
                               out.Report.Problems.empty() ? 0 : 1));
  }
  return out;
}

// Each route into the firmware, built once: the source INF with CLANGPDB
// (the firmware, whose run is also the pages' story), with GCC5, the binary
// INF with the shipped image, and the source INF moved by another PEIM.
struct Route {
  const char *name;
  const char *firmware;  // in build/platform/
  const char *docs_run;  // the name the pages know its run by, or null
};
void PrintTo(const Route &r, std::ostream *os) { *os << r.name; }

const Route kRoutes[] = {
    {"SourceInfClangpdb", "OVMF_CODE.fd", "boot-platform-build"},
    {"SourceInfGcc5", "OVMF_CODE.gcc5.fd", nullptr},
    {"BinaryInf", "OVMF_CODE.binary.fd", nullptr},
    {"Moved", "OVMF_CODE.moved.fd", nullptr},
};

class PlatformFirmwareOnTheTestBed : public ::testing::TestWithParam<Route> {};

TEST_P(PlatformFirmwareOnTheTestBed, WakeGoesBackToS3ThenTheNextResumes) {
  const bool other_firmware = std::getenv("S3WAKE_PLATFORM_FIRMWARE") != nullptr;
  const bool first = GetParam().docs_run != nullptr;
  const std::string firmware = first ? Firmware() : kOut + "/" + GetParam().firmware;
  const TestBedOutcome outcome =
      RunOnTheTestBed(firmware, std::string("PlatformFirmwareOnTheTestBed.") + GetParam().name,
                      other_firmware || !first ? nullptr : GetParam().docs_run);
  if (!outcome.Skip.empty()) GTEST_SKIP() << outcome.Skip;
  const TestBedReport &report = outcome.Report;
  EXPECT_TRUE(report.Problems.empty()) << Problems(report.Problems);
  ASSERT_EQ(report.Wakes.size(), 2u) << Problems(report.Problems);
  const Wake &back = report.Wakes[0], &resumed = report.Wakes[1];
  ASSERT_TRUE(back.Dispatch) << "no dispatch of the module in the first wake";
  EXPECT_EQ(back.Dispatch->OnBus, 20u);
  EXPECT_EQ(back.Dispatch->Dispatch.Machine.SleepTypeByte, 0x0C);
  EXPECT_TRUE(back.Dispatch->Dispatch.ReEnteredS3);
  EXPECT_TRUE(back.BackInS3) << "the VM did not go back to S3";
  EXPECT_FALSE(back.Resumed) << "the guest ran after a wake the board let go back to S3";
  ASSERT_TRUE(resumed.Dispatch);
  EXPECT_EQ(resumed.Dispatch->OnBus, 16u);
  EXPECT_EQ(resumed.Dispatch->Dispatch.Machine.BoardStatus, std::optional<std::uint8_t>(0x10));
  ASSERT_TRUE(resumed.Resumed);
  EXPECT_EQ(resumed.Resumed->Text, "s3guest: resumed 1");
  EXPECT_EQ(report.ReSuspends, 1);
  EXPECT_EQ(report.Resumes, 1);
  EXPECT_EQ(report.Dispatches, 3u);
  // The bases the module read on the bus are the chipset's own: OVMF's
  // PlatformPei programs the ACPI PM base at 0x600 before the module runs,
  // and the test bed's PM I/O registers give it back.
  EXPECT_EQ(back.Dispatch->Dispatch.Machine.Pm1EvtBase, 0x0600);
  EXPECT_EQ(back.Dispatch->Dispatch.Machine.Pm1CntBase, 0x0604);
  EXPECT_EQ(back.Dispatch->Dispatch.Machine.Gpe0Base, 0x0620);
}

INSTANTIATE_TEST_SUITE_P(Routes, PlatformFirmwareOnTheTestBed, ::testing::ValuesIn(kRoutes),
                         [](const auto &info) { return std::string(info.param.name); });

// The same board and guest on the fixtures: the firmware built without the
// module, and the one whose module was left at the base it was linked at
// (the PEI core never runs it). Nothing sends the wake back to S3: the guest
// resumes at once, and the run fails the checks above. So the re-suspend is
// the module's doing, and only where it sits where it runs.
TEST(PlatformFixturesOnTheTestBed, LetTheGuestResumeAtOnce) {
  for (const std::string name : {"OVMF_CODE.without-module.fd", "OVMF_CODE.wrong-base.fd"}) {
    SCOPED_TRACE(name);
    const TestBedOutcome outcome = RunOnTheTestBed(kOut + "/" + name, "PlatformFirmwareFixture." + name);
    if (!outcome.Skip.empty()) GTEST_SKIP() << outcome.Skip;
    const TestBedReport &report = outcome.Report;
    EXPECT_EQ(report.Dispatches, 0u);
    EXPECT_EQ(report.ReSuspends, 0);
    EXPECT_EQ(report.Resumes, 1);
    ASSERT_EQ(report.Wakes.size(), 1u);
    EXPECT_FALSE(report.Wakes[0].BackInS3);
    EXPECT_TRUE(report.Wakes[0].Resumed);
    EXPECT_THAT(report.Problems, ::testing::Contains(::testing::HasSubstr("did not go back to S3 before the OS ran")));
  }
}

// Where the module's code runs, from QEMU's own log of the blocks of code
// it executes (-d exec), kept to the module's bytes where its PE32 data sits
// in the PEI volume (-dfilter): for each dispatch, how many blocks ran there
// before its last access. On a resume the PEI core must run it there, in
// place (a PEI core shadows a PEIM on the S3 path only when the platform
// asks it to, and OVMF does not). On the cold boot the module is dispatched
// after permanent memory is installed, and a PEI core that shadows PEIMs on
// a normal boot (MdeModulePkg's default, OVMF's too) copies a relocatable
// one into memory and runs the copy: no block at the data's address.
TEST(PlatformFirmwareWhereItRuns, InPlaceOnTheResume) {
  const std::string firmware = kOut + "/OVMF_CODE.fd";
  const std::string why = Missing({TEST_BED_QEMU, firmware, kOut + "/OVMF_VARS.fd", GUEST_KERNEL, GUEST_INITRD});
  if (!why.empty()) GTEST_SKIP() << why;
  auto landing = kit::FindModule(firmware);
  ASSERT_TRUE(bool(landing)) << llvm::toString(landing.takeError());
  TestBedConfig c;
  c.Os = GuestOn(TEST_BED_QEMU, "PlatformFirmwareWhereItRuns");
  WakeScript script = llvm::cantFail(ScriptForWakes(llvm::cantFail(ParseBoardAnswers("00,10"))));
  c.Answers = script.Answers;
  c.Os.Cycles = script.GuestSleeps;
  const std::uint64_t from = landing->DataAddress, to = from + landing->Pe32Data.size();
  c.Os.ExtraArgs = {"-d", "exec", "-dfilter", fmt::format("0x{:X}..0x{:X}", from, to - 1)};
  c.Os.OtherLinesLog = c.Os.Dir + "/exec.log";
  fs::create_directories(c.Os.Dir);
  const TestBedRun run = RunTestBed(c);
  ASSERT_EQ(run.Os.Windows.size(), 3u) << "the boot's dispatch and one per wake; " << run.Os.TraceError;
  // "Trace 0: 0x7f... [00000000/00856e40/...]": the block's address is the
  // second field in the brackets.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;  // log line, address
  std::ifstream log(c.Os.OtherLinesLog);
  for (std::string line; std::getline(log, line);) {
    const std::size_t tab = line.find('\t'), open = line.find('['), slash = line.find('/', open);
    if (tab == std::string::npos || line.find("Trace ", tab) == std::string::npos || slash == std::string::npos) continue;
    blocks.emplace_back(std::stoull(line.substr(0, tab)), std::stoull(line.substr(slash + 1), nullptr, 16));
  }
  std::vector<std::size_t> in_place;
  std::uint64_t after = 0;
  for (const auto &window : run.Os.Windows) {
    std::size_t n = 0;
    for (const auto &[line, address] : blocks) {
      if (line > after && line < window.back().Line && address >= from && address < to) ++n;
    }
    in_place.push_back(n);
    after = window.back().Line;
  }
  std::printf("The module's PE32 data at 0x%08llX: blocks of its code run there: cold boot %zu, "
              "the wake it re-suspends %zu, the wake it lets resume %zu\n",
              static_cast<unsigned long long>(from), in_place[0], in_place[1], in_place[2]);
  RecordProperty("in_place_blocks", fmt::format("{},{},{}", in_place[0], in_place[1], in_place[2]));
  EXPECT_GT(in_place[1], 0u) << "the resume that re-suspends did not run the module in place";
  EXPECT_GT(in_place[2], 0u) << "the resume that goes on did not run the module in place";
}

TEST(PlatformFirmwareOnDebiansQemu, ThreeCyclesFourDispatches) {
  const std::string why = Missing({STOCK_QEMU, Firmware(), kOut + "/OVMF_VARS.fd", GUEST_KERNEL, GUEST_INITRD});
  if (!why.empty()) GTEST_SKIP() << why;
  OsCycleConfig c = GuestOn(STOCK_QEMU, "PlatformFirmwareOnDebiansQemu");
  c.Cycles = 3;
  const OsRun run = RunOsCycles(c);
  const OsCycleReport report = CheckOsCycles(run, c, IsTheModuleBehindTheKitsCpuIo);
  std::printf("%s", Summary(report, c).c_str());
  EXPECT_TRUE(report.Problems.empty()) << Problems(report.Problems);
  EXPECT_EQ(run.Windows.size(), 4u) << "dispatches of the module: the boot's and one per resume";
  ASSERT_EQ(report.Each.size(), 3u);
  for (const OsCycle &cycle : report.Each) {
    EXPECT_NE(cycle.Dispatch, nullptr) << "cycle " << cycle.Number;
    EXPECT_TRUE(cycle.Resumed) << "cycle " << cycle.Number;
  }
}

// The fixtures on Debian's QEMU, one S3 cycle each: the guest sleeps and
// resumes with no dispatch of the module, not on the boot and not on the
// resume, so the claim above (a dispatch on the boot and on each resume)
// does not hold on them: that test's checks fail.
TEST(PlatformFirmwareOnDebiansQemu, FixturesResumeWithNoDispatch) {
  for (const std::string name : {"OVMF_CODE.without-module.fd", "OVMF_CODE.wrong-base.fd"}) {
    SCOPED_TRACE(name);
    const std::string firmware = kOut + "/" + name;
    const std::string why = Missing({STOCK_QEMU, firmware, kOut + "/OVMF_VARS.fd", GUEST_KERNEL, GUEST_INITRD});
    if (!why.empty()) GTEST_SKIP() << why;
    OsCycleConfig c = GuestOn(STOCK_QEMU, "PlatformFirmwareFixtureOnDebiansQemu." + name);
    c.Firmware = firmware;
    c.Cycles = 1;
    const OsRun run = RunOsCycles(c);
    // Without a check of the module's dispatch, CheckOsCycles holds that
    // the trace shows no first access of the module at all.
    const OsCycleReport report = CheckOsCycles(run, c, nullptr);
    std::printf("%s", Summary(report, c).c_str());
    EXPECT_TRUE(report.Problems.empty()) << Problems(report.Problems);
    EXPECT_EQ(run.Windows.size(), 0u) << "the module's first access";
    ASSERT_EQ(report.Each.size(), 1u);
    EXPECT_TRUE(report.Each[0].Resumed) << "the guest did not resume";
    const OsCycleReport claim = CheckOsCycles(run, c, IsTheModuleBehindTheKitsCpuIo);
    EXPECT_THAT(claim.Problems, ::testing::Contains(::testing::HasSubstr("dispatch")))
        << "the checks of the firmware with the module hold on " << name;
  }
}

}  // namespace
}  // namespace s3wake::qemu
