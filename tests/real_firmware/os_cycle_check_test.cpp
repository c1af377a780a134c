// The OS cycle checks on runs made up here, without QEMU: a run as the real
// one goes passes, and each way a resume can fail or a module can misbehave
// is caught, named in a problem.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "tests/real_firmware/floating_bus.h"
#include "tests/real_firmware/os_cycles.h"
#include "tests/real_firmware/os_story.h"

namespace s3wake::qemu {
namespace {

// The faults below are written for three cycles: their indices into the run and the counts in
// their messages (5 dispatches, 4 S3 entries, 2 wakes) change with it.
constexpr int kCycles = 3;

// Bound keeps its default, which the fault that runs past the bound expects to be 120 s.
OsCycleConfig Config() {
  OsCycleConfig c;
  c.Cycles = kCycles;
  c.AlarmSeconds = 2;
  return c;
}

// A run as a good one goes, times in seconds from 1000 and trace lines
// growing: the boot's dispatch, then per cycle the guest's "suspend k", its
// S3 entry, QEMU's SUSPEND and WAKEUP, the module's dispatch in the resume,
// and "resumed k"; then "done" and the power-off (an S5 write).
class RunBuilder {
 public:
  // Builds the whole run at once. The guest's lines end up as 0 up, 1 suspend 1, 2 resumed 1, 3
  // suspend 2 and so on to 7 done; with the module, window 0 is the boot's and window k that of
  // cycle k. The faults below rely on these indices.
  explicit RunBuilder(bool with_module) : with_module_(with_module) {
    run_.ExitedByItself = true;
    run_.ExitStatus = 0;
    run_.Seconds = 24;
    run_.SerialLog = "serial.log";
    Guest(GuestEvent::Kind::kUp, 0, "s3guest: up cycles=3 alarm=2 mem_sleep=deep");
    Dispatch();
    for (int k = 1; k <= kCycles; ++k) {
      Guest(GuestEvent::Kind::kSuspend, k, "s3guest: suspend " + std::to_string(k));
      // Sleep type 1 with SLP_EN (bit 13) still clear: the checks must not count this as an S3
      // entry, only the write after it.
      Write(0x604, 0x0401);
      Write(0x604, 0x2401);  // SLP_EN with QEMU's S3 sleep type
      Event("SUSPEND");
      now_ += 2;
      Event("WAKEUP");
      now_ += 2.2;
      Dispatch();
      now_ += 0.1;
      Guest(GuestEvent::Kind::kResumed, k, "s3guest: resumed " + std::to_string(k));
    }
    Guest(GuestEvent::Kind::kDone, kCycles, "s3guest: done 3");
    // SLP_EN is set but the sleep type is 0, so this does not count as a fourth S3 entry.
    Write(0x604, 0x2001);  // power off: S5
    Event("SHUTDOWN");
  }
  // Moves the run out, so it is to be called once per builder.
  OsRun Take() { return std::move(run_); }

 private:
  // Lines grow by 7 and indices by 1 with each access, while the time stands still until now_ is
  // moved. The checks order sleep writes and windows by line, so the lines must keep growing.
  bus::BusAccess Access(bool write, std::uint64_t port, std::uint64_t value) {
    bus::BusAccess a;
    a.Write = write;
    a.Address = port;
    a.Value = value;
    a.Size = 1;
    a.Line = line_ += 7;
    a.Index = index_++;
    a.Seconds = now_;
    return a;
  }
  void Dispatch() {
    if (!with_module_) return;
    std::vector<bus::BusAccess> w;
    for (const IoAccess &io : ExpectedOnBus()) {
      w.push_back(Access(io.Op == IoOp::kIoWrite8, io.Port, io.Data));
    }
    // One access past the dispatch's own, so that the check of what comes right after a dispatch
    // has something to look at.
    w.push_back(Access(false, 0xCF8, 0));  // the PEI core goes on
    // The accesses to 0xCD6 and 0xCD7 go into the watched list as well, so that the checks meet
    // watched accesses that are not sleep writes.
    for (const bus::BusAccess &a : w) {
      if (a.Address >= 0xCD6 && a.Address <= 0xCD7) run_.Watched.push_back(a);
    }
    run_.Windows.push_back(std::move(w));
  }
  void Write(std::uint64_t port, std::uint64_t value) {
    bus::BusAccess a = Access(true, port, value);
    // PM1_CNT is written as 16 bits; a write of any other size is not taken for an S3 entry.
    a.Size = 2;
    run_.Watched.push_back(a);
  }
  void Event(const std::string &name) { run_.Events.push_back({name, now_, {}}); }
  void Guest(GuestEvent::Kind kind, int cycle, const std::string &text) {
    // Moves the clock before stamping, so a guest line is later than the dispatch or event that it
    // follows.
    now_ += 0.5;
    run_.Guest.push_back({kind, cycle, now_, text});
  }

