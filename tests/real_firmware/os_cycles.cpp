/*
 * Boots the test guest under QEMU, follows it through its S3 cycles and judges what was recorded.
 * RunOsCycles polls the machine until it exits or passes a bound, then gathers guest lines, QMP
 * events and port trace into an OsRun. CheckOsCycles works on that record alone, matching the
 * three sources cycle by cycle: guest lines by their number, QMP events and sleep writes by
 * position, dispatches by trace line. Summary turns the resulting report into text. Guest lines,
 * QMP events and trace accesses carry times that are compared directly, so they must share one
 * clock.
 */
#include "tests/real_firmware/os_cycles.h"
#include "report_printer/model_words.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace s3wake::qemu {
namespace {

using namespace std::chrono_literals;

// The trailing space belongs to the prefix: GuestEvents skips exactly this length to reach the
// event word.
constexpr const char *kGuestPrefix = "s3guest: ";

// QEMU's q35 PM1_CNT, where the OS writes SLP_TYP and SLP_EN to sleep. Its
// DSDT gives S3 the sleep type 1 (the chipset's is 3); the guest's power-off
// at the end is sleep type 0, S5.
constexpr std::uint64_t kQemuPm1Cnt = 0x604;
// With bit 13 as SLP_EN and bits 10 to 12 as the type, an S3 entry has 0x2400 set under the mask
// 0x3C00. The power-off, type 0, gives 0x2000 there and so is not counted as a sleep.
constexpr std::uint64_t kSlpEn = 1u << 13;
constexpr std::uint64_t kSlpTypMask = 7u << 10, kQemuSlpTypS3 = 1u << 10;

// Bits outside SLP_EN and the type are ignored, so 0x2401 matches too. Setting the type without
// SLP_EN does not match, since that alone puts nothing to sleep.
bool IsS3Write(const bus::BusAccess &a) {
  return a.Write && a.Address == kQemuPm1Cnt && a.Size == 2 && (a.Value & kSlpEn) != 0 &&
         (a.Value & kSlpTypMask) == kQemuSlpTypS3;
}

// A write the module must never make on QEMU: to QEMU's ACPI registers (the
// PM block OVMF puts at 0x600: PM1 event and control, the PM timer, GPE0),
// to 0xFFFF (the bases it reads off a floating bus), or to 0x0000..0x0007
// (where a provider that truncates 0x10000 and above would send them).
bool IsAcpiRegisterWrite(const bus::BusAccess &a) {
  return a.Write && ((a.Address >= 0x600 && a.Address <= 0x62F) || a.Address == 0xFFFF || a.Address <= 0x0007);
}

// These are the words GuestEvents parses, so a problem text names an event as the guest would have
// written it. A new kind needs a case here and a word there.
const char *KindName(GuestEvent::Kind kind) {
  switch (kind) {
    case GuestEvent::Kind::kUp: return "up";
    case GuestEvent::Kind::kSuspend: return "suspend";
    case GuestEvent::Kind::kResumed: return "resumed";
    case GuestEvent::Kind::kReboot: return "reboot";
    case GuestEvent::Kind::kFailed: return "failed";
    case GuestEvent::Kind::kDone: return "done";
  }
  return "?";
}

std::string EventName(GuestEvent::Kind kind, int cycle) {
  return kind == GuestEvent::Kind::kUp ? "up" : fmt::format("{} {}", KindName(kind), cycle);
}

// Returns a copy of the first match; a later line with the same kind and number is ignored. For
// kUp the cycle to ask for is 0.
std::optional<GuestEvent> Find(const std::vector<GuestEvent> &events, GuestEvent::Kind kind, int cycle) {
  for (const GuestEvent &e : events) {
    if (e.What == kind && e.Cycle == cycle) return e;
  }
  return std::nullopt;
}

std::string Times(std::size_t n) {
  return n == 1 ? "once" : n == 2 ? "twice" : fmt::format("{} times", n);
}

// Keeps the order of the events, because CheckOsCycles takes the k-th time as belonging to cycle
// k.
std::vector<double> EventTimes(const std::vector<QmpEvent> &events, const std::string &name) {
  std::vector<double> out;
  for (const QmpEvent &e : events) {
    if (e.Name == name) out.push_back(e.Seconds);
  }
  return out;
}

}  // namespace

