// os_boot: S3 cycles of the test guest on a firmware image, as a person
// reads them (scripts/boot.sh --os runs it). Per cycle: the guest's suspend
// line, QEMU's sleep and wake, the module's dispatch in the resume as the
// simulator's table (read off QEMU's bus and run under emulation, as
// `s3wake qemu-trace` does), the guest's resume line, and the time from the
// alarm to the guest running again. Then the medians, and one last line.
//
// Exit status 0 when every check of the OS boot test holds, 1 when one
// does not (each on its own line on stderr), 2 for bad options.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "report_printer/bus_trace_printer.h"
#include "support/text.h"
#include "tests/real_firmware/os_cycles.h"

namespace {

using namespace s3wake;
using namespace s3wake::qemu;

std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The sign is printed even when positive: 1004.75 since 1000.5 comes out as "+4.25 s".
std::string At(double seconds, double since) { return fmt::format("{:+.2f} s", seconds - since); }

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("S3 cycles of the test guest on a firmware image, with the module's dispatch in each resume");
  OsCycleConfig config;
  std::string image;
  bool without_module = false, brief = false;
  app.add_option("--firmware", config.Firmware, "the firmware code image")->required()->check(CLI::ExistingFile);
  app.add_option("--vars", config.VarsTemplate, "its variable store template")->check(CLI::ExistingFile);
  app.add_option("--kernel", config.Kernel, "the guest's kernel")->required()->check(CLI::ExistingFile);
  app.add_option("--initrd", config.Initrd, "the guest's initramfs")->required()->check(CLI::ExistingFile);
  app.add_option("--dir", config.Dir, "for the serial log, the vars copy and QEMU's stderr")->required();
  // The pointer is kept because --without-module must exclude this option: either there is an
  // image to explain dispatches by, or no dispatch may show.
  auto *image_option = app.add_option("--image", image, "the module's image, to explain its dispatches")
                           ->check(CLI::ExistingFile);
  app.add_flag("--without-module", without_module, "the firmware has no module: no dispatch may show")
      ->excludes(image_option);
  app.add_option("--cycles", config.Cycles, "suspend/resume cycles")->check(CLI::Range(1, 99));
  app.add_option("--alarm", config.AlarmSeconds, "seconds from the guest's suspend line to its RTC alarm")
      ->check(CLI::Range(1, 60));
  app.add_flag("--brief", brief, "no dispatch tables");
  try {
    app.parse(argc, argv);
    // Thrown inside the try, so a missing image takes the same path out as a parse error, with
    // status 2.
    if (!without_module && image.empty()) throw CLI::ValidationError("--image or --without-module is required");
  } catch (const CLI::ParseError &e) {
    // CLI11 reports --help as a ParseError with exit code 0; app.exit prints the help for it. Any
    // other parse error becomes 2, since 1 means that a check failed.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "os_boot: error: %s\n", e.what());
    return 2;
  }
  // Long enough for the boot and each cycle at TCG's pace.
  config.Bound = std::chrono::seconds(60 + 15 * config.Cycles);

  // Stays null with --without-module. That null later leaves the check empty and picks the wording
  // of the last line.
  std::unique_ptr<ImageRunner> runner;
  if (!without_module) {
    std::string error;
    runner = ImageRunner::Load(image, &error);
    if (!runner) {
      std::fprintf(stderr, "os_boot: error: %s\n", error.c_str());
      return 2;
    }
  }

  std::printf("Booting the guest on %s under QEMU (q35, SMM, TCG): %s, the RTC alarm %d s after each "
              "suspend; logs in %s\n\n",
              config.Firmware.c_str(), Counted(config.Cycles, "cycle", "cycles").c_str(), config.AlarmSeconds,
              config.Dir.c_str());
  // RunOsCycles can take minutes, so the heading is pushed out first.
  std::fflush(stdout);
  // Returns only once QEMU has ended; everything printed below comes from this record. The report
  // points into its windows, so it must stay alive and unchanged until the end of main.
  const OsRun run = RunOsCycles(config);

