/*
 * Turns the record of an S3 run into text for a person. The check from ExplainingCheck runs each
 * trace window under emulation and files the result under the window's first line number;
 * PrintOsStory looks up the same number to place a table below the boot or resume it belongs to,
 * so the map must be filled before the story is printed. Times within a cycle count from its
 * suspend line, and an event that never came just leaves its line out.
 */
#include "tests/real_firmware/os_story.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "report_printer/bus_trace_printer.h"
#include "support/text.h"

namespace s3wake::qemu {
namespace {

// Takes its values by copy because it sorts them. With an even count the two middle values are
// averaged: {4, 1, 10, 2} sorts to 1, 2, 4, 10, mid is 2, and the result is (2 + 4) / 2 = 3. The
// empty case must return first, or values[mid - 1] would index before the start.
std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string At(double seconds, double since) { return fmt::format("{:+.2f} s", seconds - since); }

}  // namespace

std::optional<ResumeMedians> MedianResumes(const OsCycleReport &report, const OsCycleConfig &config) {
  std::vector<double> resumes, wake_to_running;
  for (const OsCycle &c : report.Each) {
    if (!c.Suspend) continue;
    // The two lists fill independently: a cycle that lacks one duration still counts towards the
    // other's median.
    if (auto t = c.WakeToRunning()) wake_to_running.push_back(*t);
    if (auto t = c.ResumeSeconds(config.AlarmSeconds)) resumes.push_back(*t);
  }
  const auto median_resume = Median(resumes), median_wake = Median(wake_to_running);
  if (!median_resume || !median_wake) return std::nullopt;
  // The list can't be empty here, since its median exists, so both iterators may be dereferenced.
  const auto [low, high] = std::minmax_element(resumes.begin(), resumes.end());
  return ResumeMedians{*median_resume, *low, *high, *median_wake};
}

std::string OsBootBanner(const OsCycleConfig &config) {
  return fmt::format("Booting the guest on {} under QEMU (q35, SMM, TCG): {}, the RTC alarm {} s after each "
                     "suspend; logs in {}\n\n",
                     config.Firmware, Counted(config.Cycles, "cycle", "cycles"), config.AlarmSeconds, config.Dir);
}

DispatchCheck ExplainingCheck(ImageRunner &runner, ExplainedDispatches *explained) {
  // The closure keeps a reference to the runner and the bare map pointer, so both must outlive it.
  return [&runner, explained](llvm::ArrayRef<bus::BusAccess> window) -> llvm::Expected<std::size_t> {
    // Numbers start at 1 and advance only when a window is explained, because a refusal adds
    // nothing to the map.
    auto d = bus::DispatchOnBus(runner, window, static_cast<int>(explained->size()) + 1);
    // The refusal in the words qemu-trace gives it, for the run's problems.
    if (!d) {
      return llvm::createStringError(llvm::inconvertibleErrorCode(), "%s", report::ErrorLine(d.takeError()).c_str());
    }
    // Read before the next statement moves *d away.
    const std::size_t took = d->OnBus;
    explained->emplace(window.front().Line, std::move(*d));
    return took;
  };
}

void PrintOsStory(std::ostream &out, std::ostream &errors, const OsRun &run, const OsCycleReport &report,
                  const OsCycleConfig &config, bool with_module, const ExplainedDispatches *tables) {
  auto table = [&](const std::vector<bus::BusAccess> *window) {
    if (!tables || !window) return;
    const auto d = tables->find(window->front().Line);
    if (d != tables->end()) report::PrintTable(out, d->second);
  };

  out << "== Boot ==\n";
  table(report.BootDispatch);
  if (!run.Guest.empty() && run.Guest.front().What == GuestEvent::Kind::kUp) {
    out << fmt::format("Guest {}: {}\n\n", At(run.Guest.front().Seconds, run.StartSeconds), run.Guest.front().Text);
  }
  int through_module = 0, came_back = 0;
  for (const OsCycle &c : report.Each) {
    out << fmt::format("== Cycle {} ==\n", c.Number);
    if (!c.Suspend) {
      out << "The guest never suspended.\n\n";
      continue;
    }
    const double t0 = c.Suspend->Seconds;
    out << fmt::format("Guest {}: {}\n", At(t0, t0), c.Suspend->Text);
    if (c.SleepSeconds) out << fmt::format("QEMU  {}: in S3\n", At(*c.SleepSeconds, t0));
    if (c.WakeSeconds) out << fmt::format("QEMU  {}: woken by the guest's RTC alarm\n", At(*c.WakeSeconds, t0));
    if (c.Dispatch) {
      out << fmt::format("QEMU  {}: the module, dispatched in the S3 pass through PEI:\n",
                         At(c.Dispatch->front().Seconds, t0));
      table(c.Dispatch);
      ++through_module;
    }
    if (c.Resumed) {
      out << fmt::format("Guest {}: {}\n", At(c.Resumed->Seconds, t0), c.Resumed->Text);
      ++came_back;
    }
    if (auto t = c.WakeToRunning()) {
      out << fmt::format("From the alarm to the guest running again: {:.2f} s\n", *t);
    }
    out << "\n";
  }
  out << fmt::format("QEMU ran {:.1f} s; its trace ({:.0f} MB, {} lines) was read from a FIFO and not kept.\n",
                     run.Seconds, static_cast<double>(run.Counts.Bytes) / 1e6, run.Counts.Lines);
  if (const auto m = MedianResumes(report, config)) {
    out << fmt::format("Median per resume: {:.3f} s ({:.3f} to {:.3f}) from the guest's suspend line to its resume "
                       "line, less the {} s alarm; {:.3f} s from the wake to the guest running\n",
                       m->Resume, m->Lowest, m->Highest, config.AlarmSeconds, m->WakeToRunning);
  }
  // Flushed before the problems are written, so that the two streams keep this order when they
  // share a terminal.
  out.flush();
  for (const std::string &p : report.Problems) errors << "os_boot: error: " << p << "\n";
  errors.flush();
  // The total is the number of cycles asked for, so one that the report lacks still counts against
  // it.
  const int n = config.Cycles;
  if (with_module) {
    out << fmt::format("{} of {} resumes went through the module, and the OS came back {}\n", through_module, n,
                       came_back == n ? "every time" : Counted(came_back, "time", "times"));
  } else {
    out << fmt::format("{} of {} resumes came back, on the firmware without the module\n", came_back, n);
  }
}

}  // namespace s3wake::qemu
