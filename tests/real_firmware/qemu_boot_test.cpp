// IA-32 OVMF under QEMU, with S3WakeFilterPei and the test CPU I/O provider
// in its PEI volume: does a real PEI core dispatch the module, with the
// accesses the access table gives, on a normal boot and again on resume
// from S3; and does it refuse the same image when it is not placed?
//
// QEMU's q35 has no chipset behind 0xCD6/0xCD7 (the hotplug ports are off)
// and nothing at 0x1200, so every read floats to 0xFF: the module sees
// bases 0xFFFF, a sleep-type byte it reads at 0x10000 (above I/O space: the
// provider makes no bus cycle and returns 0xFF), and no board. It must write
// no ACPI register.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "bus_trace/bus_trace.h"
#include "bus_trace/dispatch_on_bus.h"
#include "bus_trace/dispatch_scanner.h"
#include "report_printer/bus_trace_printer.h"
#include "simulator/image_summary.h"
#include "tests/docs/docs_run.h"
#include "tests/real_firmware/floating_bus.h"
#include "tests/real_firmware/qemu_machine.h"
#include "report_printer/model_words.h"

namespace s3wake::qemu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBootBound = 60s;  // each boot, to the shell or to the second dispatch
const char *const kShellPrompt = "Shell>";

bool HaveQemu(std::string *why) {
  for (const char *path : {"/usr/bin/qemu-system-i386", "/usr/local/bin/qemu-system-i386"}) {
    if (fs::exists(path)) return true;
  }
  *why = "qemu-system-i386 is not installed (Debian: qemu-system-x86)";
  return false;
}

// Skips the test unless QEMU, the OVMF vars template and the firmware image
// built from OVMF's code image are all there.
#define REQUIRE_QEMU_AND_FIRMWARE(firmware)                                                  \
  do {                                                                                       \
    std::string why;                                                                         \
    if (!HaveQemu(&why)) GTEST_SKIP() << why;                                                \
    if (!fs::exists(MachineConfig{}.VarsTemplate))                                           \
      GTEST_SKIP() << MachineConfig{}.VarsTemplate << " is missing (Debian: ovmf-ia32)";     \
    if (!fs::exists(firmware))                                                               \
      GTEST_SKIP() << firmware << " was not built: OVMF32_CODE_4M.secboot.fd was missing "   \
                   << "at build time (Debian: ovmf-ia32)";                                   \
  } while (0)

// Every access to these ports is kept from the trace, beside the module's
// windows: the PM I/O pair and the board's ports (only the module uses them
// here), QEMU's PM1_CNT, and 0xFFFF (the bases the module reads).
const std::vector<bus::PortRange> kWatchedPorts = {{0xCD6, 0xCD7}, {0x1201, 0x1203}, {0x604, 0x605}, {0xFFFF, 0xFFFF}};

class QemuBootTest : public ::testing::Test {
 protected:
  MachineConfig Config(const std::string &firmware, bool s3 = false) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    MachineConfig c;
    c.Code = firmware;
    c.Dir = std::string(QEMU_LOG_DIR) + "/" + name;
    c.EnableS3 = s3;
    c.KeepPorts = kWatchedPorts;
    dir_ = c.Dir;
    return c;
  }

  void TearDown() override {
    if (!dir_.empty() && HasFailure()) {
      std::printf("QEMU logs kept in %s (serial.log, qemu.stderr)\n", dir_.c_str());
    }
  }

  // The windows that hold the module's dispatch from their first access on.
  static std::vector<const std::vector<bus::BusAccess> *> Dispatches(const Machine &m, const IoTrace &expected) {
    EXPECT_EQ(m.TraceError(), "");
    std::vector<const std::vector<bus::BusAccess> *> out;
    for (const auto &w : m.Trace().Windows()) {
      if (w.size() >= expected.size() &&
          bus::AsIoTrace(std::vector<bus::BusAccess>(w.begin(), w.begin() + static_cast<long>(expected.size()))) ==
              expected) {
        out.push_back(&w);
      }
    }
    return out;
  }

  std::string dir_;
};

// Every write to a port in [first, last] that the trace kept.
std::vector<bus::BusAccess> WritesTo(const Machine &m, std::uint64_t first, std::uint64_t last) {
  std::vector<bus::BusAccess> out;
  for (const auto &a : m.Trace().InRanges()) {
    if (a.Write && a.Address + a.Size > first && a.Address <= last) out.push_back(a);
  }
  return out;
}

std::string Describe(const std::vector<bus::BusAccess> &accesses) {
  std::string out;
  for (const auto &a : accesses) out += "  line " + std::to_string(a.Line) + ": " + FormatAccess(a.AsIoAccess()) + "\n";
  return out;
}

