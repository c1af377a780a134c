/*
 * Boots a guest on QEMU with a scripted board, sees it through its sleeps and judges what the S3
 * wake module did. RunTestBed starts the guest and, from a hook called while it runs, reads the
 * status registers after each sleep the firmware itself made, then wakes the machine. CheckTestBed
 * takes that record, pairs dispatches with wakes by position, and adds what is off to the report's
 * list of problems; PrintTestBedStory turns the report into text. One numbering ties the parts
 * together: answer 0 is the boot's, each wake takes the next one, and the last answer repeats.
 */
#include "tests/test_bed/test_bed_run.h"

#include "report_printer/bus_trace_printer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "chipset_model/hardware.h"
#include "support/numbers.h"
#include "support/text.h"
#include "report_printer/model_words.h"

namespace s3wake::qemu {
namespace {

using namespace std::chrono_literals;

// ICH9's ACPI blocks at the PMBASE OVMF programs (0x600): what the PM I/O
// registers of the test bed give the module.
constexpr std::uint16_t kPm1EvtBlk = 0x0600, kPm1CntBlk = 0x0604, kGpe0Blk = 0x0620;
// PM1_CNT bits 13:10: SLP_EN and SLP_TYP.
constexpr std::uint16_t kSlpTypAndEn = hw::kSlpEn | hw::kSlpTypMask << hw::kSlpTypShift;
static_assert(kSlpTypAndEn == 0x3C00, "PM1_CNT bits 13:10");
// PM1_STS bits the wake sets: WAK_STS always, PWRBTN_STS for QMP's
// system_wakeup (QEMU takes it for a power button press), after its reset.
constexpr std::uint16_t kWakeStatus = hw::kWakSts | hw::kPwrBtnSts;
// ICH9's reset control register: bit 2 starts the reset (Linux's reboot
// writes the FADT's RESET_VALUE there).
constexpr std::uint16_t kResetControl = 0x0CF9;
// Only this bit is tested, so Linux's 0x0F counts (0x0F & 0x04 = 0x04), while a write with bit 2
// clear is not taken for a reset.
constexpr std::uint64_t kResetCpu = 1u << 2;
// GPE 3: QEMU's memory hot-plug event.
constexpr std::uint32_t kGpe3 = 1u << 3;
// The status registers whose every write the trace keeps: only the module's
// may clear what the reading in S3 shows.
const bus::PortRange kPm1Sts{kPm1EvtBlk, kPm1EvtBlk + 1}, kGpe0Sts{kGpe0Blk, kGpe0Blk + 3},
    kPm1Cnt{kPm1CntBlk, kPm1CntBlk + 1};
// The module's four writes of a re-suspend, and the regions of QEMU's that
// must take them: GPE0_STS, GPE0_EN, PM1_STS, PM1_CNT.
constexpr std::size_t kReSuspendAccesses = 20, kResumeAccesses = 16;
// The order matters: entry k belongs to access 17 + k of a re-suspend, and CheckTestBed compares
// the two by index.
const char *const kReSuspendRegions[] = {"acpi-gpe0", "acpi-gpe0", "acpi-evt", "acpi-cnt"};

// Skips the four characters of the marker and parses the hex digits after it; strtoul stops at the
// first character that is not one, such as a line end. Text without the marker gives nullopt, so a
// monitor error is not mistaken for a register that reads 0.
std::optional<std::uint32_t> PortValue(const std::string &monitor_output) {
  const std::size_t at = monitor_output.find("= 0x");  // "portl[0x0620] = 0x00000000"
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(monitor_output.c_str() + at + 4, nullptr, 16));
}

// A port read through the monitor's `i`, the one way QMP reaches a port; a
// failure is added to *error.
std::uint32_t ReadPort(Machine &m, unsigned bytes, std::uint16_t port, std::string *error) {
  // The monitor's size letters: b for one byte, h for two, w for four. Four bytes at 0x0620 become
  // "i /w 0x620".
  const std::string command = fmt::format("i /{} {:#x}", bytes == 1 ? 'b' : bytes == 2 ? 'h' : 'w', port);
  auto out = m.Qmp("human-monitor-command", Clock::now() + 5s, {{"command-line", command}});
  if (!out) {
    *error += command + ": " + llvm::toString(out.takeError()) + "; ";
    // This 0 looks just like a register that reads 0, so a caller must look at *error before it
    // believes the value.
    return 0;
  }
  const auto value = out->is_string() ? PortValue(out->get<std::string>()) : std::nullopt;
  // The command can succeed and still answer with text that holds no value; the whole answer then
  // goes into the error.
  if (!value) *error += command + ": " + out->dump() + "; ";
  return value.value_or(0);
}

// PM1_STS and GPE0, read while the machine sits in S3: the blocks' bases,
// then the registers. Reads of these registers change nothing.
InS3Reading ReadInS3(Machine &m, double seconds) {
  InS3Reading r;
  r.Seconds = seconds;
  // Reads one PM I/O register: the index goes to 0xCD6, then the data comes from 0xCD7. When the
  // index write fails the read still goes ahead, but r.Error marks the whole reading as unusable.
  auto pm_io = [&](std::uint8_t index) {
    if (auto wrote = m.Qmp("human-monitor-command", Clock::now() + 5s,
                           {{"command-line", fmt::format("o /b 0xcd6 {:#x}", index)}});
        !wrote) {
      r.Error += "PM I/O index write: " + llvm::toString(wrote.takeError()) + "; ";
    }
    return ReadPort(m, 1, 0xCD7, &r.Error);
  };
  // Low byte at index 0x68, high byte at 0x69: 0x20 | 0x06 << 8 = 0x0620. C++ does not fix which
  // call runs first, but each one finishes its index and data pair before the other starts, so the
  // value is the same either way.
  r.Gpe0Base = static_cast<std::uint16_t>(pm_io(0x68) | pm_io(0x69) << 8);
  r.Gpe0Sts = ReadPort(m, 4, r.Gpe0Base, &r.Error);
  // The enable half of the GPE0 block lies four bytes above the status half: 0x0620 + 4 = 0x0624.
  r.Gpe0En = ReadPort(m, 4, static_cast<std::uint16_t>(r.Gpe0Base + 4), &r.Error);
  // PM1_STS at PMBASE (the LPC's configuration register 0x40, 0:1f.0), read
  // through 0xCF8/0xCFC. The PM I/O pair names it too, but an index write of
  // 0x60 is what the trace takes for the module's first access.
  if (auto wrote = m.Qmp("human-monitor-command", Clock::now() + 5s, {{"command-line", "o /w 0xcf8 0x8000f840"}});
      !wrote) {
    r.Error += "PCI configuration address write: " + llvm::toString(wrote.takeError()) + "; ";
  }
  // The low seven bits are not part of the base address; bit 0 reads as 1 to mark an I/O base.
  // 0x00000601 & 0xFF80 gives 0x0600.
  r.Pm1EvtBase = static_cast<std::uint16_t>(ReadPort(m, 4, 0xCFC, &r.Error) & 0xFF80u);
  r.Pm1Sts = static_cast<std::uint16_t>(ReadPort(m, 2, r.Pm1EvtBase, &r.Error));
  return r;
}

// A DIMM plugged in while the machine sleeps: QEMU's memory hot-plug sets
// GPE 3 in GPE0_STS. Then GPE0_STS read again.
void RaiseGpeInS3(Machine &m, int number, InS3Reading *r) {
  // The number keeps the ids apart: 1 gives the DIMM "dimm1" and its memory "ram-dimm1".
  const std::string id = fmt::format("dimm{}", number);
  // The order is needed: device_add names the memory backend as its memdev, so object-add must
  // have made it first. The DIMM's 128 MiB fit the one slot that RunTestBed sets aside in the
  // memory option.
  const std::pair<const char *, nlohmann::json> commands[] = {
      {"object-add", {{"qom-type", "memory-backend-ram"}, {"id", "ram-" + id}, {"size", 128u << 20}}},
      {"device_add", {{"driver", "pc-dimm"}, {"id", id}, {"memdev", "ram-" + id}}},
  };
  for (const auto &[command, arguments] : commands) {
    if (auto done = m.Qmp(command, Clock::now() + 5s, arguments); !done) {
      r->Error += std::string(command) + ": " + llvm::toString(done.takeError()) + "; ";
      // Leaves Gpe0StsRaised empty, which CheckTestBed reports as a GPE that was not raised, and
      // does not try the DIMM without its backend.
      return;
    }
  }
  r->Gpe0StsRaised = ReadPort(m, 4, r->Gpe0Base, &r->Error);
}

// Both ends are exclusive and the kind of line does not matter: whatever the guest printed shows
// that the OS ran in that time. This is the test that tells a sleep of the firmware's from one of
// the guest's, both while the guest runs and in the checks.
bool IsGuestLineBetween(const std::vector<GuestEvent> &guest, double after, double before) {
  return std::any_of(guest.begin(), guest.end(),
                     [&](const GuestEvent &e) { return e.Seconds > after && e.Seconds < before; });
}

}  // namespace

