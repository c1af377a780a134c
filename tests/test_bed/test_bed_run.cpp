#include "tests/test_bed/test_bed_run.h"

#include "report_printer/bus_trace_printer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "support/text.h"

namespace s3wake::qemu {
namespace {

using namespace std::chrono_literals;

// ICH9's ACPI blocks at the PMBASE OVMF programs (0x600): what the PM I/O
// registers of the test bed give the module.
constexpr std::uint16_t kPm1EvtBlk = 0x0600, kPm1CntBlk = 0x0604, kGpe0Blk = 0x0620;
// What the chipset leaves in PM1_CNT[15:8] on a wake from S3: SLP_TYP 3.
constexpr std::uint8_t kSleepByteS3 = 0x0C;
constexpr std::uint8_t kBoardHoldAwake = 1u << 4;
constexpr std::uint32_t kGpe6Alone = 1u << 6;
// The module's four writes of a re-suspend, and the regions of QEMU's that
// must take them: GPE0_STS, GPE0_EN, PM1_STS, PM1_CNT.
constexpr std::size_t kReSuspendAccesses = 20, kResumeAccesses = 16;
const char *const kReSuspendRegions[] = {"acpi-gpe0", "acpi-gpe0", "acpi-evt", "acpi-cnt"};

std::optional<std::uint32_t> PortValue(const std::string &monitor_output) {
  const std::size_t at = monitor_output.find("= 0x");  // "portl[0x0620] = 0x00000000"
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(monitor_output.c_str() + at + 4, nullptr, 16));
}

// GPE0 as firmware finds it, read while the machine sits in S3: the block's
// base from the PM I/O pair, then its two registers. QMP reaches a port only
// through the monitor's `i`.
InS3Reading ReadInS3(Machine &m, double seconds) {
  InS3Reading r;
  r.Seconds = seconds;
  auto read = [&](const std::string &command) -> std::uint32_t {
    auto out = m.Qmp("human-monitor-command", Clock::now() + 5s, {{"command-line", command}});
    if (!out) {
      r.Error += command + ": " + llvm::toString(out.takeError()) + "; ";
      return 0;
    }
    const auto value = out->is_string() ? PortValue(out->get<std::string>()) : std::nullopt;
    if (!value) r.Error += command + ": " + out->dump() + "; ";
    return value.value_or(0);
  };
  auto pm_io = [&](std::uint8_t index) {
    if (auto wrote = m.Qmp("human-monitor-command", Clock::now() + 5s,
                           {{"command-line", fmt::format("o /b 0xcd6 {:#x}", index)}});
        !wrote) {
      r.Error += "PM I/O index write: " + llvm::toString(wrote.takeError()) + "; ";
    }
    return read("i /b 0xcd7");
  };
  r.Gpe0Base = static_cast<std::uint16_t>(pm_io(0x68) | pm_io(0x69) << 8);
  r.Gpe0Sts = read(fmt::format("i /w {:#x}", r.Gpe0Base));
  r.Gpe0En = read(fmt::format("i /w {:#x}", r.Gpe0Base + 4));
  return r;
}

bool IsGuestLineBetween(const std::vector<GuestEvent> &guest, double after, double before) {
  return std::any_of(guest.begin(), guest.end(),
                     [&](const GuestEvent &e) { return e.Seconds > after && e.Seconds < before; });
}

}  // namespace

llvm::Expected<std::vector<BoardAnswer>> ParseBoardAnswers(const std::string &text) {
  std::vector<BoardAnswer> answers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (word == "absent") {
      answers.emplace_back(std::nullopt);
    } else {
      const std::string digits = word.rfind("0x", 0) == 0 || word.rfind("0X", 0) == 0 ? word.substr(2) : word;
      char *end = nullptr;
      const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
      if (digits.empty() || digits.size() > 2 || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(digits[0]))) {
        return llvm::createStringError(llvm::inconvertibleErrorCode(),
                                       "board answer '%s' is neither a hex byte nor 'absent'", word.c_str());
      }
      answers.emplace_back(static_cast<std::uint8_t>(value));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return answers;
}

std::string FormatBoardAnswer(const BoardAnswer &answer) {
  return answer ? fmt::format("0x{:02X}", *answer) : "absent";
}