  // Each window explained by the image, kept by its first trace line.
  std::map<std::uint64_t, bus::BusDispatch> explained;
  // Left empty when there is no runner, which tells CheckOsCycles that any window in the trace is
  // a problem.
  DispatchCheck check;
  if (runner) {
    // Explains one window and returns how many of its accesses the dispatch took, so that the
    // checker can look at the one after. A window that cannot be explained is not kept and uses up
    // no number.
    check = [&](llvm::ArrayRef<bus::BusAccess> window) -> llvm::Expected<std::size_t> {
      auto d = bus::DispatchOnBus(*runner, window, static_cast<int>(explained.size()) + 1);
      if (!d) return d.takeError();
      // Copied out before d is moved into the map on the next line.
      const std::size_t took = d->OnBus;
      explained.emplace(window.front().Line, std::move(*d));
      return took;
    };
  }
  // Calls check on each window, which fills explained as a side effect; the tables below have
  // nothing to show before this.
  const OsCycleReport report = CheckOsCycles(run, config, check);
  // Finds the explanation by the window's first trace line, the key it was stored under. A null
  // window, as on firmware without the module, prints nothing.
  auto table = [&](const std::vector<bus::BusAccess> *window) {
    if (brief || !window) return;
    const auto d = explained.find(window->front().Line);
    // The tables go through std::cout and the rest through printf; they stay in order because the
    // two are synchronised by default.
    if (d != explained.end()) report::PrintTable(std::cout, d->second);
  };

  std::printf("== Boot ==\n");
  table(report.BootDispatch);
  if (!run.Guest.empty() && run.Guest.front().What == GuestEvent::Kind::kUp) {
    std::printf("Guest %s: %s\n\n", At(run.Guest.front().Seconds, run.StartSeconds).c_str(),
                run.Guest.front().Text.c_str());
  }
  std::vector<double> resumes, wake_to_running;
  int through_module = 0, came_back = 0;
  for (const OsCycle &c : report.Each) {
    std::printf("== Cycle %d ==\n", c.Number);
    // Without the suspend line there is no zero to count the cycle's times from, so the rest of it
    // is left out of the output, the counts and the medians.
    if (!c.Suspend) {
      std::printf("The guest never suspended.\n\n");
      continue;
    }
    // Every time in the cycle is relative to the guest's suspend line, which therefore prints as
    // +0.00 s.
    const double t0 = c.Suspend->Seconds;
    std::printf("Guest %s: %s\n", At(t0, t0).c_str(), c.Suspend->Text.c_str());
    if (c.SleepSeconds) std::printf("QEMU  %s: in S3\n", At(*c.SleepSeconds, t0).c_str());
    if (c.WakeSeconds) std::printf("QEMU  %s: woken by the guest's RTC alarm\n", At(*c.WakeSeconds, t0).c_str());
    if (c.Dispatch) {
      std::printf("QEMU  %s: the module, dispatched in the S3 pass through PEI:\n",
                  At(c.Dispatch->front().Seconds, t0).c_str());
      table(c.Dispatch);
      ++through_module;
    }
    if (c.Resumed) {
      std::printf("Guest %s: %s\n", At(c.Resumed->Seconds, t0).c_str(), c.Resumed->Text.c_str());
      ++came_back;
    }
    if (auto t = c.WakeToRunning()) {
      std::printf("From the alarm to the guest running again: %.2f s\n", *t);
      wake_to_running.push_back(*t);
    }
    // The alarm's seconds are taken off, so that runs with different --alarm values can be
    // compared.
    if (auto t = c.ResumeSeconds(config.AlarmSeconds)) resumes.push_back(*t);
    std::printf("\n");
  }
  std::printf("QEMU ran %.1f s; its trace (%.0f MB, %llu lines) was read from a FIFO and not kept.\n", run.Seconds,
              static_cast<double>(run.Counts.Bytes) / 1e6, static_cast<unsigned long long>(run.Counts.Lines));
  const auto median_resume = Median(resumes), median_wake = Median(wake_to_running);
  // Both medians are needed. A median for resumes also means that the list is not empty, so low
  // and high can be dereferenced.
  if (median_resume && median_wake) {
    const auto [low, high] = std::minmax_element(resumes.begin(), resumes.end());
    std::printf("Median per resume: %.3f s (%.3f to %.3f) from the guest's suspend line to its resume line, less "
                "the %d s alarm; %.3f s from the wake to the guest running\n",
                *median_resume, *low, *high, config.AlarmSeconds, *median_wake);
  }
  for (const std::string &p : report.Problems) std::fprintf(stderr, "os_boot: error: %s\n", p.c_str());
  const int n = config.Cycles;
  if (runner) {
    std::printf("%d of %d resumes went through the module, and the OS came back %s\n", through_module, n,
                came_back == n ? "every time" : Counted(came_back, "time", "times").c_str());
  } else {
    std::printf("%d of %d resumes came back, on the firmware without the module\n", came_back, n);
  }
  // The status follows the problems alone; the counts and medians above do not change it.
  return report.Problems.empty() ? 0 : 1;
}