// Gives the high byte of PM1_CNT as the access, read or write, carried it. A byte at 0x0605 is the
// value itself; a word at 0x0604 is shifted down, so 0x2C00 gives 0x2C and 0x0001 gives 0x00. A
// single byte at 0x0604 does not reach the high byte and gives nullopt.
std::optional<std::uint8_t> SleepTypeByteOf(const bus::BusAccess &a) {
  if (a.Address == kPm1CntBlk + 1u && a.Size == 1) return static_cast<std::uint8_t>(a.Value);
  if (a.Address == kPm1CntBlk && a.Size >= 2) return static_cast<std::uint8_t>(a.Value >> 8);
  return std::nullopt;
}

// Cuts the text at its commas and gives each piece to ParseBoard. The first piece refused ends the
// parse and no partial list is returned. Empty text and "10,,00" both produce an empty piece,
// which is refused, so a list that comes back holds at least one answer.
llvm::Expected<std::vector<BoardAnswer>> ParseBoardAnswers(const std::string &text) {
  std::vector<BoardAnswer> answers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The one board syntax: a hex byte, or none for no device.
    auto answer = s3wake::ParseBoard(word);
    if (!answer) {
      return llvm::createStringError(llvm::inconvertibleErrorCode(), "board answer %s",
                                     llvm::toString(answer.takeError()).c_str());
    }
    answers.emplace_back(*answer);
    if (comma == std::string::npos) break;
    // After a trailing comma start equals the text's length; substr allows that and gives an empty
    // word, so "10," is refused like "10,,00".
    start = comma + 1;
  }
  return answers;
}

std::string FormatBoardAnswer(const BoardAnswer &answer) {
  return answer ? fmt::format("0x{:02X}", *answer) : "none";
}

