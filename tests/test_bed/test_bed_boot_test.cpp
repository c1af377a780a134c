// The re-suspend path in real firmware: Debian's X64 OVMF (IA-32 PEI) with
// the module and the test CPU I/O provider, the S3 test guest, and the QEMU
// test bed, whose chipset and board answer the module as its own do.
//
// One boot gives the evidence for every test of TestBedBootTest (a TCG boot
// is the dear part of CI): the guest sleeps five times, and the board's
// script holds the machine awake on the first wake, allows one re-suspend on
// the second sleep, two on the third, one (answering 0xEF: bit 4 clear,
// every other bit set) on the fourth, and is none (no device) on the fifth. Between
// the third sleep's two re-suspends the harness hot-plugs a DIMM in S3,
// raising GPE 3 for the next dispatch to clear. After its fifth resume the
// guest puts S3's sleep type back into PM1_CNT and reboots, and the board
// answers 0x00 to that boot. Every dispatch is
// checked against the image run under emulation on the machine the bus
// shows, as `s3wake qemu-trace` does; the tests then look at the wakes
// each is about. TestBedControlTest boots the firmware without the module.
// They skip only when the test bed or a firmware was not built.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

#include "tests/docs/docs_run.h"
#include "tests/test_bed/test_bed_run.h"

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;

constexpr int kCycles = 5;
// Each wake's answer, as scripts/boot.sh --test-bed --board-answers takes
// them (the boot answers 0x10 before them), and then the reboot's.
const char *const kWakeAnswers = "10,00,10,00,00,10,EF,30,none";
constexpr std::uint8_t kRebootAnswer = 0x00;
// The third sleep's first re-suspend, the second of the run.
constexpr int kRaiseGpeAt = 2;

class TestBedBootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    docs::ForgetRun("test-bed");
    for (const std::string path : {TEST_BED_QEMU, FIRMWARE_OS, OVMF_X64_VARS, GUEST_KERNEL, GUEST_INITRD, IMAGE}) {
      if (!fs::exists(path)) {
        why_ = new std::string(path + " is missing" +
                               (path == TEST_BED_QEMU ? " (bash scripts/build-test-bed.sh)" : " (it was not built)"));
        return;
      }
    }
    TestBedConfig c;
    c.Os.Qemu = TEST_BED_QEMU;
    c.Os.Firmware = FIRMWARE_OS;
    c.Os.VarsTemplate = OVMF_X64_VARS;
    c.Os.Kernel = GUEST_KERNEL;
    c.Os.Initrd = GUEST_INITRD;
    c.Os.Dir = std::string(QEMU_LOG_DIR) + "/TestBedBootTest";
    const WakeScript script = llvm::cantFail(ScriptForWakes(llvm::cantFail(ParseBoardAnswers(kWakeAnswers))));
    c.Os.Cycles = script.GuestSleeps;
    c.Os.Reboot = true;
    c.Os.Bound = std::chrono::seconds(150);  // about 60 s on two cores
    c.Answers = script.Answers;
    c.Answers.push_back(kRebootAnswer);
    c.RaiseGpeAtReSuspend = kRaiseGpeAt;
    auto runner = ImageRunner::Load(IMAGE);
    report_ = new TestBedReport;
    if (!runner) {
      report_->Problems.push_back(llvm::toString(runner.takeError()));
      return;
    }
    const TestBedRun run = RunTestBed(c);
    *report_ = CheckTestBed(run, c, **runner);
    // What boot.sh --test-bed prints for these wakes, and then this run's
    // own: the hot-plug in S3 and the reboot, which boot.sh does not make.
    std::ostringstream story;
    story << TestBedBanner(script, c.Os.Dir);
    PrintTestBedStory(story, *report_);
    std::cout << story.str();
    docs::WriteRun("test-bed", std::string("bash scripts/boot.sh --test-bed --board-answers ") + kWakeAnswers,
                   story.str(), report_->Problems.empty() ? 0 : 1);
    std::printf("QEMU ran %.1f s; its trace: %llu bytes, %llu port accesses, read from a FIFO\n", run.Os.Seconds,
                static_cast<unsigned long long>(run.Os.Counts.Bytes),
                static_cast<unsigned long long>(run.Os.Counts.PortAccesses));
  }
  static void TearDownTestSuite() {
    delete report_;
    delete why_;
    report_ = nullptr;
    why_ = nullptr;
  }
  void SetUp() override {
    if (why_) GTEST_SKIP() << *why_;
    ASSERT_NE(report_, nullptr);
  }

  // The wakes that followed the guest's sleep `cycle`, in order.
  static std::vector<const Wake *> WakesOf(int cycle) {
    std::vector<const Wake *> out;
    for (const Wake &w : report_->Wakes) {
      if (w.GuestCycle == cycle) out.push_back(&w);
    }
    return out;
  }

  static std::string Problems(const std::vector<std::string> &problems) {
    std::string out;
    for (const std::string &p : problems) out += "\n  " + p;
    return out;
  }

  static TestBedReport *report_;
  static std::string *why_;
};