  bool with_module_;
  OsRun run_;
  double now_ = 1000;
  std::uint64_t line_ = 100, index_ = 0;
};

// One indented line per problem, and an empty string for none; shown when an expectation fails and
// searched for the faults' messages.
std::string Problems(const OsCycleReport &report) {
  std::string out;
  for (const std::string &p : report.Problems) out += "\n  " + p;
  return out;
}

// The run without the module is checked with a null DispatchCheck, so it passes only if the trace
// has no window at all.
TEST(OsCycleCheckTest, AGoodRunPassesWithAndWithoutTheModule) {
  for (const bool with_module : {true, false}) {
    SCOPED_TRACE(with_module ? "with the module" : "without it");
    const OsCycleReport r = CheckOsCycles(RunBuilder(with_module).Take(), Config(),
                                          with_module ? DispatchCheck(IsTheModuleOnAFloatingBus) : nullptr);
    EXPECT_TRUE(r.Problems.empty()) << Problems(r);
    ASSERT_EQ(r.Each.size(), static_cast<std::size_t>(kCycles));
    EXPECT_EQ(r.BootDispatch != nullptr, with_module);
    for (const OsCycle &c : r.Each) {
      EXPECT_EQ(c.Dispatch != nullptr, with_module);
      ASSERT_TRUE(c.WakeToRunning().has_value());
      EXPECT_NEAR(*c.WakeToRunning(), 2.8, 1e-9);  // 2.2 to the dispatch, 0.1 + 0.5 to the line
      EXPECT_NEAR(*c.ResumeSeconds(2), 2.8, 1e-9);  // 4.8 from line to line, less the alarm
    }
  }
}

// Break damages a good run in one way; Says is a part of the problem text that must come out of
// it.
struct Fault {
  const char *Name;
  std::function<void(OsRun &)> Break;
  const char *Says;
};

TEST(OsCycleCheckTest, EachFaultIsAProblem) {
  // Cuts the guest's lines from the given one to the end, as when the guest goes silent. Text that
  // is not found fails the test, since the fault would otherwise change nothing.
  auto erase_guest_from = [](OsRun &run, const std::string &text) {
    for (auto it = run.Guest.begin(); it != run.Guest.end(); ++it) {
      if (it->Text == text) {
        run.Guest.erase(it, run.Guest.end());
        return;
      }
    }
    ADD_FAILURE() << "no guest line " << text;
  };
  const Fault faults[] = {
      {"a resume that hung and was ended at its bound",
       [&](OsRun &run) {
         erase_guest_from(run, "s3guest: resumed 2");
         run.ExitedByItself = false;
         run.WhyStopped = "resume 2 hung: the guest did not run again within 30 s of the wake";
       },
       "resume 2 hung"},
      {"the guest's resume line missing", [&](OsRun &run) { erase_guest_from(run, "s3guest: resumed 3"); },
       "never reported 'resumed 3'"},
      {"the guest's lines out of order",
       [](OsRun &run) {
         // Entries 3 and 4 are suspend 2 and resumed 2. Only text and kind are swapped: the cycle
         // is 2 in both, and the times stay in order.
         std::swap(run.Guest[3].Text, run.Guest[4].Text);
         std::swap(run.Guest[3].What, run.Guest[4].What);
       },
       "reported 's3guest: resumed 2' where 'suspend 2' was due"},
      {"the guest says a write failed",
       [](OsRun &run) {
         const GuestEvent failed{GuestEvent::Kind::kFailed, 1, 1000, "s3guest: failed 1 write of mem"};
         // Lands between suspend 1 and resumed 1, so the order check complains too; the test looks
         // only for the guest's own message.
         run.Guest.insert(run.Guest.begin() + 2, failed);
       },
       "the guest says: s3guest: failed 1 write of mem"},
      {"QEMU exited with an error", [](OsRun &run) { run.ExitStatus = 1; }, "exited with status 1"},
      {"QEMU ran past the bound", [](OsRun &run) { run.Seconds = 130; }, "past the bound of 120 s"},
      {"a wake QEMU never reported",
       [](OsRun &run) {
         for (auto it = run.Events.begin(); it != run.Events.end(); ++it) {
           if (it->Name == "WAKEUP") {
             // Erasing invalidates the iterator, so the loop must end here; two of the three wakes
             // remain.
             run.Events.erase(it);
             break;
           }
         }
       },
       "2 WAKEUP events"},
      {"a resume that skipped the module", [](OsRun &run) { run.Windows.erase(run.Windows.begin() + 2); },
       "cycle 2: no dispatch of the module"},
      {"a dispatch too many", [](OsRun &run) { run.Windows.push_back(run.Windows.back()); },
       "dispatched 5 times"},
      {"a dispatch not the module's", [](OsRun &run) { run.Windows[1][13].Value = 0x14; },
       "dispatch 2 (trace line"},
      {"an ACPI register written after a dispatch",
       [](OsRun &run) {
         // Window 3 is the last resume's. Index 15 has to be the access just past the dispatch:
         // changing one of the dispatch's own would make the window fail as not the module's
         // instead.
         bus::BusAccess &after = run.Windows[3][15];
         after.Write = true;
         after.Address = 0x604;
         after.Value = 0x2401;
       },
       "dispatch 4: right after it"},
      {"0xFFFF written",
       [](OsRun &run) {
         // The last watched access is the power-off, already a write, so only the address has to
         // change.
         bus::BusAccess a = run.Watched.back();
         a.Address = 0xFFFF;
         run.Watched.push_back(a);
       },
       "(the bases the module reads are 0xFFFF)"},
      {"an S3 entry the guest did not make",
       [](OsRun &run) {
         bus::BusAccess a = run.Watched.back();
         // The copied power-off keeps its port and its size of 2; with 0x2401 it becomes a fourth
         // S3 entry where three are due.
         a.Value = 0x2401;
         run.Watched.push_back(a);
       },
       "S3 entered 4 times"},
      {"the dispatch after the guest already ran",
       [](OsRun &run) {
         // The dispatch comes 0.6 s before "resumed 1", so five seconds more put it well after
         // that line.
         for (bus::BusAccess &a : run.Windows[1]) a.Seconds += 5;
       },
       "is not before the guest's 's3guest: resumed 1'"},
      {"the dispatch before the wake",
       [](OsRun &run) {
         // Moves the last dispatch from 2.2 s after the wake to 0.8 s before it.
         for (bus::BusAccess &a : run.Windows[3]) a.Seconds -= 3;
       },
       "is not after QEMU's wake"},
  };
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.Name);
    // A fresh run for each fault, so that none sees the damage of another.
    OsRun run = RunBuilder(true).Take();
    f.Break(run);
    const OsCycleReport r = CheckOsCycles(run, Config(), IsTheModuleOnAFloatingBus);
    // Looks for a part of the text, as one fault may give several problems.
    EXPECT_NE(Problems(r).find(f.Says), std::string::npos) << Problems(r);
  }
}