// Writes the list without 0x, in the syntax ParseBoardAnswers reads back: 0x10, no device and 0x00
// become "10,none,00". RunTestBed hands the same text to the board device.
std::string FormatBoardAnswers(const std::vector<BoardAnswer> &answers) {
  std::string out;
  for (const BoardAnswer &a : answers) {
    if (!out.empty()) out += ",";
    out += a ? fmt::format("{:02X}", *a) : "none";
  }
  return out;
}

// True only for a device that answers with the hold-awake bit clear: 0x00 and 0xEF allow the
// re-suspend, 0x10 and 0xFF do not. With no device there is nothing to allow it, so the machine
// stays awake.
bool AllowsReSuspend(const BoardAnswer &answer) { return answer && (*answer & hw::kBoardHoldsAwake) == 0; }

// Works out what the answers call for without running anything. Each sleep of the guest takes
// answers until one holds the machine awake; those before it are re-suspends. For "10,00,10" and
// one sleep, pass 1 takes 00 (a re-suspend) and pass 2 takes 10 (the resume).
llvm::Expected<ScriptOutcome> PlayScript(const std::vector<BoardAnswer> &answers, int cycles) {
  ScriptOutcome out;
  std::size_t pass = 1;  // the boot took the first answer
  for (int k = 1; k <= cycles; ++k) {
    for (;;) {
      const bool last = pass + 1 >= answers.size();
      // Beyond the end of the list the index stays on the last entry, as the board repeats it. An
      // empty list counts as no device, which also keeps size() - 1 from wrapping below zero.
      const BoardAnswer answer = answers.empty() ? BoardAnswer{} : answers[std::min(pass, answers.size() - 1)];
      ++pass;
      if (!AllowsReSuspend(answer)) {
        ++out.Resumes;
        break;
      }
      // Asked only after the answer turned out to allow a re-suspend: a last answer that holds the
      // machine awake may repeat as often as there are sleeps, while one that allows S3 would loop
      // for ever.
      if (last) {
        return llvm::createStringError(
            llvm::inconvertibleErrorCode(),
            "the board's last answer, %s, allows a re-suspend and repeats: sleep %d would never end",
            FormatBoardAnswer(answer).c_str(), k);
      }
      ++out.ReSuspends;
    }
  }
  return out;
}

llvm::Expected<WakeScript> ScriptForWakes(const std::vector<BoardAnswer> &wake_answers) {
  if (wake_answers.empty()) {
    return llvm::createStringError(llvm::inconvertibleErrorCode(), "no answers: one per wake, the last holding "
                                                                   "the machine awake");
  }
  if (AllowsReSuspend(wake_answers.back())) {
    return llvm::createStringError(
        llvm::inconvertibleErrorCode(),
        "the last answer, %s, allows a re-suspend and the board repeats it for ever: end the list with one "
        "that holds the machine awake (bit 4 set, or none)",
        FormatBoardAnswer(wake_answers.back()).c_str());
  }
  WakeScript script;
  // The boot takes an answer before the first wake does. Without this entry it would use up the
  // first of the wakes' answers and shift all those after it by one.
  script.Answers = {BoardAnswer{0x10}};
  script.Answers.insert(script.Answers.end(), wake_answers.begin(), wake_answers.end());
  // Each answer that holds the machine awake ends one sleep, so their number is the number of
  // sleeps that uses the list up exactly. 00,00,10 gives one sleep; 10,EF,30,none gives three. As
  // the last answer must hold, there is at least one.
  for (const BoardAnswer &a : wake_answers) script.GuestSleeps += AllowsReSuspend(a) ? 0 : 1;
  return script;
}

TestBedRun RunTestBed(const TestBedConfig &config) {
  TestBedRun run;
  OsCycleConfig os = config.Os;
  // -device separates its properties by commas: a comma in a value is doubled.
  std::string script;
  // "10,00" goes out as "10,,00", which QEMU turns back into one comma; a single comma would end
  // the answers property after the first entry.
  for (const char c : FormatBoardAnswers(config.Answers)) script += c == ',' ? std::string(",,") : std::string(1, c);
  os.ExtraArgs = {
      "-L", "/usr/share/qemu", "-L", "/usr/share/seabios",  // Debian's ROM and BIOS files
      "-vga", "none", "-parallel", "none",                  // the test bed is built without them
      "-device", "board-status,id=board,answers=" + script,
  };
  // The caller's own arguments are added after the test bed's rather than replaced by them;
  // os.ExtraArgs was overwritten just above, so they are taken from config again.
  os.ExtraArgs.insert(os.ExtraArgs.end(), config.Os.ExtraArgs.begin(), config.Os.ExtraArgs.end());
  os.KeepPorts.insert(os.KeepPorts.end(), {kPm1Sts, kGpe0Sts, {kResetControl, kResetControl}});
  if (config.RaiseGpeAtReSuspend > 0) os.Memory = "512M,slots=1,maxmem=1G";  // room for the hot-plugged DIMM

  // A sleep is the firmware's when it follows a wake or a reset with no line
  // of the guest's in between: the OS never ran again. The guest's own
  // sleeps come after its "resumed" line, and its RTC alarm ends them.
  std::size_t events_seen = 0;
  // Holds run, config and events_seen by reference, so it may be called only while RunTestBed is
  // on the stack. events_seen lives outside the hook so that an event handled in one call is not
  // handled again in the next.
  os.WhileRunning = [&](Machine &m) {
    const std::vector<QmpEvent> events = m.Events();
    for (; events_seen < events.size(); ++events_seen) {
      const QmpEvent &e = events[events_seen];
      if (e.Name != "SUSPEND") continue;
      // Searches backwards from the event just before this one. A reverse iterator advanced by
      // size - events_seen points at index events_seen - 1: with 5 events and the SUSPEND at index
      // 3, rbegin + 2 is index 2. For the very first event it equals rend and nothing is found.
      const auto wake = std::find_if(events.rbegin() + static_cast<long>(events.size() - events_seen), events.rend(),
                                     [](const QmpEvent &w) { return w.Name == "WAKEUP" || w.Name == "RESET"; });
      // With no wake or reset before it, or with a guest line since, the sleep is the guest's own.
      // It is left alone, because waking it here would take the place of the RTC alarm.
      if (wake == events.rend() || IsGuestLineBetween(GuestEvents(m.SerialLines()), wake->Seconds, e.Seconds)) continue;
      // The reading carries the event's own time, unrounded, because CheckTestBed pairs readings
      // with sleeps by exact equality.
      run.FirmwareSuspends.push_back(ReadInS3(m, e.Seconds));
      // The size, counted after the push, is the number of this re-suspend, so 1 picks the first.
      // It is at least 1 here, so a setting of 0 raises nothing.
      if (static_cast<int>(run.FirmwareSuspends.size()) == config.RaiseGpeAtReSuspend) {
        RaiseGpeInS3(m, config.RaiseGpeAtReSuspend, &run.FirmwareSuspends.back());
      }
      // Comes last on purpose: the wake sets status bits and starts the module's next dispatch, so
      // a register read after it would no longer show what the re-suspend left behind.
      if (auto woke = m.Qmp("system_wakeup", Clock::now() + 5s); !woke) {
        run.FirmwareSuspends.back().Error += "system_wakeup: " + llvm::toString(woke.takeError());
      }
    }
  };
  run.Os = RunOsCycles(os);
  return run;
}

