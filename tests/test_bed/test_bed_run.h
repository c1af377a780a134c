// The S3 test guest on the QEMU test bed (qemu_test_bed/): the chipset
// answers the module as the module's own chipset does, so a wake the board
// allows goes straight back to S3 from PEI, and the next one, held awake,
// resumes the OS.
//
// RunTestBed boots the guest as RunOsCycles does, with the board device
// playing a script of answers, one per pass through PEI. The guest's own
// sleeps are woken by its RTC alarm; when the firmware sends a wake back to
// S3, the harness reads PM1_STS, GPE0_STS and GPE0_EN in S3 and wakes the
// machine with QMP system_wakeup (nothing in QEMU raises GPE 6). At one of
// those re-suspends it may first raise GPE 3 with a memory hot-plug, for the
// next wake's dispatch to clear: the test bed keeps GPE0 across the wake, so
// only a write can clear it. A guest that reboots after its last resume
// (OsCycleConfig::Reboot) makes one more pass through PEI, a boot.
//
// CheckTestBed explains each wake: the module's dispatch as QEMU's bus shows
// it, checked against the image run under emulation on the machine the bus
// shows (what `s3wake qemu-trace` and `s3wake dispatch` do), whether the VM
// went back to S3 or the OS came back, and every way the run falls short.
#ifndef TESTS_TEST_BED_TEST_BED_RUN_H_
#define TESTS_TEST_BED_TEST_BED_RUN_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "bus_trace/dispatch_on_bus.h"
#include "emulator/image_runner.h"
#include "tests/real_firmware/os_cycles.h"