// What scripts/boot.sh shows of the same boot: QEMU's trace read by
// `s3wake qemu-trace -`, each dispatch explained by the image under
// emulation. Left for the pages that show it.
void LeaveTheRunForThePages(const Machine &m) {
  auto loaded = ImageRunner::Load(IMAGE);
  ASSERT_TRUE(static_cast<bool>(loaded)) << llvm::toString(loaded.takeError());
  std::unique_ptr<ImageRunner> runner = std::move(*loaded);
  bus::BusTraceReport trace;
  trace.Log = "-";
  trace.Image = simulator::Summarize(runner->Loaded());
  for (const auto &w : m.Trace().Windows()) {
    auto d = bus::DispatchOnBus(*runner, w, static_cast<int>(trace.Dispatches.size()) + 1);
    ASSERT_TRUE(static_cast<bool>(d)) << report::ErrorLine(d.takeError());
    trace.Dispatches.push_back(std::move(*d));
  }
  std::ostringstream shown;
  report::Print(shown, trace, report::Style::kTable);
  EXPECT_TRUE(docs::WriteRun("boot", "bash scripts/boot.sh", shown.str()));
}

TEST_F(QemuBootTest, NormalBootDispatchesTheModuleOnceWithTheFloatingBusAccesses) {
  docs::ForgetRun("boot");
  REQUIRE_QEMU_AND_FIRMWARE(std::string(FIRMWARE_PLACED));
  Machine m(Config(FIRMWARE_PLACED));
  std::string error;
  ASSERT_TRUE(m.Start(&error)) << error;
  const std::size_t prompt = m.WaitForSerial(kShellPrompt, Clock::now() + kBootBound);
  const double seconds = m.SecondsSinceStart();
  m.Stop();
  ASSERT_NE(prompt, std::string::npos) << "no UEFI shell prompt on serial within " << kBootBound.count()
                                       << " s; see " << m.SerialLog();
  std::printf("Shell prompt after %.1f s\n", seconds);
  RecordProperty("seconds_to_shell", std::to_string(seconds));

  const IoTrace expected = ExpectedOnBus();
  ASSERT_EQ(expected.size(), 15u) << "the read of 0x10000 never reaches the bus";
  const auto found = Dispatches(m, expected);
  ASSERT_EQ(m.Trace().Windows().size(), 1u) << "the module's first access must appear once";
  ASSERT_EQ(found.size(), 1u) << "the module's accesses must appear exactly once, unbroken";
  const std::vector<bus::BusAccess> &dispatch = *found[0];
  std::printf("Module dispatched %.1f s after QEMU started\n", dispatch.front().Seconds - m.StartSeconds());

  // Nothing but the module uses the PM I/O pair or the board's ports here:
  // any other access to them would be the module's too.
  std::size_t pmio_and_board = 0;
  for (const auto &a : m.Trace().InRanges()) {
    if ((a.Address >= 0xCD6 && a.Address <= 0xCD7) || (a.Address >= 0x1201 && a.Address <= 0x1203)) ++pmio_and_board;
  }
  EXPECT_EQ(pmio_and_board, expected.size());

  // No ACPI register written: not the blocks the module computed (0xFFFF,
  // which a truncating provider would have turned into the DMA ports at
  // 0x0000..0x0007), and no sleep entry on QEMU's own PM1_CNT at 0x604.
  EXPECT_TRUE(WritesTo(m, 0xFFFF, 0xFFFF).empty()) << Describe(WritesTo(m, 0xFFFF, 0xFFFF));
  if (dispatch.size() > expected.size()) {
    const bus::BusAccess &after = dispatch[expected.size()];
    EXPECT_FALSE(after.Write && after.Address <= 0x0007) << "after the board read: " << Describe({after});
  }
  for (const auto &a : WritesTo(m, 0x604, 0x605)) {
    EXPECT_EQ(a.Value & 0x2000u, 0u) << "SLP_EN written on a normal boot:\n" << Describe({a});
  }
  LeaveTheRunForThePages(m);
}