TestBedReport *TestBedBootTest::report_ = nullptr;
std::string *TestBedBootTest::why_ = nullptr;

// Sleep 2: the board allows one re-suspend (0x00), then holds the machine
// awake (0x10).
TEST_F(TestBedBootTest, ReSuspendThenResume) {
  const std::vector<const Wake *> wakes = WakesOf(2);
  ASSERT_EQ(wakes.size(), 2u) << Problems(report_->Problems);
  const Wake &back = *wakes[0], &resumed = *wakes[1];
  EXPECT_TRUE(back.Problems.empty()) << Problems(back.Problems);
  EXPECT_TRUE(resumed.Problems.empty()) << Problems(resumed.Problems);

  // First resume: all 20 accesses, the image's on the same machine, and the
  // machine back in S3 before the OS ran.
  ASSERT_TRUE(back.Dispatch);
  EXPECT_TRUE(back.ByAlarm);
  EXPECT_EQ(back.Dispatch->OnBus, 20u);
  EXPECT_EQ(back.Dispatch->Dispatch.Machine.SleepTypeByte, 0x0C);
  EXPECT_EQ(back.Dispatch->Dispatch.Machine.BoardStatus, std::optional<std::uint8_t>(0x00));
  EXPECT_TRUE(back.Dispatch->Dispatch.ReEnteredS3);
  EXPECT_TRUE(back.BackInS3);
  EXPECT_FALSE(back.Resumed);

  // After system_wakeup: 16 accesses, and the guest's resume line.
  ASSERT_TRUE(resumed.Dispatch);
  EXPECT_FALSE(resumed.ByAlarm);
  EXPECT_EQ(resumed.Dispatch->OnBus, 16u);
  EXPECT_EQ(resumed.Dispatch->Dispatch.Machine.BoardStatus, std::optional<std::uint8_t>(0x10));
  EXPECT_FALSE(resumed.BackInS3);
  ASSERT_TRUE(resumed.Resumed);
  EXPECT_EQ(resumed.Resumed->Text, "s3guest: resumed 2");
}

// Sleep 5: no board device. The status reads 0xFF, the module goes on at
// once, and the OS comes back.
TEST_F(TestBedBootTest, NoBoardResumesAtOnce) {
  const std::vector<const Wake *> wakes = WakesOf(5);
  ASSERT_EQ(wakes.size(), 1u) << Problems(report_->Problems);
  const Wake &w = *wakes[0];
  EXPECT_TRUE(w.Problems.empty()) << Problems(w.Problems);
  EXPECT_EQ(w.Answer, std::nullopt);
  ASSERT_TRUE(w.Dispatch);
  EXPECT_EQ(w.Dispatch->Dispatch.Machine.BoardStatus, std::nullopt) << "a read of 0x1203 that did not float";
  EXPECT_EQ(w.Dispatch->OnBus, 16u);
  ASSERT_TRUE(w.Resumed);
  EXPECT_EQ(w.Resumed->Text, "s3guest: resumed 5");
}

// Every re-suspend leaves GPE 6 the only GPE enabled, and clears the GPE
// status and the wake's WAK_STS and PWRBTN_STS, read in S3: GPE0_EN holds
// 0x40, GPE0_STS is clear, and so are WAK_STS and PWRBTN_STS, which the wake
// had set (after an RTC alarm WAK_STS and RTC_STS, after system_wakeup
// WAK_STS and PWRBTN_STS). RTC_STS the module leaves as it is: after an RTC
// wake it still reads set in S3. PM1_EN is not read: QEMU's wake clears it,
// where the chipset keeps the OS's enables across S3, so the test bed cannot
// show what they do to a machine sent back to S3. The test bed keeps GPE0
// across the wake, and the run's checks hold that nothing but the module
// wrote PM1_STS or GPE0_STS between the wake and the re-suspend: the
// readings show the module's writes.
TEST_F(TestBedBootTest, ReSuspendsLeaveGpe6AloneAndNoWakeStatus) {
  int checked = 0, after_system_wakeup = 0;
  for (const Wake &w : report_->Wakes) {
    if (!w.BackInS3) continue;
    ++checked;
    after_system_wakeup += w.ByAlarm ? 0 : 1;
    EXPECT_TRUE(w.Problems.empty()) << Problems(w.Problems);
    ASSERT_TRUE(w.InS3) << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Error, "") << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Gpe0Base, 0x620) << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Gpe0En, 0x00000040u) << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Gpe0Sts, 0x00000000u) << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Pm1EvtBase, 0x600) << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Pm1Sts & 0x8100u, 0u) << "wake " << w.Number << ": PM1_STS 0x" << std::hex << w.InS3->Pm1Sts;
  }
  EXPECT_EQ(checked, 4);
  EXPECT_EQ(after_system_wakeup, 1) << "a re-suspend of a wake that set PWRBTN_STS";
}