// The s3guest.reboot part brings its own leading space, so nothing trails when it is left out. The
// default config ends in "s3guest.cycles=3 s3guest.alarm=2".
std::string GuestCommandLine(const OsCycleConfig &config) {
  // quiet and loglevel=4 keep the kernel's own lines off the serial console,
  // which is slow under TCG; panic=-1 with QEMU's -no-reboot ends a guest
  // that panics at once instead of at the bound.
  return fmt::format("console=ttyS0 quiet loglevel=4 no_console_suspend panic=-1 s3guest.cycles={} s3guest.alarm={}{}",
                     config.Cycles, config.AlarmSeconds, config.Reboot ? " s3guest.reboot=1" : "");
}

std::vector<GuestEvent> GuestEvents(const std::vector<SerialLine> &lines) {
  std::vector<GuestEvent> out;
  for (const SerialLine &line : lines) {
    // Searches the whole line, because other console output may stand before the guest's text.
    // From "xx s3guest: suspend 2", Text becomes "s3guest: suspend 2", word "suspend" and number
    // "2".
    const std::size_t at = line.Text.find(kGuestPrefix);
    if (at == std::string::npos) continue;
    GuestEvent e;
    e.Seconds = line.Seconds;
    e.Text = line.Text.substr(at);
    const std::string rest = line.Text.substr(at + std::char_traits<char>::length(kGuestPrefix));
    const std::string word = rest.substr(0, rest.find(' '));
    const std::string number = rest.size() > word.size() ? rest.substr(word.size() + 1) : "";
    char *end = nullptr;
    const long cycle = std::strtol(number.c_str(), &end, 10);
    // At least one digit must be read, and the number must end the line or be followed by a space:
    // "2" and "2 some reason" pass, "2x" and an empty string do not.
    const bool numbered = end != number.c_str() && (*end == '\0' || *end == ' ');
    if (word == "up") {
      e.What = GuestEvent::Kind::kUp;
    } else if (numbered &&
               (word == "suspend" || word == "resumed" || word == "reboot" || word == "failed" || word == "done")) {
      e.What = word == "suspend"   ? GuestEvent::Kind::kSuspend
               : word == "resumed" ? GuestEvent::Kind::kResumed
               : word == "reboot"  ? GuestEvent::Kind::kReboot
               : word == "failed"  ? GuestEvent::Kind::kFailed
                                   : GuestEvent::Kind::kDone;
      e.Cycle = static_cast<int>(cycle);
    } else {
      // A garbled line becomes a failure instead of being dropped, so CheckGuestCycles quotes it
      // in the problems.
      e.What = GuestEvent::Kind::kFailed;
      e.Text = "unreadable guest line: " + e.Text;
    }
    out.push_back(std::move(e));
  }
  return out;
}