TEST_F(QemuBootTest, SleepAndWakeDispatchesTheModuleOnBothPasses) {
  REQUIRE_QEMU_AND_FIRMWARE(std::string(FIRMWARE_PLACED));
  Machine m(Config(FIRMWARE_PLACED, /*s3=*/true));
  std::string error;
  ASSERT_TRUE(m.Start(&error)) << error;
  const std::size_t prompt = m.WaitForSerial(kShellPrompt, Clock::now() + kBootBound);
  ASSERT_NE(prompt, std::string::npos) << "no shell prompt; see " << m.SerialLog();
  const double boot_seconds = m.SecondsSinceStart();

  // ICH9's PM1_CNT is at 0x604; SLP_TYP 1 is QEMU's S3, 0x2000 is SLP_EN.
  const auto sleep_typed = Clock::now();
  ASSERT_TRUE(m.TypeOnSerial("mm 604 2400 -IO -w 2 -n\r"));
  ASSERT_TRUE(m.WaitUntilSuspended(Clock::now() + 20s)) << "the VM never entered S3; see " << m.SerialLog();
  const double to_s3 = std::chrono::duration<double>(Clock::now() - sleep_typed).count();
  const auto woken = Clock::now();
  const double woken_wall = WallSeconds();
  auto wakeup = m.Qmp("system_wakeup", woken + 5s);
  ASSERT_TRUE(static_cast<bool>(wakeup)) << llvm::toString(wakeup.takeError());

  // The resume goes through PEI and then stops: there is no OS to return to.
  // Wait for the second window of the module, within the bound.
  const bool second = m.WaitForWindows(2, woken + kBootBound);
  const double to_second_window = std::chrono::duration<double>(Clock::now() - woken).count();
  m.Stop();
  ASSERT_TRUE(second) << "no second dispatch within " << kBootBound.count() << " s of system_wakeup";
  const IoTrace expected = ExpectedOnBus();
  const auto found = Dispatches(m, expected);
  ASSERT_EQ(found.size(), 2u) << "one dispatch on the boot and one on the resume; serial: " << m.SerialLog();
  // QEMU writes its log in blocks, so the dispatch reaches the FIFO late;
  // the time stamped on its line is when it happened.
  const double dispatched_after_wake = found[1]->front().Seconds - woken_wall;
  std::printf("Shell after %.1f s; in S3 %.2f s after the command; resumed module dispatched %.1f s after "
              "system_wakeup (read from the trace after %.1f s)\n",
              boot_seconds, to_s3, dispatched_after_wake, to_second_window);
  RecordProperty("seconds_to_s3", std::to_string(to_s3));
  RecordProperty("seconds_wake_to_dispatch", std::to_string(dispatched_after_wake));
  // The sleep command lies between them, once: the second pass is the resume.
  std::vector<bus::BusAccess> sleeps;
  for (const auto &a : WritesTo(m, 0x604, 0x605)) {
    if (a.Address == 0x604 && a.Size == 2 && a.Value == 0x2400) sleeps.push_back(a);
  }
  ASSERT_EQ(sleeps.size(), 1u) << Describe(WritesTo(m, 0x604, 0x605));
  EXPECT_GT(sleeps[0].Index, (*found[0])[expected.size() - 1].Index);
  EXPECT_LT(sleeps[0].Index, found[1]->front().Index);
  // Neither pass sent the machine back to sleep.
  EXPECT_TRUE(WritesTo(m, 0xFFFF, 0xFFFF).empty()) << Describe(WritesTo(m, 0xFFFF, 0xFFFF));
}

struct PlacementCase {
  const char *Name;
  const char *Firmware;
  std::size_t Dispatches;
};

// ctest names the case, not its bytes.
void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.Name; }

class PlacementTest : public QemuBootTest, public ::testing::WithParamInterface<PlacementCase> {};

// The module left at the ImageBase it was linked at, and placed where it
// sits. Marked relocation-free (linked /fixed), the core never enters it
// there; not marked (as it ships), the core takes it for relocatable with
// nothing to apply and runs it all the same, which only code that runs the
// same anywhere survives. Placed, it runs. The boot goes on in every case.
TEST_P(PlacementTest, RealLoaderRunsAFixedImageOnlyWhereItIsPlaced) {
  const PlacementCase &c = GetParam();
  REQUIRE_QEMU_AND_FIRMWARE(std::string(c.Firmware));
  Machine m(Config(c.Firmware));
  std::string error;
  ASSERT_TRUE(m.Start(&error)) << error;
  const std::size_t prompt = m.WaitForSerial(kShellPrompt, Clock::now() + kBootBound);
  m.Stop();
  ASSERT_NE(prompt, std::string::npos) << "no shell prompt; see " << m.SerialLog();
  EXPECT_EQ(Dispatches(m, ExpectedOnBus()).size(), c.Dispatches);
  // Not even its first access: the core never entered it.
  EXPECT_EQ(m.Trace().Windows().size(), c.Dispatches);
}

INSTANTIATE_TEST_SUITE_P(Firmware, PlacementTest,
                         ::testing::Values(PlacementCase{"UnplacedFixed", FIRMWARE_UNPLACED_FIXED, 0},
                                           PlacementCase{"UnplacedNotFixed", FIRMWARE_UNPLACED, 1},
                                           PlacementCase{"Placed", FIRMWARE_PLACED, 1}),
                         [](const auto &info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace s3wake::qemu