// Collects problems instead of stopping at the first, so one run shows all that went wrong; only a
// QEMU that did not start ends the checks early. Problems of a wake are kept with the wake and
// copied to the report's list.
TestBedReport CheckTestBed(const TestBedRun &run, const TestBedConfig &config, ImageRunner &runner) {
  TestBedReport r;
  auto problem = [&](std::string text) { r.Problems.push_back(std::move(text)); };
  const OsRun &os = run.Os;
  if (!os.StartError.empty()) {
    problem("QEMU did not start: " + os.StartError);
    return r;
  }
  if (!os.WhyStopped.empty()) {
    problem(os.WhyStopped + "; it was ended");
  } else if (!os.ExitedByItself) {
    problem("QEMU did not exit by itself; it was ended");
  } else if (os.ExitStatus != 0) {
    // An exit status that was not recorded also differs from 0 and so counts as a failure, shown
    // as -1.
    problem(fmt::format("QEMU exited with status {}", os.ExitStatus.value_or(-1)));
  }
  if (!os.TraceError.empty()) problem("QEMU's trace: " + os.TraceError);
  for (std::string &p : CheckGuestCycles(os, config.Os.Cycles, config.Os.Reboot)) problem(std::move(p));

  // Follows PlayScript's numbering: pass 0 is the boot, and passes beyond the list get its last
  // answer. With five answers, pass 7 gets the one at index 4.
  auto answer_for = [&](std::size_t pass) {
    return config.Answers.empty() ? BoardAnswer{} : config.Answers[std::min(pass, config.Answers.size() - 1)];
  };
  auto same_answer = [](const BoardAnswer &script, const s3wake::MachineConfig &m) {
    return script.value_or(0xFF) == m.BoardStatus.value_or(0xFF);  // no device and 0xFF read alike
  };

  // ---- The boot -------------------------------------------------------------
  r.Dispatches = os.Windows.size();
  std::vector<std::optional<bus::BusDispatch>> dispatches;
  for (std::size_t i = 0; i < os.Windows.size(); ++i) {
    auto d = bus::DispatchOnBus(runner, os.Windows[i], static_cast<int>(i + 1));
    if (!d) {
      problem(fmt::format("dispatch {}: {}", i + 1, report::ErrorLine(d.takeError())));
      // An empty place for the dispatch that could not be made out. The list must stay in step
      // with os.Windows, since the wakes below find their dispatch by index.
      dispatches.emplace_back();
    } else {
      dispatches.emplace_back(std::move(*d));
    }
  }
  if (dispatches.empty() || !dispatches.front()) {
    problem("no dispatch of the module on the boot");
  } else {
    r.Boot = dispatches.front();
    const s3wake::MachineConfig &m = r.Boot->Dispatch.Machine;
    if (m.SleepTypeByte != 0x00 || !same_answer(answer_for(0), m)) {
      problem(fmt::format("the boot's dispatch read sleep-type byte 0x{:02X} and board {}; 0x00 and {} were due",
                          m.SleepTypeByte, m.BoardStatus ? fmt::format("0x{:02X}", *m.BoardStatus) : "none",
                          FormatBoardAnswer(answer_for(0))));
    }
  }

  // ---- Each wake ------------------------------------------------------------
  std::vector<const QmpEvent *> wakes, sleeps;
  for (const QmpEvent &e : os.Events) {
    if (e.Name == "WAKEUP") wakes.push_back(&e);
    if (e.Name == "SUSPEND") sleeps.push_back(&e);
  }
  // For three wakes and a reboot: 3 + 1 + 1 = 5.
  const std::size_t dispatches_due = wakes.size() + 1 + (config.Os.Reboot ? 1 : 0);
  if (os.Windows.size() != dispatches_due) {
    problem(fmt::format("the module was dispatched {}; {} were due (the boot, each of QEMU's {}{})",
                        Counted(os.Windows.size(), "time", "times"), dispatches_due,
                        Counted(wakes.size(), "wake", "wakes"), config.Os.Reboot ? " and the reboot" : ""));
  }
  int re_suspends = 0;  // so far
  for (std::size_t j = 0; j < wakes.size(); ++j) {
    Wake w;
    w.Number = static_cast<int>(j + 1);
    w.Seconds = wakes[j]->Seconds;
    // Stands for a time after every event, so the last wake's span has no upper end.
    const double next_wake = j + 1 < wakes.size() ? wakes[j + 1]->Seconds : 1e300;
    // Counts the guest's "suspend" lines before the wake. The firmware's re-suspends print none,
    // so all the wakes of one guest sleep get the same number.
    w.GuestCycle = static_cast<int>(std::count_if(os.Guest.begin(), os.Guest.end(), [&](const GuestEvent &e) {
      return e.What == GuestEvent::Kind::kSuspend && e.Seconds < w.Seconds;
    }));
    // Derived, not observed: after a re-suspend the harness sends system_wakeup, while a sleep the
    // guest began itself is ended by its alarm. The test of j comes first because r.Wakes is still
    // empty on the first pass.
    w.ByAlarm = j == 0 || !r.Wakes.back().BackInS3;
    w.Answer = answer_for(j + 1);
    auto wake_problem = [&](std::string text) {
      w.Problems.push_back(fmt::format("wake {} (sleep {}): {}", w.Number, w.GuestCycle, text));
    };
    if (j + 1 < dispatches.size()) w.Dispatch = dispatches[j + 1];
    // What followed the wake: the firmware's sleep, or the guest's line.
    const auto sleep = std::find_if(sleeps.begin(), sleeps.end(), [&](const QmpEvent *s) {
      return s->Seconds > w.Seconds && s->Seconds < next_wake && !IsGuestLineBetween(os.Guest, w.Seconds, s->Seconds);
    });
    if (sleep != sleeps.end()) w.BackInS3 = (*sleep)->Seconds;
    // Takes the first guest line after the wake whatever its kind, and only then asks whether it
    // is "resumed". If another line comes first, the wake does not count as a resume.
    const auto line = std::find_if(os.Guest.begin(), os.Guest.end(), [&](const GuestEvent &e) { return e.Seconds > w.Seconds; });
    if (!w.BackInS3 && line != os.Guest.end() && line->What == GuestEvent::Kind::kResumed) w.Resumed = *line;
    for (const InS3Reading &reading : run.FirmwareSuspends) {
      if (w.BackInS3 && reading.Seconds == *w.BackInS3) w.InS3 = reading;
    }

    const bool allow = AllowsReSuspend(w.Answer);
    if (!w.Dispatch) {
      wake_problem("no dispatch of the module");
    } else {
      const bus::BusDispatch &d = *w.Dispatch;
      const s3wake::MachineConfig &m = d.Dispatch.Machine;
      if (m.Pm1EvtBase != kPm1EvtBlk || m.Pm1CntBase != kPm1CntBlk || m.Gpe0Base != kGpe0Blk) {
        wake_problem(fmt::format("the module read bases 0x{:04X}/0x{:04X}/0x{:04X}; ICH9's 0x{:04X}/0x{:04X}/0x{:04X} "
                                 "were due", m.Pm1EvtBase, m.Pm1CntBase, m.Gpe0Base, kPm1EvtBlk, kPm1CntBlk, kGpe0Blk));
      }
      if (m.SleepTypeByte != hw::kS3ResumeSleepTypeByte) {
        wake_problem(fmt::format("the module read sleep-type byte 0x{:02X}; 0x0C (SLP_TYP 3 kept across the wake) was due",
                                 m.SleepTypeByte));
      }
      if (!same_answer(w.Answer, m)) {
        wake_problem(fmt::format("the board answered {}; the script's {} was due",
                                 m.BoardStatus ? fmt::format("0x{:02X}", *m.BoardStatus) : "nothing",
                                 FormatBoardAnswer(w.Answer)));
      }
      // Dispatches are paired with wakes by position alone, so one too many or too few would shift
      // the pairs after it. The time shows such a shift.
      if (!(d.Seconds > w.Seconds && d.Seconds < next_wake)) {
        wake_problem(fmt::format("the dispatch ({:.3f}) is not between this wake ({:.3f}) and the next", d.Seconds,
                                 w.Seconds));
      }
      // Both must agree with the answer: 20 accesses and a re-suspend when the board allows it, 16
      // and none when it holds the machine awake. The region test below relies on the count, as it
      // reads entries 16 to 19 of the window.
      if (d.Dispatch.ReEnteredS3 != allow || d.OnBus != (allow ? kReSuspendAccesses : kResumeAccesses)) {
        wake_problem(fmt::format("{}, {}; the board's {} calls for {} accesses and {}",
                                 Counted(d.OnBus, "access", "accesses"),
                                 d.Dispatch.ReEnteredS3 ? "a re-suspend" : "no re-suspend", FormatBoardAnswer(w.Answer),
                                 allow ? kReSuspendAccesses : kResumeAccesses, allow ? "a re-suspend" : "none"));
      } else if (allow) {
        const std::vector<bus::BusAccess> &window = os.Windows[j + 1];
        for (std::size_t k = 0; k < 4; ++k) {
          const bus::BusAccess &a = window[kResumeAccesses + k];
          // The port number alone does not show which device took the write: a PM block laid out
          // differently could have its event registers at 0x0604. The region named in QEMU's trace
          // settles it.
          if (a.Region != kReSuspendRegions[k]) {
            wake_problem(fmt::format("access {} ({}) landed on QEMU's '{}', not '{}'", kResumeAccesses + k + 1,
                                     FormatAccess(a.AsIoAccess()), a.Region, kReSuspendRegions[k]));
          }
        }
      }
    }
    if (allow) {
      if (!w.BackInS3) {
        wake_problem("the board allowed a re-suspend, but the VM did not go back to S3 before the OS ran");
      } else if (!w.InS3) {
        wake_problem("back in S3, but the harness took no reading of GPE0");
      } else if (!w.InS3->Error.empty() || w.InS3->Gpe0Sts != 0 || w.InS3->Gpe0En != hw::kGpe0EnWakeGpeOnly) {
        // Error is looked at as well because a failed read leaves 0, which would pass for a
        // cleared GPE0_STS. The status is due 0 even where a GPE is raised, since this reading is
        // taken before the hot-plug.
        wake_problem(fmt::format("in S3, GPE0_STS 0x{:08X} and GPE0_EN 0x{:08X} (at 0x{:04X}); 0 and 0x00000040 were "
                                 "due{}", w.InS3->Gpe0Sts, w.InS3->Gpe0En, w.InS3->Gpe0Base,
                                 w.InS3->Error.empty() ? "" : "; " + w.InS3->Error));
      }
      if (w.InS3 && w.InS3->Error.empty() &&
          (w.InS3->Pm1EvtBase != kPm1EvtBlk || (w.InS3->Pm1Sts & kWakeStatus) != 0)) {
        // Other status bits may stay set: 0x0400 & 0x8100 is 0 and passes, while 0x8400 & 0x8100
        // is 0x8000 and does not.
        wake_problem(fmt::format("in S3, PM1_STS 0x{:04X} (at 0x{:04X}): WAK_STS and PWRBTN_STS, which the wake sets, "
                                 "were due clear", w.InS3->Pm1Sts, w.InS3->Pm1EvtBase));
      }
      // What the reading shows is the module's doing only when nothing else
      // wrote the status registers between the wake and the re-suspend.
      if (w.BackInS3 && w.Dispatch) {
        const std::vector<bus::BusAccess> &window = os.Windows[j + 1];
        // Only the first OnBus entries of the window are the module's; later ones may be anyone's.
        // The min keeps the end iterator inside the window.
        const auto module_end = window.begin() + static_cast<long>(std::min(w.Dispatch->OnBus, window.size()));
        for (const bus::BusAccess &a : os.Watched) {
          if (!a.Write || !(kPm1Sts.Contains(a) || kGpe0Sts.Contains(a)) || a.Seconds <= w.Seconds ||
              a.Seconds >= *w.BackInS3) {
            continue;
          }
          // Compared by trace line, not by port and value: another writer could put the same value
          // in the same register, and that would hide who cleared it.
          if (std::none_of(window.begin(), module_end, [&](const bus::BusAccess &b) { return b.Line == a.Line; })) {
            wake_problem(fmt::format("trace line {}: {} wrote {} between the wake and the re-suspend, and it is not "
                                     "the module's", a.Line, FormatAccess(a.AsIoAccess()),
                                     kPm1Sts.Contains(a) ? "PM1_STS" : "GPE0_STS"));
          }
        }
      }
    } else if (w.BackInS3) {
      wake_problem(fmt::format("the board's {} holds the machine awake, but the VM went back to S3",
                               FormatBoardAnswer(w.Answer)));
    } else if (!w.Resumed || w.Resumed->Cycle != w.GuestCycle) {
      // The number must match too: "resumed 1" after the guest's second sleep does not show that
      // this sleep ended.
      wake_problem(fmt::format("the OS did not come back: no 'resumed {}' after the wake", w.GuestCycle));
    } else {
      for (const bus::BusAccess &a : os.Watched) {
        // SLP_TYP and SLP_EN must both be zero: 0x0001 & 0x3C00 is 0 and counts as S0, while
        // 0x2C00 keeps its bits and does not. The first such write before the "resumed" line is
        // kept.
        if (a.Write && a.Address == kPm1CntBlk && a.Size == 2 && (a.Value & kSlpTypAndEn) == 0 &&
            a.Seconds > w.Seconds && a.Seconds < w.Resumed->Seconds) {
          w.S0Write = a;
          break;
        }
      }
      if (!w.S0Write) {
        wake_problem(fmt::format("the OS did not write S0's sleep type (the DSDT's _S0) to PM1_CNT before "
                                 "'resumed {}': a reboot would find S3's there", w.GuestCycle));
      }
    }
    // The && keeps the count to wakes that went back to S3, giving the same numbering as the hook
    // in RunTestBed. A setting of 0 matches none.
    if (w.BackInS3 && ++re_suspends == config.RaiseGpeAtReSuspend) {
      if (!w.InS3 || !w.InS3->Gpe0StsRaised) {
        wake_problem(fmt::format("back in S3 (re-suspend {}), the harness raised no GPE", re_suspends));
      } else if ((*w.InS3->Gpe0StsRaised & kGpe3) == 0) {
        wake_problem(fmt::format("the memory hot-plug in S3 left GPE0_STS 0x{:08X}: no GPE 3", *w.InS3->Gpe0StsRaised));
      }
      // The wake at index j has answer j + 1, so j + 2 is the one the raised GPE meets. It has to
      // allow another re-suspend, because the module's write to GPE0_STS is part of that path
      // alone.
      if (!AllowsReSuspend(answer_for(j + 2))) {
        wake_problem("the GPE raised in S3 met a wake that resumes, where the module writes nothing: no reading "
                     "shows its clearing write");
      }
    }
    r.ReSuspends += w.BackInS3 ? 1 : 0;
    r.Resumes += w.Resumed ? 1 : 0;
    for (const std::string &p : w.Problems) problem(p);
    // The move has to be the last use of w, which wake_problem also holds by reference.
    r.Wakes.push_back(std::move(w));
  }

  // ---- The guest's reboot: a boot, whatever the board answers ------------------
  std::vector<const QmpEvent *> resets;
  for (const QmpEvent &e : os.Events) {
    if (e.Name == "RESET") resets.push_back(&e);
  }
  if (resets.size() != (config.Os.Reboot ? 1u : 0u)) {
    problem(fmt::format("QEMU reported {} resets; {} were due", resets.size(), config.Os.Reboot ? 1 : 0));
  }
  if (!resets.empty()) {
    RebootPass p;
    p.Seconds = resets.front()->Seconds;
    // Its pass through PEI follows the boot's and those of the wakes before it.
    p.Answer = answer_for(1 + static_cast<std::size_t>(std::count_if(
                                  wakes.begin(), wakes.end(), [&](const QmpEvent *w) { return w->Seconds < p.Seconds; })));
    // The first dispatch after the reset: when the reboot went wrong, wakes
    // may follow it.
    for (std::size_t i = 1; i < dispatches.size() && !p.Dispatch; ++i) {
      if (dispatches[i] && dispatches[i]->Seconds > p.Seconds) p.Dispatch = dispatches[i];
    }
    const auto up = std::find_if(os.Guest.begin(), os.Guest.end(), [&](const GuestEvent &e) {
      return e.Seconds > p.Seconds && e.What == GuestEvent::Kind::kUp;
    });
    if (up != os.Guest.end()) p.UpAgain = *up;
    for (const bus::BusAccess &a : os.Watched) {
      if (a.Seconds >= p.Seconds) break;
      // Each later access replaces the earlier one, so the last before the reset stays. Reads
      // count as well: after the guest writes 0x0C and reads it back, the read is kept, which
      // shows that the register took the value.
      if (SleepTypeByteOf(a)) p.SleepTypeLeft = a;
      if (a.Write && a.Address == kResetControl && (a.Value & kResetCpu) != 0) p.ResetControlWrite = a;
    }
    p.BackInS3 = std::any_of(sleeps.begin(), sleeps.end(), [&](const QmpEvent *s) {
      return s->Seconds > p.Seconds && !IsGuestLineBetween(os.Guest, p.Seconds, s->Seconds);
    });
    // What makes the reboot's dispatch show the reset's clearing: S3's sleep
    // type in PM1_CNT just before it, and nothing but the reset between.
    if (!p.SleepTypeLeft || SleepTypeByteOf(*p.SleepTypeLeft) != hw::kS3ResumeSleepTypeByte) {
      problem(fmt::format("the reboot: PM1_CNT's sleep-type byte was {} before the reset; S3's 0x0C, which the guest "
                          "puts back, was due: the boot after it would not show the reset clearing it",
                          p.SleepTypeLeft ? fmt::format("0x{:02X} (trace line {})", *SleepTypeByteOf(*p.SleepTypeLeft),
                                                        p.SleepTypeLeft->Line)
                                          : "never read"));
    }
    if (!p.ResetControlWrite) problem("the reboot: no write to 0xCF9 set its reset bit before QEMU's reset");
    for (const bus::BusAccess &a : os.Watched) {
      // Such a write could itself have cleared the sleep type, and the module's 0x00 would then
      // say nothing about the reset. Without a dispatch the span has no end, so nothing is
      // reported here.
      if (a.Write && kPm1Cnt.Contains(a) && a.Seconds > p.Seconds && p.Dispatch && a.Seconds < p.Dispatch->Seconds) {
        problem(fmt::format("the reboot: trace line {}: {} wrote PM1_CNT after the reset, before the module's "
                            "dispatch", a.Line, FormatAccess(a.AsIoAccess())));
      }
    }
    if (!p.Dispatch) {
      problem("the reboot: no dispatch of the module");
    } else {
      const bus::BusDispatch &d = *p.Dispatch;
      const s3wake::MachineConfig &m = d.Dispatch.Machine;
      if (m.SleepTypeByte != 0x00) {
        problem(fmt::format("the reboot: the module read sleep-type byte 0x{:02X}; 0x00 was due, a reboot is a boot",
                            m.SleepTypeByte));
      }
      if (!same_answer(p.Answer, m)) {
        problem(fmt::format("the reboot: the board answered {}; the script's {} was due",
                            m.BoardStatus ? fmt::format("0x{:02X}", *m.BoardStatus) : "nothing",
                            FormatBoardAnswer(p.Answer)));
      }
      // The board's answer plays no part here: even 0x00, which allows a re-suspend after a wake,
      // must lead to 16 accesses and no sleep, because the sleep type is not S3's.
      if (d.Dispatch.ReEnteredS3 || d.OnBus != kResumeAccesses) {
        problem(fmt::format("the reboot: {} accesses, {}; a boot goes on after {}", d.OnBus,
                            d.Dispatch.ReEnteredS3 ? "a re-suspend" : "no re-suspend", kResumeAccesses));
      }
    }
    if (p.BackInS3) problem("the reboot: the VM went to S3 before the guest came up");
    if (!p.UpAgain) problem("the reboot: the guest did not come up again");
    r.Reboot = p;
  }

  // ---- The script, played out -------------------------------------------------
  auto due = PlayScript(config.Answers, config.Os.Cycles);
  if (!due) {
    problem(llvm::toString(due.takeError()));
  } else if (due->ReSuspends != r.ReSuspends || due->Resumes != r.Resumes) {
    problem(fmt::format("{} and {}; the board's answers call for {} and {}",
                        Counted(r.ReSuspends, "re-suspend", "re-suspends"), Counted(r.Resumes, "resume", "resumes"),
                        due->ReSuspends, due->Resumes));
  }
  return r;
}