// Sleep 3: back in S3 after the first wake, the hot-plug raises GPE 3; the
// next wake's dispatch writes all ones to GPE0_STS, and back in S3 it reads 0.
TEST_F(TestBedBootTest, AGpeRaisedInS3IsClearedByTheModule) {
  const std::vector<const Wake *> wakes = WakesOf(3);
  ASSERT_EQ(wakes.size(), 3u) << Problems(report_->Problems);
  const Wake &raised = *wakes[0], &cleared = *wakes[1];
  ASSERT_TRUE(raised.InS3);
  ASSERT_TRUE(raised.InS3->Gpe0StsRaised) << "no hot-plug after wake " << raised.Number;
  EXPECT_EQ(*raised.InS3->Gpe0StsRaised, 0x00000008u);
  ASSERT_TRUE(cleared.Dispatch);
  EXPECT_TRUE(cleared.Dispatch->Dispatch.ReEnteredS3);
  EXPECT_TRUE(cleared.Problems.empty()) << Problems(cleared.Problems);
  ASSERT_TRUE(cleared.InS3);
  EXPECT_EQ(cleared.InS3->Gpe0Sts, 0x00000000u);
}

// Each time the OS came back it wrote S0's sleep type to PM1_CNT (the DSDT's
// _S0), so that a reset while it runs finds no sleep type.
TEST_F(TestBedBootTest, TheOsWritesS0sSleepTypeBackOnEachResume) {
  int resumes = 0;
  for (const Wake &w : report_->Wakes) {
    if (!w.Resumed) continue;
    ++resumes;
    ASSERT_TRUE(w.S0Write) << "wake " << w.Number << Problems(w.Problems);
    EXPECT_EQ(w.S0Write->Value & 0x3C00u, 0u);
  }
  EXPECT_EQ(resumes, kCycles);
}

// After its fifth resume the guest leaves S3's sleep type in PM1_CNT, as an
// OS that never writes S0's back does (SLP_TYP 3 without SLP_EN: the byte
// reads 0x0C), and reboots through 0xCF9; the board answers 0x00. The reset
// clears SLP_TYP, so the reboot is a boot: the module reads sleep-type byte
// 0x00, lets it go on, and the guest comes up again. (A reset that kept
// SLP_TYP would have the module send the boot to S3.)
TEST_F(TestBedBootTest, ARebootAfterAResumeIsABoot) {
  ASSERT_TRUE(report_->Reboot) << Problems(report_->Problems);
  const RebootPass &p = *report_->Reboot;
  ASSERT_TRUE(p.SleepTypeLeft) << "no access to PM1_CNT's sleep-type byte before the reset";
  EXPECT_EQ(SleepTypeByteOf(*p.SleepTypeLeft), std::optional<std::uint8_t>(0x0C))
      << "trace line " << p.SleepTypeLeft->Line;
  EXPECT_FALSE(p.SleepTypeLeft->Write) << "the last access is the guest's read-back";
  ASSERT_TRUE(p.ResetControlWrite) << "the guest's reset did not go through 0xCF9";
  EXPECT_LT(p.SleepTypeLeft->Seconds, p.ResetControlWrite->Seconds);
  EXPECT_EQ(p.Answer, std::optional<std::uint8_t>(0x00));
  ASSERT_TRUE(p.Dispatch) << Problems(report_->Problems);
  EXPECT_EQ(p.Dispatch->Dispatch.Machine.SleepTypeByte, 0x00);
  EXPECT_EQ(p.Dispatch->Dispatch.Machine.BoardStatus, std::optional<std::uint8_t>(0x00));
  EXPECT_FALSE(p.Dispatch->Dispatch.ReEnteredS3);
  EXPECT_EQ(p.Dispatch->OnBus, 16u);
  EXPECT_FALSE(p.BackInS3);
  ASSERT_TRUE(p.UpAgain);
  EXPECT_NE(p.UpAgain->Text.find("after-reboot"), std::string::npos) << p.UpAgain->Text;
}