std::string FormatBoardAnswers(const std::vector<BoardAnswer> &answers) {
  std::string out;
  for (const BoardAnswer &a : answers) {
    if (!out.empty()) out += ",";
    out += a ? fmt::format("{:02X}", *a) : "absent";
  }
  return out;
}

bool AllowsReSuspend(const BoardAnswer &answer) { return answer && (*answer & kBoardHoldAwake) == 0; }

llvm::Expected<ScriptOutcome> PlayScript(const std::vector<BoardAnswer> &answers, int cycles) {
  ScriptOutcome out;
  std::size_t pass = 1;  // the boot took the first answer
  for (int k = 1; k <= cycles; ++k) {
    for (;;) {
      const bool last = pass + 1 >= answers.size();
      const BoardAnswer answer = answers.empty() ? BoardAnswer{} : answers[std::min(pass, answers.size() - 1)];
      ++pass;
      if (!AllowsReSuspend(answer)) {
        ++out.Resumes;
        break;
      }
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
        "that holds the machine awake (bit 4 set, or absent)",
        FormatBoardAnswer(wake_answers.back()).c_str());
  }
  WakeScript script;
  script.Answers = {BoardAnswer{0x10}};
  script.Answers.insert(script.Answers.end(), wake_answers.begin(), wake_answers.end());
  for (const BoardAnswer &a : wake_answers) script.GuestSleeps += AllowsReSuspend(a) ? 0 : 1;
  return script;
}

