// A q35 machine whose CPU only halts: its firmware is 64 KiB of `hlt` in
// pflash, so nothing but the test touches the chipset. It is the boot tests'
// Machine (QMP, QEMU always ended), and the test reaches the ports through
// QMP too: human-monitor-command with the monitor's `i` and `o`, the one way
// QMP offers to make a port access (Debian's QEMU has no qtest accelerator).
// Fast enough to try every register in a second, on any build of QEMU.
//
// A failure to start, or an answer that does not parse, is a gtest failure
// where it happens; later accesses then give all ones.
#ifndef TESTS_TEST_BED_HALTED_MACHINE_H_
#define TESTS_TEST_BED_HALTED_MACHINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/real_firmware/qemu_machine.h"

namespace s3wake::qemu {

class HaltedMachine {
 public:
  // `qemu` with the boot tests' q35 (S3 enabled) and `extra` arguments.
  HaltedMachine(std::string qemu, std::vector<std::string> extra);
  ~HaltedMachine();
  HaltedMachine(const HaltedMachine &) = delete;
  HaltedMachine &operator=(const HaltedMachine &) = delete;

  // Starts QEMU; false (and a gtest failure) if it did not.
  bool Start();

  // Port accesses of 1, 2 or 4 bytes, as the CPU's in and out make them.
  std::uint32_t In(unsigned bytes, std::uint16_t port);
  void Out(unsigned bytes, std::uint16_t port, std::uint32_t value);

  // One QMP command: the "return" value, or QEMU's error (no gtest failure:
  // a test may expect one).
  llvm::Expected<nlohmann::json> Qmp(const std::string &command,
                                     const nlohmann::json &arguments = nlohmann::json::object());
  // Waits for the next QMP event of that name (RESET, SUSPEND, WAKEUP, ...)
  // after those already waited for; false when none comes within 5 s.
  bool WaitForEvent(const std::string &name);
  std::string Status();  // QMP's run state: "running", "suspended", ...

  // ICH9's PMBASE with ACPI decoding on, as firmware programs it through
  // PCI configuration space at 0:1f.0.
  void SetPmBase(std::uint16_t base);
  // An fw_cfg file's bytes, read by fw_cfg DMA into RAM and saved by QMP.
  std::vector<std::uint8_t> FwCfgFile(const std::string &name);

 private:
  std::string Hmp(const std::string &command_line);
  std::vector<std::uint8_t> FwCfgItem(std::uint16_t key, std::uint32_t size);

  std::string qemu_;
  std::vector<std::string> extra_;
  std::string dir_;
  std::unique_ptr<Machine> machine_;
  std::size_t events_waited_ = 0;  // QMP events already past
  bool failed_ = false;  // the first failure is reported; later accesses give up quietly
};

}  // namespace s3wake::qemu

#endif  // TESTS_TEST_BED_HALTED_MACHINE_H_