// Five sleeps, the whole script: every allowed re-suspend sent the VM back
// to S3, every refusal resumed the guest, and the dispatches are exactly
// the boot's, one per wake and the reboot's.
TEST_F(TestBedBootTest, FiveSleepsFollowTheBoardsScript) {
  EXPECT_TRUE(report_->Problems.empty()) << Problems(report_->Problems);
  EXPECT_EQ(report_->ReSuspends, 4);
  EXPECT_EQ(report_->Resumes, 5);
  EXPECT_EQ(report_->Wakes.size(), 9u);
  EXPECT_EQ(report_->Dispatches, 11u);  // and the reboot's
  ASSERT_EQ(report_->Wakes.size(), 9u);
  // Per wake, in order: went back to S3 (true) or resumed the OS (false).
  const bool back[] = {false, true, false, true, true, false, true, false, false};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(report_->Wakes[i].BackInS3.has_value(), back[i]) << "wake " << i + 1;
    EXPECT_EQ(report_->Wakes[i].Resumed.has_value(), !back[i]) << "wake " << i + 1;
  }
}

// ---- The control ----------------------------------------------------------------

// The same X64 OVMF and CPU I/O provider without the module, on the test bed
// with the board answering 0x00 at every wake. Nothing else in the firmware
// sends a wake back to S3, so the guest resumes every time: the re-suspends
// above are the module's doing. (S3WAKE_CONTROL_FIRMWARE=<the firmware with
// the module> shows this test failing.)
TEST(TestBedControlTest, WithoutTheModuleEveryWakeResumes) {
  const char *override_firmware = std::getenv("S3WAKE_CONTROL_FIRMWARE");
  const std::string firmware = override_firmware ? override_firmware : FIRMWARE_OS_CONTROL;
  for (const std::string &path : {std::string(TEST_BED_QEMU), firmware, std::string(OVMF_X64_VARS),
                                   std::string(GUEST_KERNEL), std::string(GUEST_INITRD)}) {
    if (!fs::exists(path)) GTEST_SKIP() << path << " is missing";
  }
  constexpr int kControlCycles = 2;
  TestBedConfig c;
  c.Os.Qemu = TEST_BED_QEMU;
  c.Os.Firmware = firmware;
  c.Os.VarsTemplate = OVMF_X64_VARS;
  c.Os.Kernel = GUEST_KERNEL;
  c.Os.Initrd = GUEST_INITRD;
  c.Os.Dir = std::string(QEMU_LOG_DIR) + "/TestBedControlTest";
  c.Os.Cycles = kControlCycles;
  c.Answers = {0x10, 0x00};
  const TestBedRun run = RunTestBed(c);
  const OsRun &os = run.Os;
  std::printf("QEMU ran %.1f s\n", os.Seconds);
  ASSERT_EQ(os.StartError, "");
  EXPECT_EQ(os.WhyStopped, "");
  EXPECT_TRUE(os.ExitedByItself);
  EXPECT_EQ(os.ExitStatus, std::optional<int>(0));
  std::string problems;
  for (const std::string &p : CheckGuestCycles(os, kControlCycles)) problems += "\n  " + p;
  EXPECT_EQ(problems, "") << "the guest did not resume every time";
  EXPECT_TRUE(run.FirmwareSuspends.empty()) << "the firmware sent " << run.FirmwareSuspends.size()
                                            << " wakes back to S3";
  EXPECT_EQ(os.Windows.size(), 0u) << "the module's first access, in a firmware without it";
  int sleeps = 0, wakes = 0, s3_entries = 0, board_accesses = 0;
  for (const QmpEvent &e : os.Events) {
    sleeps += e.Name == "SUSPEND" ? 1 : 0;
    wakes += e.Name == "WAKEUP" ? 1 : 0;
  }
  for (const bus::BusAccess &a : os.Watched) {
    // The guest's own entries into S3: SLP_EN with the chipset's SLP_TYP 3,
    // the sleep type the test bed keeps across the wake for the firmware.
    s3_entries += a.Write && a.Address == 0x604 && a.Size == 2 && (a.Value & 0x3C00u) == 0x2C00u ? 1 : 0;
    board_accesses += a.Address >= 0x1201 && a.Address <= 0x1203 ? 1 : 0;
  }
  EXPECT_EQ(sleeps, kControlCycles);
  EXPECT_EQ(wakes, kControlCycles);
  EXPECT_EQ(s3_entries, kControlCycles);
  EXPECT_EQ(board_accesses, 0) << "something asked the board";
}

}  // namespace
}  // namespace s3wake::qemu