TEST(OsCycleCheckTest, AFirmwareWithoutTheModuleMustShowNoDispatch) {
  OsRun run = RunBuilder(true).Take();
  // The run has four windows, the boot's and three resumes', and the null check allows none.
  const OsCycleReport r = CheckOsCycles(run, Config(), nullptr);
  EXPECT_NE(Problems(r).find("the firmware has no module, yet the trace shows its first access 4 times"),
            std::string::npos)
      << Problems(r);
}

TEST(OsCycleCheckTest, GuestLinesAreFoundAmongTheConsolesAndEachIsOneEvent) {
  const std::vector<SerialLine> lines = {
      {1, "\x1b[2J\x1b[01;01Hs3guest: up cycles=3 alarm=2 mem_sleep=deep"},  // after the firmware's screen codes
      {2, "[    3.48] some kernel line"},
      {3, "s3guest: suspend 1"},
      {4, "s3guest: resumed 1"},
      {5, "s3guest: failed 2 write of mem to /sys/power/state: sh: write error: Device or resource busy"},
      {6, "s3guest: done 1"},
      {7, "s3guest: resumed two"},
  };
  const std::vector<GuestEvent> events = GuestEvents(lines);
  // Seven lines give six events: the kernel's line lacks the guest's prefix and is dropped.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].What, GuestEvent::Kind::kUp);
  EXPECT_EQ(events[0].Text, "s3guest: up cycles=3 alarm=2 mem_sleep=deep");
  EXPECT_EQ(events[1].What, GuestEvent::Kind::kSuspend);
  EXPECT_EQ(events[1].Cycle, 1);
  EXPECT_EQ(events[2].What, GuestEvent::Kind::kResumed);
  EXPECT_DOUBLE_EQ(events[2].Seconds, 4);
  EXPECT_EQ(events[3].What, GuestEvent::Kind::kFailed);
  // The cycle is read although more text follows the number.
  EXPECT_EQ(events[3].Cycle, 2);
  EXPECT_EQ(events[4].What, GuestEvent::Kind::kDone);
  EXPECT_EQ(events[5].What, GuestEvent::Kind::kFailed) << "a line that does not parse is not skipped";
  EXPECT_EQ(events[5].Text, "unreadable guest line: s3guest: resumed two");
}