OsRun RunOsCycles(const OsCycleConfig &config) {
  MachineConfig m;
  m.Qemu = config.Qemu;
  m.Code = config.Firmware;
  m.VarsTemplate = config.VarsTemplate;
  m.Dir = config.Dir;
  m.Memory = config.Memory;
  m.EnableS3 = true;
  m.Kernel = config.Kernel;
  m.Initrd = config.Initrd;
  m.Append = GuestCommandLine(config);
  m.KeepPorts = config.KeepPorts;
  m.ExtraArgs = config.ExtraArgs;
  m.OtherLinesLog = config.OtherLinesLog;
  // The harness's QEMU ends on a reset (-no-reboot); the guest's own reboot
  // is carried out.
  if (config.Reboot) m.ExtraArgs.insert(m.ExtraArgs.end(), {"-action", "reboot=reset"});
  Machine machine(m);
  OsRun run;
  run.SerialLog = machine.SerialLog();
  // On a failed start only StartError and SerialLog are filled in; CheckOsCycles returns on
  // StartError before it looks at the rest.
  if (!machine.Start(&run.StartError)) {
    machine.Stop();
    return run;
  }
  const auto deadline = Clock::now() + config.Bound;
  while (machine.Running()) {
    if (Clock::now() >= deadline) {
      run.WhyStopped = fmt::format("QEMU was still running {} s after it started", config.Bound.count());
      break;
    }
    // Runs on this thread before the bounds below are tested, so a slow callback delays noticing
    // that one has passed.
    if (config.WhileRunning) config.WhileRunning(machine);
    const std::vector<QmpEvent> events = machine.Events();
    const std::vector<GuestEvent> guest = GuestEvents(machine.SerialLines());
    if (!Find(guest, GuestEvent::Kind::kUp, 0) && machine.SecondsSinceStart() > config.BootBound.count()) {
      run.WhyStopped = fmt::format("the guest was not up {} s after QEMU started", config.BootBound.count());
      break;
    }
    // A wake after which neither the guest ran again (no line of its since)
    // nor the machine went back to S3, in time: the resume hung.
    const auto wake = std::find_if(events.rbegin(), events.rend(), [](const QmpEvent &e) { return e.Name == "WAKEUP"; });
    // Going backwards, the range from rbegin to wake holds just the events newer than the last
    // wake. After SUSPEND, WAKEUP, SUSPEND the machine is asleep again, which is not a hang.
    const bool slept_since = std::any_of(events.rbegin(), wake, [](const QmpEvent &e) { return e.Name == "SUSPEND"; });
    // The test against rend comes first because the later operands dereference wake. With the
    // default bound of 30 s, a wake at 100.0 and a last guest line at 97.9, the run is ended once
    // the clock passes 130.0.
    if (wake != events.rend() && !slept_since && (guest.empty() || guest.back().Seconds < wake->Seconds) &&
        WallSeconds() - wake->Seconds > static_cast<double>(config.ResumeBound.count())) {
      // The guest announces each suspend before it sleeps, so the number of suspend lines is the
      // number of the resume that hung.
      const auto suspends = std::count_if(guest.begin(), guest.end(),
                                          [](const GuestEvent &e) { return e.What == GuestEvent::Kind::kSuspend; });
      run.WhyStopped = fmt::format("resume {} hung: the guest did not run again within {} s of the wake", suspends,
                                   config.ResumeBound.count());
      break;
    }
    // Limits the wait to 200 ms, so that the bounds are tested again soon without the loop
    // spinning.
    machine.WaitForExit(Clock::now() + 200ms);
  }
  // Reached from each way out of the loop. The lines and events are read afresh afterwards,
  // because the guest's last ones can arrive after the loop's final look at them.
  machine.Stop();
  run.Guest = GuestEvents(machine.SerialLines());
  run.Events = machine.Events();
  run.Windows = machine.Trace().Windows();
  run.Watched = machine.Trace().InRanges();
  run.TraceError = machine.TraceError();
  run.Counts = machine.Counts();
  run.StartSeconds = machine.StartSeconds();
  run.ExitedByItself = !machine.WasStopped();
  run.ExitStatus = machine.ExitStatus();
  run.Seconds = machine.ExitSeconds() - machine.StartSeconds();
  return run;
}

std::optional<double> OsCycle::WakeToRunning() const {
  if (!WakeSeconds || !Resumed) return std::nullopt;
  return Resumed->Seconds - *WakeSeconds;
}

// A suspend line at 10.0 s and a resumed line at 13.5 s with an alarm of 2 s give 1.5 s. Without
// both lines there is no value.
std::optional<double> OsCycle::ResumeSeconds(int alarm_seconds) const {
  if (!Suspend || !Resumed) return std::nullopt;
  return Resumed->Seconds - Suspend->Seconds - alarm_seconds;
}

// Builds the full expected sequence and compares it position by position. For n = 2 that is up,
// suspend 1, resumed 1, suspend 2, resumed 2, done 2; with a reboot, "reboot 2" and a second up
// come before done.
std::vector<std::string> CheckGuestCycles(const OsRun &run, int n, bool reboot) {
  std::vector<std::string> problems;
  auto problem = [&](std::string text) { problems.push_back(std::move(text)); };
  std::vector<std::pair<GuestEvent::Kind, int>> expected = {{GuestEvent::Kind::kUp, 0}};
  for (int k = 1; k <= n; ++k) {
    expected.push_back({GuestEvent::Kind::kSuspend, k});
    expected.push_back({GuestEvent::Kind::kResumed, k});
  }
  if (reboot) {
    expected.push_back({GuestEvent::Kind::kReboot, n});
    expected.push_back({GuestEvent::Kind::kUp, 0});
  }
  expected.push_back({GuestEvent::Kind::kDone, n});
  // Failures are collected first and in full, since the comparison below stops at its first
  // mismatch and could miss the guest's own explanation.
  for (const GuestEvent &e : run.Guest) {
    if (e.What == GuestEvent::Kind::kFailed) problem("the guest says: " + e.Text);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string want = EventName(expected[i].first, expected[i].second);
    if (i >= run.Guest.size()) {
      problem(fmt::format("the guest never reported '{}' (its last line: '{}'; serial: {})", want,
                          run.Guest.empty() ? "none" : run.Guest.back().Text, run.SerialLog));
      break;
    }
    if (run.Guest[i].What != expected[i].first || run.Guest[i].Cycle != expected[i].second) {
      problem(fmt::format("the guest reported '{}' where '{}' was due", run.Guest[i].Text, want));
      // One missing or extra line shifts all that follow, so further mismatches would only repeat
      // the first.
      break;
    }
  }
  return problems;
}

