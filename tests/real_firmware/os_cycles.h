// S3 cycles of a real OS through the firmware: the test guest (Debian's
// kernel, busybox as /init) boots by direct kernel boot, suspends to RAM and
// is woken by its RTC alarm N times, then powers off. A run keeps what the
// checks need: the guest's event lines with the times they came, QEMU's QMP
// events (SUSPEND, WAKEUP, SHUTDOWN), and from the port trace the module's
// windows and the writes to QEMU's PM1_CNT.
//
// CheckOsCycles then says, per cycle, when the OS went to sleep, when the
// machine woke, when the module was dispatched in the S3 pass through PEI and
// when the OS ran again, and lists every way the run falls short.
#ifndef TESTS_REAL_FIRMWARE_OS_CYCLES_H_
#define TESTS_REAL_FIRMWARE_OS_CYCLES_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus_trace/bus_trace.h"
#include "bus_trace/dispatch_scanner.h"
#include "tests/real_firmware/qemu_machine.h"

namespace s3wake::qemu {

struct OsCycleConfig {
  std::string Qemu = "qemu-system-x86_64";
  std::string Firmware;  // code image
  std::string VarsTemplate = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  std::string Kernel, Initrd;
  std::string Dir;  // serial log, vars copy, QEMU's stderr
  int Cycles = 3;
  int AlarmSeconds = 2;  // from the guest's "suspend" line to its RTC alarm
  // After its last resume the guest puts S3's sleep type back into PM1_CNT
  // and reboots (a reset through 0xCF9, which QEMU carries out), and the
  // boot after it powers the VM off.
  bool Reboot = false;
  std::string Memory = "512";  // QEMU's -m
  // QEMU must have exited by itself within this, from its start.
  std::chrono::seconds Bound{120};
  // The guest must be up within this, from QEMU's start,
  std::chrono::seconds BootBound{60};
  // and each resume must have reached it within this, from the wake.
  std::chrono::seconds ResumeBound{30};
  // Ports whose every access is kept from the trace, beside the module's
  // windows: the PM I/O pair, the board's ports, QEMU's PM1_CNT, and 0xFFFF.
  std::vector<bus::PortRange> KeepPorts = {{0xCD6, 0xCD7}, {0x1201, 0x1203}, {0x604, 0x605}, {0xFFFF, 0xFFFF}};
  std::vector<std::string> ExtraArgs;  // for QEMU
  std::string OtherLinesLog;  // MachineConfig::OtherLinesLog
  // Called while QEMU runs, about five times a second: the test bed wakes
  // the firmware's own re-entries into S3 through it.
  std::function<void(Machine &)> WhileRunning;
};

// The kernel command line the guest is booted with.
std::string GuestCommandLine(const OsCycleConfig &config);

// One line of the guest's (see guest/init.sh).
struct GuestEvent {
  enum class Kind { kUp, kSuspend, kResumed, kReboot, kFailed, kDone };
  Kind What = Kind::kUp;
  int Cycle = 0;       // 0 for up; N for done
  double Seconds = 0;  // when the line came
  std::string Text;    // from "s3guest:" on
};
// The guest's lines among the serial console's (the firmware's output and
// the kernel's share it), in order. A line that starts like one but does
// not parse is a kFailed event naming it.
std::vector<GuestEvent> GuestEvents(const std::vector<SerialLine> &lines);

struct OsRun {
  std::vector<GuestEvent> Guest;
  std::vector<QmpEvent> Events;
  std::vector<std::vector<bus::BusAccess>> Windows;  // of the module, in trace order
  std::vector<bus::BusAccess> Watched;               // accesses to OsCycleConfig::KeepPorts
  std::string StartError, TraceError;
  TraceCounts Counts;
  double StartSeconds = 0, Seconds = 0;  // QEMU's start; how long it ran
  bool ExitedByItself = false;
  std::optional<int> ExitStatus;
  std::string WhyStopped;  // when QEMU had to be ended: the bound it passed
  std::string SerialLog;
};

// Boots the guest on the firmware and follows it to the end: QEMU's exit,
// or one of the bounds (a boot or a resume that did not reach the guest in
// time, or the whole run). QEMU is always ended.
OsRun RunOsCycles(const OsCycleConfig &config);

// Whether the guest reported up, suspend k and resumed k for each of the
// `cycles`, and done, in that order, and nothing failed: the problems. After
// a reboot (`reboot`), "reboot N" and "up" again come before "done N".
std::vector<std::string> CheckGuestCycles(const OsRun &run, int cycles, bool reboot = false);

// Judges a window of the trace: how many of its accesses are the module's
// dispatch, or why it is not one.
using DispatchCheck = std::function<llvm::Expected<std::size_t>(llvm::ArrayRef<bus::BusAccess> window)>;

struct OsCycle {
  int Number = 0;
  std::optional<GuestEvent> Suspend, Resumed;
  std::optional<double> SleepSeconds, WakeSeconds;  // QMP's SUSPEND and WAKEUP
  std::optional<bus::BusAccess> SleepWrite;         // the guest's SLP_EN write to PM1_CNT
  const std::vector<bus::BusAccess> *Dispatch = nullptr;  // the module's, in the resume
  // From the RTC's wake to the guest's "resumed" line.
  std::optional<double> WakeToRunning() const;
  // The guest's "suspend" to "resumed" line, less the alarm delay.
  std::optional<double> ResumeSeconds(int alarm_seconds) const;
};

struct OsCycleReport {
  int Cycles = 0;
  bool WithModule = false;
  const std::vector<bus::BusAccess> *BootDispatch = nullptr;
  std::vector<OsCycle> Each;
  std::vector<std::string> Problems;  // empty: every check held
};

// The checks, with `dispatch` judging each window of the module; without it
// the firmware has no module, and the trace must show no window.
//  - exactly N+1 dispatches, each the module's, and none writes an ACPI
//    register (the access after it is not one, and 0xFFFF is never written);
//  - the guest wrote SLP_EN to PM1_CNT N times, and dispatch k+1 lies after
//    its k-th write (trace line) and before its "resumed k" (time);
//  - the guest came up, reported each suspend and resume in order, and done;
//  - QEMU was woken N times and exited by itself, status 0, within the bound.
OsCycleReport CheckOsCycles(const OsRun &run, const OsCycleConfig &config, const DispatchCheck &dispatch);

// One line per cycle, and one per problem; for test logs.
std::string Summary(const OsCycleReport &report, const OsCycleConfig &config);

}  // namespace s3wake::qemu

#endif  // TESTS_REAL_FIRMWARE_OS_CYCLES_H_