// What os_boot (scripts/boot.sh --os) prints counts in words: "1 cycle" but
// "3 cycles" before the boot, and "came back 1 time" but "2 times" at the end.
TEST(OsStoryTest, CountsAreSaidInTheRightNumber) {
  for (const int cycles : {1, 3}) {
    OsCycleConfig c = Config();
    c.Cycles = cycles;
    c.Firmware = "fw.fd";
    c.Dir = "logs";
    EXPECT_EQ(OsBootBanner(c), "Booting the guest on fw.fd under QEMU (q35, SMM, TCG): " + std::to_string(cycles) +
                                   (cycles == 1 ? " cycle" : " cycles") +
                                   ", the RTC alarm 2 s after each suspend; logs in logs\n\n");
  }
  struct Case {
    const char *Name;
    bool WithModule;
    const char *CutFrom;  // the guest's lines from this one on are gone
    const char *LastLine;
  };
  const Case cases[] = {
      {"every resume back", true, nullptr,
       "3 of 3 resumes went through the module, and the OS came back every time"},
      {"one resume back", true, "s3guest: resumed 2",
       "2 of 3 resumes went through the module, and the OS came back 1 time"},
      {"two resumes back", true, "s3guest: resumed 3",
       "3 of 3 resumes went through the module, and the OS came back 2 times"},
      {"without the module", false, nullptr, "3 of 3 resumes came back, on the firmware without the module"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.Name);
    OsRun run = RunBuilder(k.WithModule).Take();
    if (k.CutFrom) {
      for (auto it = run.Guest.begin(); it != run.Guest.end(); ++it) {
        if (it->Text == k.CutFrom) {
          run.Guest.erase(it, run.Guest.end());
          break;
        }
      }
    }
    const OsCycleReport r =
        CheckOsCycles(run, Config(), k.WithModule ? DispatchCheck(IsTheModuleOnAFloatingBus) : nullptr);
    std::ostringstream out, errors;
    PrintOsStory(out, errors, run, r, Config(), k.WithModule, nullptr);
    const std::string story = out.str();
    ASSERT_FALSE(story.empty());
    const std::string last = story.substr(story.rfind('\n', story.size() - 2) + 1);
    EXPECT_EQ(last, std::string(k.LastLine) + "\n") << story;
    EXPECT_EQ(errors.str().empty(), k.CutFrom == nullptr) << errors.str();
  }
}

}  // namespace
}  // namespace s3wake::qemu
