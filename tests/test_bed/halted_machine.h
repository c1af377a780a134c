// A q35 machine whose CPU only halts: its firmware is 64 KiB of `hlt`, so
// nothing but the test touches the chipset. The test reaches the ports
// through QMP (human-monitor-command with the monitor's `i` and `o`, the
// one way QMP offers to make a port access; Debian's QEMU has no qtest
// accelerator), and drives sleep, wake and reset through QMP too. Fast
// enough to try every register in a second, on any build of QEMU.
//
// A failure to start, a broken socket or an answer that does not parse is a
// gtest failure where it happens; later accesses then give all ones. The
// destructor always ends QEMU: `quit`, then SIGKILL.
#ifndef TESTS_TEST_BED_HALTED_MACHINE_H_
#define TESTS_TEST_BED_HALTED_MACHINE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace s3wake::qemu {

class HaltedMachine {
 public:
  // `qemu` with q35, TCG, no default devices, and `extra`.
  HaltedMachine(std::string qemu, std::vector<std::string> extra);
  ~HaltedMachine();
  HaltedMachine(const HaltedMachine &) = delete;
  HaltedMachine &operator=(const HaltedMachine &) = delete;

  // Starts QEMU and negotiates QMP; false (and a gtest failure) if not.
  bool Start();

  // Port accesses of 1, 2 or 4 bytes, as the CPU's in and out make them.
  std::uint32_t In(unsigned bytes, std::uint16_t port);
  void Out(unsigned bytes, std::uint16_t port, std::uint32_t value);

  // One QMP command: the "return" value, or on QEMU's error the "error"
  // object with Ok false. No gtest failure: a test may expect an error.
  struct QmpReply {
    bool Ok = false;
    nlohmann::json Value;
  };
  QmpReply Qmp(const std::string &command, const nlohmann::json &arguments = nlohmann::json::object());
  // Waits for the next QMP event of that name (RESET, SUSPEND, WAKEUP, ...),
  // dropping those before it; false when none comes within five seconds.
  bool WaitForEvent(const std::string &name);
  std::string Status();  // QMP's run state: "running", "suspended", ...

  // ICH9's PMBASE with ACPI decoding on, as firmware programs it through
  // PCI configuration space at 0:1f.0.
  void SetPmBase(std::uint16_t base);
  // An fw_cfg file's bytes, read by fw_cfg DMA into RAM and saved by QMP.
  std::vector<std::uint8_t> FwCfgFile(const std::string &name);

 private:
  std::string Line();  // one QMP line, or "" on the deadline or a closed socket
  std::string Hmp(const std::string &command_line);
  std::vector<std::uint8_t> FwCfgItem(std::uint16_t key, std::uint32_t size);
  void Stop();

  std::string qemu_;
  std::vector<std::string> extra_;
  std::string dir_;
  pid_t pid_ = -1;
  int qmp_ = -1;
  std::string buffer_;
  std::vector<std::string> events_;  // names of QMP events not yet waited for
  bool failed_ = false;  // the first failure is reported; later accesses give up quietly
};

}  // namespace s3wake::qemu

#endif  // TESTS_TEST_BED_HALTED_MACHINE_H_