TestBedRun RunTestBed(const TestBedConfig &config) {
  TestBedRun run;
  OsCycleConfig os = config.Os;
  // -device separates its properties by commas: a comma in a value is doubled.
  std::string script;
  for (const char c : FormatBoardAnswers(config.Answers)) script += c == ',' ? std::string(",,") : std::string(1, c);
  os.ExtraArgs = {
      "-L", "/usr/share/qemu", "-L", "/usr/share/seabios",  // Debian's ROM and BIOS files
      "-vga", "none", "-parallel", "none",                  // the test bed is built without them
      "-device", "board-status,id=board,answers=" + script,
  };
  os.ExtraArgs.insert(os.ExtraArgs.end(), config.Os.ExtraArgs.begin(), config.Os.ExtraArgs.end());

  // A sleep is the firmware's when it follows a wake with no line of the
  // guest's in between: the OS never ran again. The guest's own sleeps come
  // after its "resumed" line, and its RTC alarm ends them.
  std::size_t events_seen = 0;
  os.WhileRunning = [&](Machine &m) {
    const std::vector<QmpEvent> events = m.Events();
    for (; events_seen < events.size(); ++events_seen) {
      const QmpEvent &e = events[events_seen];
      if (e.Name != "SUSPEND") continue;
      const auto wake = std::find_if(events.rbegin() + static_cast<long>(events.size() - events_seen), events.rend(),
                                     [](const QmpEvent &w) { return w.Name == "WAKEUP"; });
      if (wake == events.rend() || IsGuestLineBetween(GuestEvents(m.SerialLines()), wake->Seconds, e.Seconds)) continue;
      run.FirmwareSuspends.push_back(ReadInS3(m, e.Seconds));
      if (auto woke = m.Qmp("system_wakeup", Clock::now() + 5s); !woke) {
        run.FirmwareSuspends.back().Error += "system_wakeup: " + llvm::toString(woke.takeError());
      }
    }
  };
  run.Os = RunOsCycles(os);
  return run;
}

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
    problem(fmt::format("QEMU exited with status {}", os.ExitStatus.value_or(-1)));
  }
  if (!os.TraceError.empty()) problem("QEMU's trace: " + os.TraceError);
  for (std::string &p : CheckGuestCycles(os, config.Os.Cycles)) problem(std::move(p));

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
      problem(fmt::format("dispatch {}: {}", i + 1, llvm::toString(d.takeError())));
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
      problem(fmt::format("the boot's dispatch read sleep byte 0x{:02X} and board {}; 0x00 and {} were due",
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
  if (os.Windows.size() != wakes.size() + 1) {
    problem(fmt::format("the module was dispatched {}; {} were due (the boot and each of QEMU's {})",
                        Counted(os.Windows.size(), "time", "times"), wakes.size() + 1,
                        Counted(wakes.size(), "wake", "wakes")));
  }
  for (std::size_t j = 0; j < wakes.size(); ++j) {
    Wake w;
    w.Number = static_cast<int>(j + 1);
    w.Seconds = wakes[j]->Seconds;
    const double next_wake = j + 1 < wakes.size() ? wakes[j + 1]->Seconds : 1e300;
    w.GuestCycle = static_cast<int>(std::count_if(os.Guest.begin(), os.Guest.end(), [&](const GuestEvent &e) {
      return e.What == GuestEvent::Kind::kSuspend && e.Seconds < w.Seconds;
    }));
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
      if (m.SleepTypeByte != kSleepByteS3) {
        wake_problem(fmt::format("the module read sleep byte 0x{:02X}; 0x0C (SLP_TYP 3 kept across the wake) was due",
                                 m.SleepTypeByte));
      }
      if (!same_answer(w.Answer, m)) {
        wake_problem(fmt::format("the board answered {}; the script's {} was due",
                                 m.BoardStatus ? fmt::format("0x{:02X}", *m.BoardStatus) : "nothing",
                                 FormatBoardAnswer(w.Answer)));
      }
      if (!(d.Seconds > w.Seconds && d.Seconds < next_wake)) {
        wake_problem(fmt::format("the dispatch ({:.3f}) is not between this wake ({:.3f}) and the next", d.Seconds,
                                 w.Seconds));
      }
      if (d.Dispatch.ReEnteredS3 != allow || d.OnBus != (allow ? kReSuspendAccesses : kResumeAccesses)) {
        wake_problem(fmt::format("{}, {}; the board's {} calls for {} accesses and {}",
                                 Counted(d.OnBus, "access", "accesses"),
                                 d.Dispatch.ReEnteredS3 ? "a re-suspend" : "no re-suspend", FormatBoardAnswer(w.Answer),
                                 allow ? kReSuspendAccesses : kResumeAccesses, allow ? "a re-suspend" : "none"));
      } else if (allow) {
        const std::vector<bus::BusAccess> &window = os.Windows[j + 1];
        for (std::size_t k = 0; k < 4; ++k) {
          const bus::BusAccess &a = window[kResumeAccesses + k];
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
      } else if (!w.InS3->Error.empty() || w.InS3->Gpe0Sts != 0 || w.InS3->Gpe0En != kGpe6Alone) {
        wake_problem(fmt::format("in S3, GPE0_STS 0x{:08X} and GPE0_EN 0x{:08X} (at 0x{:04X}); 0 and 0x00000040 were "
                                 "due{}", w.InS3->Gpe0Sts, w.InS3->Gpe0En, w.InS3->Gpe0Base,
                                 w.InS3->Error.empty() ? "" : "; " + w.InS3->Error));
      }
    } else if (w.BackInS3) {
      wake_problem(fmt::format("the board's {} holds the machine awake, but the VM went back to S3",
                               FormatBoardAnswer(w.Answer)));
    } else if (!w.Resumed || w.Resumed->Cycle != w.GuestCycle) {
      wake_problem(fmt::format("the OS did not come back: no 'resumed {}' after the wake", w.GuestCycle));
    }
    r.ReSuspends += w.BackInS3 ? 1 : 0;
    r.Resumes += w.Resumed ? 1 : 0;
    for (const std::string &p : w.Problems) problem(p);
    r.Wakes.push_back(std::move(w));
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
        os << fmt::format("; in S3: GPE0_STS 0x{:08X}, GPE0_EN 0x{:08X}", w.InS3->Gpe0Sts, w.InS3->Gpe0En);
      }
      os << ".\n";
    } else if (w.Resumed) {
      os << fmt::format("The OS came back: '{}', {:.2f} s after the wake.\n", w.Resumed->Text,
                        w.Resumed->Seconds - w.Seconds);
    } else {
      os << "Neither: the VM did not go back to S3 and the OS did not report its resume.\n";
    }
    os << "\n";
  }
  os << fmt::format("{} re-suspend{}, {} resume{}, {}\n", report.ReSuspends, report.ReSuspends == 1 ? "" : "s",
                    report.Resumes, report.Resumes == 1 ? "" : "s",
                    report.Problems.empty() ? "as the board answered"
                                            : fmt::format("with {} problem{}", report.Problems.size(),
                                                          report.Problems.size() == 1 ? "" : "s"));
}

}  // namespace s3wake::qemu
