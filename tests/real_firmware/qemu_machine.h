// One OVMF machine under QEMU (q35, SMM, TCG), as the boot tests need it.
//
// QEMU is started as a child that is killed when the starting thread ends,
// and driven through QMP on a unix socket.
// The serial console is a pipe pair (typed into, logged to a file, each line
// stamped with the time its newline came). Every port access is traced into
// a FIFO that a thread reads as QEMU writes it, keeping only what the tests
// ask about (bus::KeptPortAccesses): the log never lands on disk and memory
// does not grow with it. A second thread reads serial and QMP, and reaps
// QEMU when it exits. The destructor always ends QEMU: `quit`, then SIGKILL.
//
// Times are wall-clock seconds since the epoch, as QEMU stamps its trace
// lines and QMP events, so that all three can be put in one order.
#ifndef TESTS_REAL_FIRMWARE_QEMU_MACHINE_H_
#define TESTS_REAL_FIRMWARE_QEMU_MACHINE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <llvm/Support/Error.h>
#include <nlohmann/json.hpp>

#include "bus_trace/bus_trace.h"
#include "bus_trace/dispatch_scanner.h"

namespace s3wake::qemu {

using Clock = std::chrono::steady_clock;

// Now, as seconds since the epoch.
double WallSeconds();

struct MachineConfig {
  std::string Qemu = "qemu-system-i386";
  std::string Code;       // the firmware code image, read-only in pflash unit 0
  std::string VarsTemplate = "/usr/share/OVMF/OVMF32_VARS_4M.fd";  // copied to unit 1
  std::string Dir;        // logs and the vars copy; created when missing
  std::string Memory;     // -m (MiB); QEMU's default when empty
  bool EnableS3 = false;  // -global ICH9-LPC.disable_s3=0
  // Direct kernel boot: the firmware loads these from QEMU's fw_cfg and
  // starts the kernel itself, without a disk or a shell.
  std::string Kernel, Initrd, Append;
  // Ports whose every access the trace keeps, beside the module's windows.
  std::vector<bus::PortRange> KeepPorts;
  std::vector<std::string> ExtraArgs;  // appended to QEMU's command line
  // When set, every line of QEMU's log that is no bus access (-d exec's
  // lines, QEMU's messages) goes to this file as "LINE<TAB>TEXT", LINE the
  // log's own line number, which the bus accesses carry too.
  std::string OtherLinesLog;
};

struct SerialLine {
  double Seconds = 0;  // when its newline came out of QEMU
  std::string Text;    // without the line end
};

struct QmpEvent {
  std::string Name;    // SUSPEND, WAKEUP, SHUTDOWN, ...
  double Seconds = 0;  // QEMU's own time stamp
  nlohmann::json Data;
};

// What the trace reader saw of the log.
struct TraceCounts {
  std::uint64_t Bytes = 0, Lines = 0, PortAccesses = 0;
};

class Machine {
 public:
  explicit Machine(MachineConfig config);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Starts QEMU and opens QMP; false and a reason in *error when it cannot.
  bool Start(std::string *error);

  // Waits until the serial output from byte `from` on holds `text`; the
  // position just past it, or npos on the deadline or when QEMU ended.
  std::size_t WaitForSerial(const std::string &text, Clock::time_point deadline, std::size_t from = 0);
  // Waits for a whole line, from line `from` on, that `match` accepts; its
  // index, or nullopt on the deadline or when QEMU ended.
  std::optional<std::size_t> WaitForSerialLine(const std::function<bool(const std::string &)> &match,
                                               Clock::time_point deadline, std::size_t from = 0);
  std::string SerialOutput() const;  // all of it so far
  std::vector<SerialLine> SerialLines() const;
  bool TypeOnSerial(const std::string &text);

  // One QMP command: its "return" value, or an error (QEMU's, the deadline,
  // or QEMU gone).
  llvm::Expected<nlohmann::json> Qmp(const std::string &command, Clock::time_point deadline,
                                     const nlohmann::json &arguments = nlohmann::json::object());
  std::vector<QmpEvent> Events() const;
  // Polls query-status until the VM is suspended (S3).
  bool WaitUntilSuspended(Clock::time_point deadline);

  // Waits until the trace holds `count` windows of the module (see
  // bus::KeptPortAccesses); false on the deadline or when QEMU ended.
  bool WaitForWindows(std::size_t count, Clock::time_point deadline);

  // Waits for QEMU to exit by itself; false on the deadline.
  bool WaitForExit(Clock::time_point deadline);
  bool Running() const { return !exited_; }
  // How QEMU ended: its exit status, or -signal; empty while it runs.
  std::optional<int> ExitStatus() const;
  double ExitSeconds() const { return exit_seconds_; }

  // Ends QEMU (quit, then SIGKILL after a grace period) and reads the rest
  // of the trace. Idempotent. Whether QEMU had to be ended is remembered.
  void Stop();
  bool WasStopped() const { return stopped_; }

  // What the trace kept, and any error reading it. Read them after Stop().
  const bus::KeptPortAccesses &Trace() const { return kept_; }
  const std::string &TraceError() const { return trace_error_; }
  TraceCounts Counts() const;

  const std::string &SerialLog() const { return serial_log_; }
  const std::string &Dir() const { return config_.Dir; }
  double StartSeconds() const { return start_seconds_; }
  double SecondsSinceStart() const;

 private:
  void ReadSerialAndQmp();  // the I/O thread
  void ReadTrace();         // the trace thread
  void KeepOtherLines(llvm::StringRef bytes);  // into OtherLinesLog
  void Reap();
  bool ConnectQmp(Clock::time_point deadline, std::string *error);
  void TakeQmpLine(const std::string &line);
  bool Send(const nlohmann::json &message);

  MachineConfig config_;
  std::string serial_log_, serial_base_, trace_fifo_, socket_dir_, qmp_socket_;
  pid_t pid_ = -1;
  int serial_in_ = -1, serial_out_ = -1, qmp_ = -1, trace_ = -1;
  Clock::time_point started_;
  double start_seconds_ = 0;

  mutable std::mutex mutex_;  // guards everything below that the threads write
  std::condition_variable changed_;
  std::string serial_;             // what came out of the serial pipe
  std::vector<SerialLine> lines_;  // its whole lines
  std::size_t line_start_ = 0;     // of the line not yet finished
  std::string qmp_partial_;
  std::vector<QmpEvent> events_;
  std::vector<nlohmann::json> replies_;
  int next_id_ = 1;
  std::optional<int> exit_status_;
  double exit_seconds_ = -1;

  mutable std::mutex trace_mutex_;  // guards what the trace thread writes
  bus::KeptPortAccesses kept_;
  bus::PortLogParser parser_;
  std::string trace_error_;
  TraceCounts counts_;
  std::FILE *other_lines_ = nullptr;  // OtherLinesLog
  std::string other_partial_;
  std::uint64_t other_line_ = 1;

  std::atomic<bool> exited_{true}, finish_{false}, stopped_{false};
  std::thread io_thread_, trace_thread_;
};

}  // namespace s3wake::qemu

#endif  // TESTS_REAL_FIRMWARE_QEMU_MACHINE_H_