// BootDispatch and each cycle's Dispatch in the report point into run.Windows, so they are valid
// only while `run` lives. An empty `dispatch` means firmware without the module. Apart from a
// failed start, a problem does not end the checks, so one report can list several.
OsCycleReport CheckOsCycles(const OsRun &run, const OsCycleConfig &config, const DispatchCheck &dispatch) {
  OsCycleReport r;
  r.Cycles = config.Cycles;
  r.WithModule = static_cast<bool>(dispatch);
  auto problem = [&](std::string text) { r.Problems.push_back(std::move(text)); };
  if (!run.StartError.empty()) {
    problem("QEMU did not start: " + run.StartError);
    return r;
  }
  const int n = config.Cycles;

  // ---- QEMU ended by itself, in time -------------------------------------------
  if (!run.WhyStopped.empty()) {
    // The branches go from the most specific cause to the least, so a run ended at a bound gives
    // one problem here and not also "did not exit by itself".
    problem(run.WhyStopped + "; it was ended");
  } else if (!run.ExitedByItself) {
    problem("QEMU did not exit by itself; it was ended");
  } else if (run.ExitStatus != 0) {
    // An absent status also compares unequal to 0, and is printed as -1.
    problem(fmt::format("QEMU exited with status {}", run.ExitStatus.value_or(-1)));
  } else if (run.Seconds > static_cast<double>(config.Bound.count())) {
    problem(fmt::format("QEMU ran {:.1f} s, past the bound of {} s", run.Seconds, config.Bound.count()));
  }
  if (!run.TraceError.empty()) problem("QEMU's trace: " + run.TraceError);

  // ---- The guest: up, each suspend and resume in order, done -------------------
  for (std::string &p : CheckGuestCycles(run, n)) problem(std::move(p));

  // ---- QEMU's view: N sleeps and N wakes ------------------------------------
  const std::vector<double> sleeps = EventTimes(run.Events, "SUSPEND"), wakes = EventTimes(run.Events, "WAKEUP");
  // A wrong count is reported but the checks go on; the loop over the cycles tests each index
  // before using it.
  if (sleeps.size() != static_cast<std::size_t>(n) || wakes.size() != static_cast<std::size_t>(n)) {
    problem(fmt::format("QEMU reported {} SUSPEND and {} WAKEUP events; {} of each were due", sleeps.size(),
                        wakes.size(), n));
  }
  std::vector<bus::BusAccess> sleep_writes;
  // Watched holds only accesses to KeepPorts, so a config that replaces that list must keep 0x604
  // and 0xFFFF for these two tests to see anything.
  for (const bus::BusAccess &a : run.Watched) {
    if (IsS3Write(a)) sleep_writes.push_back(a);
    if (a.Write && a.Address == 0xFFFF) {
      problem(fmt::format("trace line {}: {} (the bases the module reads are 0xFFFF)", a.Line,
                          FormatAccess(a.AsIoAccess())));
    }
  }
  if (sleep_writes.size() != static_cast<std::size_t>(n)) {
    problem(fmt::format("S3 entered {} (SLP_EN with SLP_TYP 1 written to PM1_CNT at 0x604); the guest's {} "
                        "entries were due", Times(sleep_writes.size()), n));
  }

  // ---- The module's dispatches ---------------------------------------------
  // The windows that are the module's dispatch; only these count below.
  std::vector<const std::vector<bus::BusAccess> *> dispatches;
  if (!dispatch) {
    if (!run.Windows.empty()) {
      problem(fmt::format("the firmware has no module, yet the trace shows its first access {} (line {})",
                          Times(run.Windows.size()), run.Windows.front().front().Line));
    }
  } else {
    for (std::size_t i = 0; i < run.Windows.size(); ++i) {
      const std::vector<bus::BusAccess> &w = run.Windows[i];
      auto took = dispatch(w);
      if (!took) {
        // takeError must be consumed: llvm::Expected aborts in checking builds if an error is
        // destroyed unhandled.
        problem(fmt::format("dispatch {} (trace line {}): {}", i + 1, w.front().Line,
                            llvm::toString(took.takeError())));
        continue;
      }
      dispatches.push_back(&w);
      // *took counts the leading accesses that form the dispatch, so it is also the index of the
      // first access after it. With 8 of 10 taken, w[8] is examined; when all are taken there is
      // nothing to examine.
      if (*took < w.size() && IsAcpiRegisterWrite(w[*took])) {
        problem(fmt::format("dispatch {}: right after it, trace line {}: {}, an ACPI register", i + 1,
                            w[*took].Line, FormatAccess(w[*took].AsIoAccess())));
      }
    }
    // Counts all windows, including those the check rejected, so 3 cycles call for 4.
    if (run.Windows.size() != static_cast<std::size_t>(n) + 1) {
      problem(fmt::format("the module was dispatched {}; {} dispatches were due (the boot and each resume)",
                          Times(run.Windows.size()), n + 1));
    }
    // The first accepted window is the boot's only if it starts before the first sleep write. If
    // the boot's window was rejected, the first accepted one may belong to a resume, and
    // BootDispatch stays null.
    if (!dispatches.empty() &&
        (sleep_writes.empty() || dispatches.front()->front().Line < sleep_writes.front().Line)) {
      r.BootDispatch = dispatches.front();
    }
  }

  // ---- Each cycle, in order -----------------------------------------------
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    OsCycle c;
    c.Number = static_cast<int>(i) + 1;
    // Looked up by number, not position, so a missing line leaves a gap in its own cycle without
    // shifting the others.
    c.Suspend = Find(run.Guest, GuestEvent::Kind::kSuspend, c.Number);
    c.Resumed = Find(run.Guest, GuestEvent::Kind::kResumed, c.Number);
    if (i < sleeps.size()) c.SleepSeconds = sleeps[i];
    if (i < wakes.size()) c.WakeSeconds = wakes[i];
    if (i < sleep_writes.size()) c.SleepWrite = sleep_writes[i];
    if (dispatch && c.SleepWrite) {
      // The first window after this sleep write and before the next one.
      const std::uint64_t after = c.SleepWrite->Line;
      const std::uint64_t before = i + 1 < sleep_writes.size() ? sleep_writes[i + 1].Line : UINT64_MAX;
      for (const auto *w : dispatches) {
        if (w->front().Line > after && w->front().Line < before) {
          c.Dispatch = w;
          break;
        }
      }
      if (!c.Dispatch) {
        problem(fmt::format("cycle {}: no dispatch of the module between the guest's sleep write (trace line {}) "
                            "and {}", c.Number, after, before == UINT64_MAX ? "the end" : "the next"));
      } else {
        const double at = c.Dispatch->front().Seconds;
        // Negated so that equal times are a problem too: the dispatch must come strictly before
        // the guest's line and, below, strictly after the wake.
        if (c.Resumed && !(at < c.Resumed->Seconds)) {
          problem(fmt::format("cycle {}: the module's dispatch ({:.3f}) is not before the guest's '{}' ({:.3f})",
                              c.Number, at, c.Resumed->Text, c.Resumed->Seconds));
        }
        if (c.WakeSeconds && !(at > *c.WakeSeconds)) {
          problem(fmt::format("cycle {}: the module's dispatch ({:.3f}) is not after QEMU's wake ({:.3f})", c.Number,
                              at, *c.WakeSeconds));
        }
      }
    }
    // Added even when parts are missing, so Each has one entry per configured cycle; unset
    // optionals show what was not seen.
    r.Each.push_back(std::move(c));
  }
  return r;
}

