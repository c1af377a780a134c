// S3 cycles of the test guest as a person reads them: what os_boot (and so
// scripts/boot.sh --os) prints, and what the OS boot test leaves for the
// pages that show that run. Per cycle: the guest's suspend line, QEMU's
// sleep and wake, the module's dispatch in the resume as the simulator's
// table (read off QEMU's bus and run under emulation, as `s3wake qemu-trace`
// does), the guest's resume line, and the time from the alarm to the guest
// running again. Then the trace's size, the medians, and one last line.
#ifndef TESTS_REAL_FIRMWARE_OS_STORY_H_
#define TESTS_REAL_FIRMWARE_OS_STORY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "bus_trace/dispatch_on_bus.h"
#include "emulator/image_runner.h"
#include "tests/real_firmware/os_cycles.h"

namespace s3wake::qemu {

// The line before the boot, and a blank one.
std::string OsBootBanner(const OsCycleConfig &config);

// Each window of the module explained by the image, by its first trace line.
using ExplainedDispatches = std::map<std::uint64_t, bus::BusDispatch>;

// Judges each window as `s3wake qemu-trace` does (the image under emulation
// on the machine the bus shows must make exactly the bus's accesses) and
// keeps what it explained; dispatches are numbered in trace order.
DispatchCheck ExplainingCheck(ImageRunner &runner, ExplainedDispatches *explained);

// The medians the story's last lines give: per resume, from the guest's
// suspend line to its resume line less the alarm, with the lowest and the
// highest; and from the wake to the guest running. None while no cycle
// has both.
struct ResumeMedians {
  double Resume = 0, Lowest = 0, Highest = 0, WakeToRunning = 0;
};
std::optional<ResumeMedians> MedianResumes(const OsCycleReport &report, const OsCycleConfig &config);

// The story after the banner. `tables`: the explained dispatches, shown as
// tables (null: none shown, as --brief). `with_module`: false for a firmware
// without it, whose last line counts the resumes alone. Each problem of the
// report goes to `errors`, one line each, before the last line.
void PrintOsStory(std::ostream &out, std::ostream &errors, const OsRun &run, const OsCycleReport &report,
                  const OsCycleConfig &config, bool with_module, const ExplainedDispatches *tables);

}  // namespace s3wake::qemu

#endif  // TESTS_REAL_FIRMWARE_OS_STORY_H_
