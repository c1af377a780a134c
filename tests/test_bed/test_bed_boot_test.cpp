// The re-suspend path in real firmware: Debian's X64 OVMF (IA-32 PEI) with
// the module and the test CPU I/O provider, the S3 test guest, and the QEMU
// test bed, whose chipset and board answer the module as its own do.
//
// One boot gives the evidence for every test here (a TCG boot is the dear
// part of CI): the guest sleeps five times, and the board's script holds the
// machine awake on the first wake, allows one re-suspend on the second
// sleep, two on the third, one (answering 0xEF: bit 4 clear, every other
// bit set) on the fourth, and is absent on the fifth. Every dispatch is
// checked against the image run under emulation on the machine the bus
// shows, as `s3wake qemu-trace` does; the tests then look at the wakes
// each is about. They skip only when the test bed was not built.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "tests/test_bed/test_bed_run.h"

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;

constexpr int kCycles = 5;
// The boot's answer, then each wake's.
const char *const kScript = "10,10,00,10,00,00,10,EF,30,absent";

class TestBedBootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
    c.Os.Cycles = kCycles;
    c.Answers = llvm::cantFail(ParseBoardAnswers(kScript));
    std::string error;
    auto runner = ImageRunner::Load(IMAGE, &error);
    report_ = new TestBedReport;
    if (!runner) {
      report_->Problems.push_back(error);
      return;
    }
    const TestBedRun run = RunTestBed(c);
    *report_ = CheckTestBed(run, c, *runner);
    PrintTestBedStory(std::cout, *report_);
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
TEST_F(TestBedBootTest, BoardAbsentResumesAtOnce) {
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

// Every re-suspend leaves GPE 6 the only wake event: GPE0_EN holds 0x40 and
// GPE0_STS is clear, read in S3. (QEMU raises no GPE on a wake, so the
// status was clear before too; the bus shows the module's all-ones write.)
TEST_F(TestBedBootTest, Gpe6AloneAfterEachReSuspend) {
  int checked = 0;
  for (const Wake &w : report_->Wakes) {
    if (!w.BackInS3) continue;
    ++checked;
    ASSERT_TRUE(w.InS3) << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Error, "") << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Gpe0Base, 0x620) << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Gpe0En, 0x00000040u) << "wake " << w.Number;
    EXPECT_EQ(w.InS3->Gpe0Sts, 0x00000000u) << "wake " << w.Number;
  }
  EXPECT_EQ(checked, 4);
}

// Five sleeps, the whole script: every allowed re-suspend sent the VM back
// to S3, every refusal resumed the guest, and the dispatches are exactly
// the boot's and one per wake.
TEST_F(TestBedBootTest, FiveSleepsFollowTheBoardsScript) {
  EXPECT_TRUE(report_->Problems.empty()) << Problems(report_->Problems);
  EXPECT_EQ(report_->ReSuspends, 4);
  EXPECT_EQ(report_->Resumes, 5);
  EXPECT_EQ(report_->Wakes.size(), 9u);
  EXPECT_EQ(report_->Dispatches, 10u);
  ASSERT_EQ(report_->Wakes.size(), 9u);
  // Per wake, in order: went back to S3 (true) or resumed the OS (false).
  const bool back[] = {false, true, false, true, true, false, true, false, false};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(report_->Wakes[i].BackInS3.has_value(), back[i]) << "wake " << i + 1;
    EXPECT_EQ(report_->Wakes[i].Resumed.has_value(), !back[i]) << "wake " << i + 1;
  }
}

}  // namespace
}  // namespace s3wake::qemu