// Prints only the parts a cycle has, so it also serves for a failed run, where the gaps and the
// problem lines at the end tell how far it got.
std::string Summary(const OsCycleReport &r, const OsCycleConfig &config) {
  std::string out;
  if (r.BootDispatch) {
    out += fmt::format("Boot: module dispatched at trace line {}\n", r.BootDispatch->front().Line);
  }
  for (const OsCycle &c : r.Each) {
    out += fmt::format("Cycle {}:", c.Number);
    if (c.SleepWrite) out += fmt::format(" SLP_EN written at trace line {};", c.SleepWrite->Line);
    if (c.Dispatch && c.WakeSeconds) {
      out += fmt::format(" module dispatched {:.2f} s after the wake (trace line {});",
                         c.Dispatch->front().Seconds - *c.WakeSeconds, c.Dispatch->front().Line);
    }
    if (auto t = c.WakeToRunning()) out += fmt::format(" guest running {:.2f} s after the wake;", *t);
    if (auto t = c.ResumeSeconds(config.AlarmSeconds)) {
      out += fmt::format(" suspend to resume less the {} s alarm: {:.2f} s", config.AlarmSeconds, *t);
    }
    if (!c.Resumed) out += " the guest did not resume";
    out += "\n";
  }
  for (const std::string &p : r.Problems) out += "Problem: " + p + "\n";
  return out;
}

}  // namespace s3wake::qemu