namespace s3wake::qemu {

// One answer of the board: its status byte, or none for a board without
// the device (nothing decodes its ports; reads float to 0xFF).
using BoardAnswer = std::optional<std::uint8_t>;

// "00,10,none": hex bytes (with or without 0x) or "none" (no device), by commas.
llvm::Expected<std::vector<BoardAnswer>> ParseBoardAnswers(const std::string &text);
std::string FormatBoardAnswers(const std::vector<BoardAnswer> &answers);  // the same form
std::string FormatBoardAnswer(const BoardAnswer &answer);                 // "0x10", "none"

// The module's rule for a wake from S3: back to S3 when the board answers
// with bit 4 clear; a board that holds the machine awake, or none, resumes.
bool AllowsReSuspend(const BoardAnswer &answer);

// What the board's script makes of the guest's `cycles` sleeps: each wake
// takes the next answer (after the boot's, the first), the last repeats.
struct ScriptOutcome {
  int ReSuspends = 0, Resumes = 0;
};
// An error when the script ends on an answer that allows a re-suspend
// before the cycles are done: the machine would go back to S3 for ever.
llvm::Expected<ScriptOutcome> PlayScript(const std::vector<BoardAnswer> &answers, int cycles);

struct TestBedConfig {
  OsCycleConfig Os;  // Os.Qemu is the test bed's binary; RunTestBed adds its own QEMU arguments
  // One per pass through PEI: the boot's first, then each wake's, then the
  // reboot's when the guest reboots.
  std::vector<BoardAnswer> Answers;
  // At the firmware's K-th re-suspend (from 1; 0 for none) the harness
  // hot-plugs a DIMM in S3, raising GPE 3, before it wakes the machine. The
  // script must send the wake after it back to S3 too.
  int RaiseGpeAtReSuspend = 0;
};

// The board's script for a list of the wakes' answers: the boot answers 0x10
// (a normal boot goes on whatever the board says), and the guest sleeps once
// per answer that holds the machine awake. An error for a list that ends on
// an answer allowing a re-suspend: the board repeats its last answer, so a
// sleep after it would never end.
struct WakeScript {
  std::vector<BoardAnswer> Answers;  // the boot's first: TestBedConfig::Answers
  int GuestSleeps = 0;               // OsCycleConfig::Cycles
};
llvm::Expected<WakeScript> ScriptForWakes(const std::vector<BoardAnswer> &wake_answers);

// What the harness read while the firmware had sent the machine back to S3.
struct InS3Reading {
  double Seconds = 0;          // QEMU's SUSPEND event
  std::uint16_t Gpe0Base = 0;  // from the PM I/O registers 0x68/0x69
  std::uint32_t Gpe0Sts = 0, Gpe0En = 0;
  std::string Error;           // a QMP command that failed
  std::uint16_t Pm1EvtBase = 0;  // from the PM I/O registers 0x60/0x61
  std::uint16_t Pm1Sts = 0;
  // GPE0_STS again after the harness's hot-plug, when it made one here.
  std::optional<std::uint32_t> Gpe0StsRaised;
};

struct TestBedRun {
  OsRun Os;
  std::vector<InS3Reading> FirmwareSuspends;  // in order
};

// Boots the guest on the test bed and follows it to QEMU's exit (or a
// bound, or a hung resume). QEMU is always ended.
TestBedRun RunTestBed(const TestBedConfig &config);

// One pass through PEI after a sleep.
struct Wake {
  int Number = 0;      // over the run
  int GuestCycle = 0;  // the guest's sleep it follows
  bool ByAlarm = true;  // the guest's RTC alarm; else system_wakeup after a re-suspend
  double Seconds = 0;   // QEMU's WAKEUP event
  BoardAnswer Answer;   // the script's
  std::optional<bus::BusDispatch> Dispatch;
  std::optional<double> BackInS3;     // the firmware's SUSPEND
  std::optional<InS3Reading> InS3;
  std::optional<GuestEvent> Resumed;  // the guest's "resumed" line
  // The OS's write of S0's sleep type to PM1_CNT (the DSDT's _S0) between
  // the wake and its "resumed" line.
  std::optional<bus::BusAccess> S0Write;
  std::vector<std::string> Problems;  // this wake's
};

// The sleep-type byte, PM1_CNT[15:8], as an access to PM1_CNT shows it: a
// byte at 0x605 or a word at 0x604; none for an access to the low byte.
std::optional<std::uint8_t> SleepTypeByteOf(const bus::BusAccess &access);

// The pass through PEI after the guest's own reboot: a boot.
struct RebootPass {
  double Seconds = 0;  // QEMU's RESET event
  BoardAnswer Answer;  // the script's
  // Before the reset: the last access to PM1_CNT that shows the sleep-type
  // byte (the guest puts S3's back, 0x0C, and reads it), and the write to
  // ICH9's RST_CNT (0xCF9) that reset the machine.
  std::optional<bus::BusAccess> SleepTypeLeft, ResetControlWrite;
  std::optional<bus::BusDispatch> Dispatch;
  bool BackInS3 = false;           // the VM suspended before the guest came up
  std::optional<GuestEvent> UpAgain;  // the guest's "up" after it
};

struct TestBedReport {
  std::optional<bus::BusDispatch> Boot;
  std::vector<Wake> Wakes;
  std::optional<RebootPass> Reboot;
  std::size_t Dispatches = 0;    // windows of the module in the trace
  int ReSuspends = 0, Resumes = 0;  // as the run showed them
  std::vector<std::string> Problems;  // the whole run's, the wakes' included
};

TestBedReport CheckTestBed(const TestBedRun &run, const TestBedConfig &config, ImageRunner &runner);

// The line test_bed_boot (scripts/boot.sh --test-bed) prints before the
// boot: how many sleeps, the board's script, where the logs go; and a
// blank line.
std::string TestBedBanner(const WakeScript &script, const std::string &dir);

// The wake-by-wake story: each dispatch as the simulator's table, what
// followed it, and the last line "K re-suspends, M resumes, as the board
// answered" (or "with N problems": the caller shows them).
void PrintTestBedStory(std::ostream &os, const TestBedReport &report);

}  // namespace s3wake::qemu

#endif  // TESTS_TEST_BED_TEST_BED_RUN_H_
