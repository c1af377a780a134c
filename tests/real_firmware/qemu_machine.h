// One IA-32 OVMF machine under QEMU, as the boot tests need it: started with
// posix_spawn, the serial console on a pipe pair (typed into, and logged to
// a file), the human monitor on a unix socket, every port access traced to
// a log. The destructor always ends the process: `quit` on the monitor,
// then SIGKILL if it does not go.
#ifndef TESTS_REAL_FIRMWARE_QEMU_MACHINE_H_
#define TESTS_REAL_FIRMWARE_QEMU_MACHINE_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace s3wake::qemu {

using Clock = std::chrono::steady_clock;

struct MachineConfig {
  std::string Qemu = "qemu-system-i386";
  std::string Code;      // the firmware code image, read-only in pflash unit 0
  std::string VarsTemplate = "/usr/share/OVMF/OVMF32_VARS_4M.fd";  // copied to unit 1
  std::string Dir;       // logs, sockets and the vars copy; created when missing
  bool EnableS3 = false; // -global ICH9-LPC.disable_s3=0
};

class Machine {
 public:
  explicit Machine(MachineConfig config);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Starts QEMU; false and a reason in *error when it cannot.
  bool Start(std::string *error);

  // Waits until the serial output from byte `from` on holds `text`; the
  // position just past it, or npos on the deadline or when QEMU ended.
  std::size_t WaitForSerial(const std::string &text, Clock::time_point deadline, std::size_t from = 0);
  std::string SerialOutput() const;  // all of it so far
  bool TypeOnSerial(const std::string &text);

  // One human-monitor command; what it printed, or empty on the deadline.
  std::string Monitor(const std::string &command, Clock::time_point deadline);
  // Polls `info status` until the VM is suspended (S3).
  bool WaitUntilSuspended(Clock::time_point deadline);

  // Ends QEMU: quit, then SIGKILL after a grace period. Idempotent.
  void Stop();
  bool Running();

  const std::string &SerialLog() const { return serial_log_; }
  const std::string &TraceLog() const { return trace_log_; }
  const std::string &DebugLog() const { return debug_log_; }
  const std::string &Dir() const { return config_.Dir; }
  double SecondsSinceStart() const;

 private:
  void Drain();  // reads the serial pipe so that QEMU never blocks on it
  bool ConnectMonitor(Clock::time_point deadline);

  MachineConfig config_;
  std::string serial_log_, trace_log_, debug_log_, serial_base_, monitor_socket_, socket_dir_;
  pid_t pid_ = -1;
  int serial_in_ = -1, serial_out_ = -1, monitor_ = -1;
  std::string serial_;  // what came out of the serial pipe
  Clock::time_point started_;
};

}  // namespace s3wake::qemu

#endif  // TESTS_REAL_FIRMWARE_QEMU_MACHINE_H_