std::string TestBedBanner(const WakeScript &script, const std::string &dir) {
  return fmt::format("Booting the guest on the test bed: {}, the board answering {} (the boot first); logs in {}\n\n",
                     Counted(script.GuestSleeps, "sleep", "sleeps"), FormatBoardAnswers(script.Answers), dir);
}

// Works from the report alone and skips what was not recorded, so a run that broke off still
// prints as far as it got. The details of the problems are not printed here, only their number.
void PrintTestBedStory(std::ostream &os, const TestBedReport &report) {
  if (report.Boot) {
    os << fmt::format("== Boot: the board answers {} ==\n", FormatBoardAnswer(report.Boot->Dispatch.Machine.BoardStatus));
    s3wake::report::PrintTable(os, *report.Boot);
    os << "The boot goes on.\n\n";
  }
  for (const Wake &w : report.Wakes) {
    os << fmt::format("== Wake {}, from the guest's sleep {}, by {}: the board answers {} ==\n", w.Number, w.GuestCycle,
                      w.ByAlarm ? "its RTC alarm" : "QMP system_wakeup", FormatBoardAnswer(w.Answer));
    if (w.Dispatch) s3wake::report::PrintTable(os, *w.Dispatch);
    if (w.BackInS3) {
      os << fmt::format("The VM went back to S3, {:.2f} s after the wake", *w.BackInS3 - w.Seconds);
      if (w.InS3 && w.InS3->Error.empty()) {
        // The shifts bind tighter than the &: 0x8400 >> 15 & 1 is 1 for WAK_STS, and 0x8400 >> 8 &
        // 1 is 0 for PWRBTN_STS.
        os << fmt::format("; in S3: PM1_STS 0x{:04X} (WAK_STS {}, PWRBTN_STS {}), GPE0_STS 0x{:08X}, GPE0_EN 0x{:08X}",
                          w.InS3->Pm1Sts, w.InS3->Pm1Sts >> 15 & 1, w.InS3->Pm1Sts >> 8 & 1, w.InS3->Gpe0Sts,
                          w.InS3->Gpe0En);
      }
      os << ".\n";
      if (w.InS3 && w.InS3->Gpe0StsRaised) {
        os << fmt::format("A DIMM hot-plugged in S3 (QMP device_add) raised GPE 3: GPE0_STS 0x{:08X} before the "
                          "next wake.\n", *w.InS3->Gpe0StsRaised);
      }
    } else if (w.Resumed) {
      os << fmt::format("The OS came back: '{}', {:.2f} s after the wake", w.Resumed->Text,
                        w.Resumed->Seconds - w.Seconds);
      if (w.S0Write) os << fmt::format("; it wrote S0's sleep type to PM1_CNT (0x{:04X})", w.S0Write->Value);
      os << ".\n";
    } else {
      os << "Neither: the VM did not go back to S3 and the OS did not report its resume.\n";
    }
    os << "\n";
  }
  if (report.Reboot) {
    const RebootPass &p = *report.Reboot;
    os << fmt::format("== The guest's reboot (0xCF9): the board answers {} ==\n", FormatBoardAnswer(p.Answer));
    if (p.SleepTypeLeft && p.ResetControlWrite) {
      // The optional can be dereferenced because CheckTestBed keeps an access in SleepTypeLeft
      // only when SleepTypeByteOf gave a value for it.
      const std::uint8_t byte = *SleepTypeByteOf(*p.SleepTypeLeft);
      os << fmt::format("Before the reset PM1_CNT's sleep-type byte read 0x{:02X}{}, and 0x{:02X} went to 0xCF9.\n",
                        byte, byte == hw::kS3ResumeSleepTypeByte ? " (S3's, which the guest put back)" : "",
                        p.ResetControlWrite->Value);
    }
    if (p.Dispatch) s3wake::report::PrintTable(os, *p.Dispatch);
    if (p.UpAgain && !p.BackInS3) {
      os << fmt::format("The boot goes on: '{}', {:.2f} s after the reset.\n", p.UpAgain->Text,
                        p.UpAgain->Seconds - p.Seconds);
    } else {
      os << "The boot did not go on to the guest.\n";
    }
    os << "\n";
  }
  // The closing words claim success only when the list of problems is empty; matching counts alone
  // are not enough.
  os << fmt::format("{} re-suspend{}, {} resume{}, {}\n", report.ReSuspends, report.ReSuspends == 1 ? "" : "s",
                    report.Resumes, report.Resumes == 1 ? "" : "s",
                    report.Problems.empty() ? "as the board answered"
                                            : fmt::format("with {} problem{}", report.Problems.size(),
                                                          report.Problems.size() == 1 ? "" : "s"));
}

}  // namespace s3wake::qemu
