// A real OS sleeps and wakes through the module: the test guest (Debian's
// amd64 kernel, busybox as /init) on X64 OVMF, whose PEI is IA-32, with the
// module and the test CPU I/O provider in its PEI volume. Three S3 cycles,
// each woken by the guest's RTC alarm; then the guest powers off.
//
// The same run on the firmware without the module shows that the checks
// can tell a working resume from a broken one: the OS comes back there too,
// and the trace has no dispatch. To see a hung resume fail this test, build
// the fixture firmware whose module slot never returns on a resume and run
// the test on it:
//   cmake --build build/test --target firmware_os_resume_hang
//   S3WAKE_OS_FIRMWARE=build/test/tests/real_firmware/OVMF_CODE_4M.resume-hang.fd \
//     build/test/tests/real_firmware/os_cycle_tests --gtest_filter='*ThroughTheModule*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/docs/docs_run.h"
#include "tests/real_firmware/floating_bus.h"
#include "tests/real_firmware/os_cycles.h"
#include "tests/real_firmware/os_story.h"

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;

constexpr int kCycles = 3;

std::uintmax_t DiskUse(const std::string &dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto &entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  }
  return bytes;
}

class OsCycleTest : public ::testing::Test {
 protected:
  // Skips unless QEMU, the guest and the firmware are all there.
  bool Ready(const std::string &firmware) {
    for (const std::string &path : {std::string("/usr/bin/qemu-system-x86_64"), std::string(OVMF_X64_VARS),
                                    std::string(GUEST_KERNEL), std::string(GUEST_INITRD), firmware}) {
      if (!fs::exists(path)) {
        why_ = path + " is missing (Debian: qemu-system-x86, ovmf; or it was not built)";
        return false;
      }
    }
    return true;
  }

  OsCycleConfig Config(const std::string &firmware) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    OsCycleConfig c;
    c.Firmware = firmware;
    c.VarsTemplate = OVMF_X64_VARS;
    c.Kernel = GUEST_KERNEL;
    c.Initrd = GUEST_INITRD;
    c.Dir = std::string(QEMU_LOG_DIR) + "/" + info->test_suite_name() + "." + info->name();
    c.Cycles = kCycles;
    return c;
  }

  // Runs the cycles, prints what a person reads in the log, and returns the
  // report for the checks; `then` sees the run and its report first.
  OsCycleReport Run(const OsCycleConfig &config, const DispatchCheck &check,
                    const std::function<void(const OsRun &, const OsCycleReport &)> &then = nullptr) {
    const OsRun run = RunOsCycles(config);
    const OsCycleReport report = CheckOsCycles(run, config, check);
    if (then) then(run, report);
    std::printf("%s", Summary(report, config).c_str());
    std::printf("QEMU ran %.1f s; its trace: %llu bytes, %llu lines, %llu port accesses, read from a FIFO; "
                "on disk: %ju bytes in %s\n",
                run.Seconds, static_cast<unsigned long long>(run.Counts.Bytes),
                static_cast<unsigned long long>(run.Counts.Lines),
                static_cast<unsigned long long>(run.Counts.PortAccesses), DiskUse(config.Dir), config.Dir.c_str());
    RecordProperty("qemu_seconds", std::to_string(run.Seconds));
    for (const OsCycle &c : report.Each) {
      if (auto t = c.WakeToRunning()) RecordProperty("wake_to_running_" + std::to_string(c.Number), std::to_string(*t));
    }
    return report;
  }

  std::string why_;
};

std::string Problems(const OsCycleReport &report) {
  std::string out;
  for (const std::string &p : report.Problems) out += "\n  " + p;
  return out;
}

// This run is also what scripts/boot.sh --os shows (the same firmware,
// guest and cycles), told by os_boot's own printer for the pages: each
// dispatch is explained by the image under emulation as well.
TEST_F(OsCycleTest, ThreeResumesGoThroughTheModuleAndTheOsComesBackEachTime) {
  const char *override_firmware = std::getenv("S3WAKE_OS_FIRMWARE");
  const std::string firmware = override_firmware ? override_firmware : FIRMWARE_OS;
  docs::ForgetRun("boot-os");
  if (!Ready(firmware)) GTEST_SKIP() << why_;
  auto loaded = ImageRunner::Load(IMAGE);
  ASSERT_TRUE(static_cast<bool>(loaded)) << llvm::toString(loaded.takeError());
  std::unique_ptr<ImageRunner> runner = std::move(*loaded);
  ExplainedDispatches explained;
  const DispatchCheck explain = ExplainingCheck(*runner, &explained);
  const DispatchCheck check = [&](llvm::ArrayRef<bus::BusAccess> window) -> llvm::Expected<std::size_t> {
    auto on_bus = IsTheModuleOnAFloatingBus(window);
    if (!on_bus) return on_bus.takeError();
    auto explained_here = explain(window);
    if (!explained_here) return explained_here.takeError();
    EXPECT_EQ(*explained_here, *on_bus) << "the image under emulation and the data sheet end the dispatch apart";
    return on_bus;
  };
  const OsCycleConfig config = Config(firmware);
  const OsCycleReport report = Run(config, check, [&](const OsRun &run, const OsCycleReport &r) {
    if (override_firmware) return;
    std::ostringstream story;
    story << OsBootBanner(config);
    PrintOsStory(story, story, run, r, config, /*with_module=*/true, &explained);
    EXPECT_TRUE(docs::WriteRun("boot-os", "bash scripts/boot.sh --os", story.str(), r.Problems.empty() ? 0 : 1));
  });
  EXPECT_TRUE(report.Problems.empty()) << Problems(report);
}

TEST_F(OsCycleTest, WithoutTheModuleTheOsResumesAsWell) {
  if (!Ready(FIRMWARE_OS_CONTROL)) GTEST_SKIP() << why_;
  const OsCycleReport report = Run(Config(FIRMWARE_OS_CONTROL), nullptr);
  EXPECT_TRUE(report.Problems.empty()) << Problems(report);
}

}  // namespace
}  // namespace s3wake::qemu
