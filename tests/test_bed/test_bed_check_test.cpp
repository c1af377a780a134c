// The test bed's run checks on runs made up here, without QEMU: a run as
// the real one goes passes, and each way the re-suspend path can go wrong is
// caught, named in a problem. The dispatches in them are the image's own,
// run under emulation on the machine each wake shows, and laid on the bus
// with the regions QEMU's test bed names.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "simulator/dispatch.h"
#include "tests/test_bed/test_bed_run.h"

namespace s3wake::qemu {
namespace {

// ---- The board's script ---------------------------------------------------------

struct ParseCase {
  const char *Text;
  std::vector<BoardAnswer> Answers;  // empty: refused
};

TEST(BoardAnswersTest, ParsesHexBytesAndNone) {
  const ParseCase cases[] = {
      {"00,10,none", {0x00, 0x10, std::nullopt}},
      {"0xEF,0X1f,f", {0xEF, 0x1F, 0x0F}},
      {"none", {std::nullopt}},
      {"NONE,00", {std::nullopt, 0x00}},  // the board syntax of every tool
      {"", {}},      {"zz", {}},     {"100", {}},  {"10,,00", {}},
      {"0x", {}},    {"abs", {}},    {"-1", {}},   {"10 ", {}},
  };
  for (const ParseCase &c : cases) {
    auto parsed = ParseBoardAnswers(c.Text);
    if (c.Answers.empty()) {
      ASSERT_FALSE(static_cast<bool>(parsed)) << "'" << c.Text << "' accepted";
      EXPECT_EQ(llvm::toString(parsed.takeError()).rfind("board answer ", 0), 0u);
    } else {
      ASSERT_TRUE(static_cast<bool>(parsed)) << "'" << c.Text << "': " << llvm::toString(parsed.takeError());
      EXPECT_EQ(*parsed, c.Answers) << "'" << c.Text << "'";
    }
  }
}

TEST(BoardAnswersTest, TheWakesAnswersGiveTheBootsAnswerAndOneSleepPerAnswerThatHoldsTheMachineAwake) {
  struct Case {
    const char *Wakes;
    const char *Answers;  // nullptr: refused
    int Cycles;
  };
  const Case cases[] = {
      {"00,00,10", "10,00,00,10", 1},
      {"10", "10,10", 1},
      {"10,EF,30,none", "10,10,EF,30,none", 3},
      {"00", nullptr, 0},        // the first wake would go back to S3 for ever
      {"00,10,00", nullptr, 0},  // the last 0x00 repeats: a later sleep would never end
      {"10,EF", nullptr, 0},
  };
  for (const Case &c : cases) {
    auto script = ScriptForWakes(llvm::cantFail(ParseBoardAnswers(c.Wakes)));
    if (c.Answers == nullptr) {
      ASSERT_FALSE(static_cast<bool>(script)) << c.Wakes << " accepted";
      EXPECT_NE(llvm::toString(script.takeError()).find("allows a re-suspend and the board repeats it"),
                std::string::npos)
          << c.Wakes;
      continue;
    }
    ASSERT_TRUE(static_cast<bool>(script)) << c.Wakes << ": " << llvm::toString(script.takeError());
    EXPECT_EQ(FormatBoardAnswers(script->Answers), c.Answers) << c.Wakes;
    EXPECT_EQ(script->GuestSleeps, c.Cycles) << c.Wakes;
  }
}

struct PlayCase {
  const char *Script;  // the boot's answer first
  int Cycles;
  int ReSuspends, Resumes;  // -1: refused
};

TEST(BoardAnswersTest, PlaysOneAnswerPerWakeAndRefusesAnEndlessSleep) {
  const PlayCase cases[] = {
      {"10,10", 1, 0, 1},
      {"10,00,10", 1, 1, 1},
      {"00,00,10", 1, 1, 1},  // the boot's answer is the boot's alone
      {"10,EF,10", 1, 1, 1},  // 0xEF: bit 4 clear, all else set
      {"10,FF", 2, 0, 2},     // a device answering 0xFF holds the machine awake, as none does
      {"10,none", 3, 0, 3},  // the last answer repeats
      {"10,10,00,10,00,00,10,EF,30,none", 5, 4, 5},
      {"10,00", 1, -1, -1},     // 0x00 repeats: the first wake never ends
      {"10,10,00", 2, -1, -1},  // the second sleep never ends
  };
  for (const PlayCase &c : cases) {
    auto played = PlayScript(llvm::cantFail(ParseBoardAnswers(c.Script)), c.Cycles);
    if (c.ReSuspends < 0) {
      ASSERT_FALSE(static_cast<bool>(played)) << c.Script;
      EXPECT_NE(llvm::toString(played.takeError()).find("would never end"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(static_cast<bool>(played)) << c.Script << ": " << llvm::toString(played.takeError());
    EXPECT_EQ(played->ReSuspends, c.ReSuspends) << c.Script;
    EXPECT_EQ(played->Resumes, c.Resumes) << c.Script;
  }
}

// ---- The checks -----------------------------------------------------------------

// Which of the test bed's regions takes a port, as QEMU names them.
std::string RegionOf(std::uint64_t port) {
  if (port == 0xCD6 || port == 0xCD7) return "pm-io-index-data";
  if (port >= 0x1200 && port <= 0x1203) return "board-status";
  if (port >= 0x600 && port <= 0x603) return "acpi-evt";
  if (port >= 0x604 && port <= 0x605) return "acpi-cnt";
  if (port >= 0x620 && port <= 0x627) return "acpi-gpe0";
  if (port == 0xCF9) return "lpc-reset-control";
  return "io";
}

// A good run, then each test breaks one thing in it. One sleep of the guest;
// the board answers 0x10 on the boot, 0x00 on the RTC's wake and on the
// first system_wakeup's (back to S3 twice, with a GPE raised in S3 between
// them), 0x10 on the second system_wakeup's (the OS back), and 0x00 on the
// boot after the guest's reboot, before which the guest puts S3's sleep type
// back into PM1_CNT and resets through 0xCF9.
class TestBedCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runner = ImageRunner::Load(IMAGE);
    ASSERT_TRUE(static_cast<bool>(runner)) << llvm::toString(runner.takeError());
    runner_ = std::move(*runner);
    config_.Os.Cycles = 1;
    config_.Os.Reboot = true;
    config_.Answers = {0x10, 0x00, 0x00, 0x10, 0x00};
    config_.RaiseGpeAtReSuspend = 1;
    OsRun &os = run_.Os;
    os.ExitedByItself = true;
    os.ExitStatus = 0;
    Dispatch(3.0, 0x00, 0x10);
    Guest(GuestEvent::Kind::kUp, 0, 5.0, "s3guest: up cycles=1 alarm=2 mem_sleep=deep reboot=1");
    Guest(GuestEvent::Kind::kSuspend, 1, 9.0, "s3guest: suspend 1");
    Event("SUSPEND", 10.0);
    Event("WAKEUP", 12.0);  // the RTC's: WAK_STS and RTC_STS
    Dispatch(13.0, 0x0C, 0x00);
    Event("SUSPEND", 14.0);
    InS3(14.0, 0x0400, 0x00000000, 0x00000008);
    Event("WAKEUP", 14.5);  // system_wakeup's: WAK_STS and PWRBTN_STS
    Dispatch(15.0, 0x0C, 0x00);
    Event("SUSPEND", 15.5);
    InS3(15.5, 0x0000, 0x00000000, std::nullopt);
    Event("WAKEUP", 16.0);
    Dispatch(16.5, 0x0C, 0x10);
    Watched(true, 0x604, 0x0001, 2, 17.0);  // the OS's _S0
    Guest(GuestEvent::Kind::kResumed, 1, 17.5, "s3guest: resumed 1");
    Watched(true, 0x605, 0x0C, 1, 17.7);   // S3's sleep type, SLP_EN clear
    Watched(false, 0x605, 0x0C, 1, 17.8);  // and read back
    Guest(GuestEvent::Kind::kReboot, 1, 18.0, "s3guest: reboot 1 sleep-type-byte 0c");
    Watched(true, 0xCF9, 0x0F, 1, 18.2);   // Linux's reboot: the FADT's RESET_VALUE
    Event("RESET", 18.5);
    Dispatch(19.0, 0x00, 0x00);
    Guest(GuestEvent::Kind::kUp, 0, 20.0, "s3guest: up cycles=1 alarm=2 reboot=1 after-reboot");
    Guest(GuestEvent::Kind::kDone, 1, 20.5, "s3guest: done 1");
    Event("SHUTDOWN", 21.0);
  }

  // What the harness read back in S3: GPE0_EN 0x40, and the given PM1_STS,
  // GPE0_STS and, after a hot-plug, GPE0_STS again.
  void InS3(double seconds, std::uint16_t pm1_sts, std::uint32_t gpe0_sts, std::optional<std::uint32_t> raised) {
    InS3Reading r;
    r.Seconds = seconds;
    r.Gpe0Base = 0x620;
    r.Gpe0Sts = gpe0_sts;
    r.Gpe0En = 0x00000040;
    r.Pm1EvtBase = 0x600;
    r.Pm1Sts = pm1_sts;
    r.Gpe0StsRaised = raised;
    run_.FirmwareSuspends.push_back(r);
  }
  void Watched(bool write, std::uint64_t port, std::uint64_t value, unsigned size, double seconds) {
    bus::BusAccess a;
    a.Write = write;
    a.Address = port;
    a.Value = value;
    a.Size = size;
    a.Region = RegionOf(port);
    a.Line = ++line_;
    a.Seconds = seconds;
    run_.Os.Watched.push_back(a);
  }

  void Guest(GuestEvent::Kind kind, int cycle, double seconds, const std::string &text) {
    GuestEvent e;
    e.What = kind;
    e.Cycle = cycle;
    e.Seconds = seconds;
    e.Text = text;
    run_.Os.Guest.push_back(e);
  }
  void Event(const std::string &name, double seconds) { run_.Os.Events.push_back({name, seconds, {}}); }
  // The image's dispatch on the test bed's machine, as the bus shows it.
  void Dispatch(double seconds, std::uint8_t sleep_byte, std::optional<std::uint8_t> board) {
    s3wake::MachineConfig m;
    m.Pm1EvtBase = 0x600;
    m.Pm1CntBase = 0x604;
    m.Gpe0Base = 0x620;
    m.SleepTypeByte = sleep_byte;
    m.BoardStatus = board;
    ChipsetModel model(m);
    const simulator::DispatchReport record = simulator::DispatchOnModel(*runner_, model, m, 1);
    std::vector<bus::BusAccess> window;
    for (const IoAccess &a : record.Result.Trace) {
      bus::BusAccess b;
      b.Write = !IsRead(a.Op);
      b.Address = a.Port;
      b.Value = a.Data;
      b.Size = OpWidthBits(a.Op) / 8;
      b.Region = RegionOf(a.Port);
      b.Line = ++line_;
      b.Seconds = seconds;
      window.push_back(b);
    }
    run_.Os.Windows.push_back(window);
  }

  TestBedReport Check() { return CheckTestBed(run_, config_, *runner_); }

  // The problems, one a line, for a failure message.
  static std::string Lines(const TestBedReport &r) {
    std::string out;
    for (const std::string &p : r.Problems) out += "\n  " + p;
    return out;
  }
  static bool Says(const TestBedReport &r, const std::string &text) {
    for (const std::string &p : r.Problems) {
      if (p.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<ImageRunner> runner_;
  TestBedConfig config_;
  TestBedRun run_;
  std::uint64_t line_ = 0;
};

TEST_F(TestBedCheckTest, AGoodRunPassesAndTellsTheStory) {
  const TestBedReport r = Check();
  EXPECT_TRUE(r.Problems.empty()) << Lines(r);
  EXPECT_EQ(r.ReSuspends, 2);
  EXPECT_EQ(r.Resumes, 1);
  ASSERT_EQ(r.Wakes.size(), 3u);
  EXPECT_TRUE(r.Wakes[0].ByAlarm);
  EXPECT_FALSE(r.Wakes[1].ByAlarm);
  ASSERT_TRUE(r.Reboot);
  std::ostringstream story;
  PrintTestBedStory(story, r);
  for (const char *line : {
           "The VM went back to S3, 2.00 s after the wake; in S3: PM1_STS 0x0400 (WAK_STS 0, PWRBTN_STS 0), "
           "GPE0_STS 0x00000000, GPE0_EN 0x00000040.\n"
           "A DIMM hot-plugged in S3 (QMP device_add) raised GPE 3: GPE0_STS 0x00000008 before the next wake.\n",
           "The OS came back: 's3guest: resumed 1', 1.50 s after the wake; it wrote S0's sleep type to PM1_CNT "
           "(0x0001).\n",
           "== The guest's reboot (0xCF9): the board answers 0x00 ==\n"
           "Before the reset PM1_CNT's sleep-type byte read 0x0C (S3's, which the guest put back), and 0x0F went to "
           "0xCF9.\n",
           "The boot goes on: 's3guest: up cycles=1 alarm=2 reboot=1 after-reboot', 1.50 s after the reset.\n",
       }) {
    EXPECT_NE(story.str().find(line), std::string::npos) << "no '" << line << "' in:\n" << story.str();
  }
  EXPECT_EQ(story.str().substr(story.str().rfind('\n', story.str().size() - 2) + 1),
            "2 re-suspends, 1 resume, as the board answered\n");
}

class TestBedFaultTest;

struct Fault {
  const char *Name;
  std::function<void(TestBedFaultTest &)> Break;
  const char *Problem;  // a piece of the problem that must name it
};

class TestBedFaultTest : public TestBedCheckTest, public ::testing::WithParamInterface<Fault> {
 public:
  TestBedRun &Run() { return run_; }
  TestBedConfig &Config() { return config_; }
  using TestBedCheckTest::Dispatch;
  using TestBedCheckTest::Event;
  using TestBedCheckTest::Watched;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.Name; }

TEST_P(TestBedFaultTest, IsNamedInAProblem) {
  GetParam().Break(*this);
  const TestBedReport r = Check();
  EXPECT_TRUE(Says(r, GetParam().Problem)) << "wanted '" << GetParam().Problem << "' among:" << Lines(r);
  std::ostringstream story;
  PrintTestBedStory(story, r);
  EXPECT_EQ(story.str().find("as the board answered"), std::string::npos) << "a run with problems claims success";
}

std::vector<bus::BusAccess> &WakeWindow(TestBedFaultTest &t, std::size_t wake) { return t.Run().Os.Windows[wake]; }

INSTANTIATE_TEST_SUITE_P(
    Runs, TestBedFaultTest,
    ::testing::Values(
        Fault{"NoSecondSuspend",  // the firmware's re-suspend never happened; the OS ran
              [](TestBedFaultTest &t) {
                auto &e = t.Run().Os.Events;
                e.erase(e.begin() + 2);  // the SUSPEND at 14.0
                t.Run().FirmwareSuspends.erase(t.Run().FirmwareSuspends.begin());
              },
              "did not go back to S3"},
        Fault{"OsNeverCameBack",
              [](TestBedFaultTest &t) {
                auto &g = t.Run().Os.Guest;
                g.erase(g.begin() + 2, g.end());
              },
              "no 'resumed 1' after the wake"},
        Fault{"GpeEnableLeftAsItWas",
              [](TestBedFaultTest &t) { t.Run().FirmwareSuspends[0].Gpe0En = 0x48; },
              "GPE0_EN 0x00000048"},
        Fault{"RaisedGpeNotCleared",  // the hot-plug's GPE 3, still there after the next dispatch
              [](TestBedFaultTest &t) { t.Run().FirmwareSuspends[1].Gpe0Sts = 0x08; },
              "GPE0_STS 0x00000008"},
        Fault{"WakeStatusLeftSet",
              [](TestBedFaultTest &t) { t.Run().FirmwareSuspends[0].Pm1Sts = 0x8400; },
              "in S3, PM1_STS 0x8400 (at 0x0600): WAK_STS and PWRBTN_STS, which the wake sets, were due clear"},
        Fault{"PowerButtonStatusLeftSet",
              [](TestBedFaultTest &t) { t.Run().FirmwareSuspends[1].Pm1Sts = 0x0100; },
              "wake 2 (sleep 1): in S3, PM1_STS 0x0100"},
        Fault{"AnotherWriteClearedTheGpe",  // firmware before the module: the reading would prove nothing
              [](TestBedFaultTest &t) { t.Watched(true, 0x620, 0xFFFFFFFF, 4, 14.7); },
              "IoWrite32  0x0620 <- 0xFFFFFFFF wrote GPE0_STS between the wake and the re-suspend, and it is not "
              "the module's"},
        Fault{"NoGpeRaised",
              [](TestBedFaultTest &t) { t.Run().FirmwareSuspends[0].Gpe0StsRaised = 0x00000000; },
              "the memory hot-plug in S3 left GPE0_STS 0x00000000: no GPE 3"},
        Fault{"TheRaisedGpeMetAResume",  // raised at the second re-suspend, whose next wake resumes the OS
              [](TestBedFaultTest &t) {
                t.Run().FirmwareSuspends[0].Gpe0StsRaised.reset();
                t.Run().FirmwareSuspends[1].Gpe0StsRaised = 0x00000008;
                t.Config().RaiseGpeAtReSuspend = 2;
              },
              "the GPE raised in S3 met a wake that resumes"},
        Fault{"NoS0WriteOnTheResume",  // QEMU's own DSDT has no _S0
              [](TestBedFaultTest &t) { t.Run().Os.Watched.clear(); },
              "the OS did not write S0's sleep type (the DSDT's _S0) to PM1_CNT before 'resumed 1'"},
        Fault{"SleepWriteMissedTheRegister",  // what an ICH9-laid-out PM block would take as PM1 event
              [](TestBedFaultTest &t) { WakeWindow(t, 1)[19].Region = "acpi-evt"; },
              "access 20 (IoWrite16  0x0604 <- 0x2C00) landed on QEMU's 'acpi-evt', not 'acpi-cnt'"},
        Fault{"BoardAnsweredOffScript",  // the script says 0x00 on the first wake
              [](TestBedFaultTest &t) { t.Config().Answers = {0x10, 0x01, 0x00, 0x10, 0x00}; },
              "the board answered 0x00; the script's 0x01 was due"},
        Fault{"SleepTypeLostOnTheWake",  // QEMU 7.2's reset clears PM1_CNT
              [](TestBedFaultTest &t) { WakeWindow(t, 1)[12].Value = 0x00; },
              "the module read sleep-type byte 0x00; 0x0C (SLP_TYP 3 kept across the wake) was due"},
        Fault{"ADispatchMissing",
              [](TestBedFaultTest &t) { t.Run().Os.Windows.pop_back(); },
              "the module was dispatched 4 times; 5 were due"},
        Fault{"TheRebootTakenForAResume",  // SLP_TYP kept across the reset: the module sends the boot to S3
              [](TestBedFaultTest &t) {
                t.Run().Os.Windows.pop_back();
                t.Dispatch(19.0, 0x0C, 0x00);
                t.Event("SUSPEND", 19.5);
              },
              "the reboot: the module read sleep-type byte 0x0C; 0x00 was due, a reboot is a boot"},
        // The reboot proves the reset's clearing only when S3's sleep type was
        // there before it: here the OS's _S0 write is the last word of it.
        Fault{"NoSleepTypeLeftForTheReset",
              [](TestBedFaultTest &t) {
                auto &w = t.Run().Os.Watched;
                w.erase(w.begin() + 1, w.begin() + 3);
              },
              "the reboot: PM1_CNT's sleep-type byte was 0x00 (trace line "},
        Fault{"TheSleepTypeDidNotReadBack",
              [](TestBedFaultTest &t) { t.Run().Os.Watched[2].Value = 0x00; },
              "the reboot: PM1_CNT's sleep-type byte was 0x00"},
        Fault{"NoResetThroughCf9",
              [](TestBedFaultTest &t) { t.Run().Os.Watched.pop_back(); },
              "the reboot: no write to 0xCF9 set its reset bit before QEMU's reset"},
        Fault{"FirmwareWrotePm1CntBeforeTheModule",  // the dispatch's 0x00 would not be the reset's
              [](TestBedFaultTest &t) { t.Watched(true, 0x604, 0x0000, 2, 18.8); },
              "IoWrite16  0x0604 <- 0x0000 wrote PM1_CNT after the reset, before the module's dispatch"},
        Fault{"NoBootAfterTheReboot",
              [](TestBedFaultTest &t) {
                auto &g = t.Run().Os.Guest;
                g.erase(g.end() - 2, g.end());
              },
              "the reboot: the guest did not come up again"},
        Fault{"QemuEnded",
              [](TestBedFaultTest &t) {
                t.Run().Os.ExitedByItself = false;
                t.Run().Os.WhyStopped = "resume 1 hung: the guest did not run again within 30 s of the wake";
              },
              "resume 1 hung"},
        Fault{"ScriptNeverEnds",
              [](TestBedFaultTest &t) { t.Config().Answers = {0x10, 0x00}; },
              "would never end"}),
    [](const auto &info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace s3wake::qemu
