// The I/O bus as QEMU saw it: the grammar of QEMU's log of port accesses.
// Where the module's dispatches sit in the accesses is dispatch_scanner.h. With `-trace memory_region_ops_read -trace
// memory_region_ops_write -D FILE` QEMU logs every access that reaches a
// device model (or the unassigned "io" region that floats to all ones):
//
//   memory_region_ops_write cpu 0 mr 0x55d0... addr 0xcd6 value 0x60 size 1 name 'io'
//
// `addr` is absolute in the access's address space. Memory below 64 KiB is
// RAM on a PC, which QEMU does not trace, so an address of 0xFFFF or less is
// a port; everything above is MMIO (flash, APIC, PCIe config) and is not ours.
#ifndef BUS_TRACE_BUS_TRACE_H_
#define BUS_TRACE_BUS_TRACE_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/Support/Error.h>

#include "chipset_model/hardware.h"
#include "chipset_model/io_access.h"

namespace s3wake::bus {

struct BusAccess {
  bool Write = false;
  std::uint64_t Address = 0;
  std::uint64_t Value = 0;  // masked to the access size: QEMU logs a floating byte as 64 ones
  unsigned Size = 0;        // bytes: 1, 2, 4 or 8
  std::string Region;       // QEMU's name of the region that answered
  std::uint64_t Line = 0;   // 1-based line in the log
  std::uint64_t Index = 0;  // 0-based among the log's port accesses: consecutive, no port access between
  // Wall-clock seconds since the epoch, when QEMU ran with -msg timestamp=on
  // and put "pid@seconds:" before the event; negative otherwise.
  double Seconds = -1;

  bool IsPort() const { return Address <= hw::kIoSpaceLast; }
  IoAccess AsIoAccess() const;  // the CPU I/O member that makes this access
};

// One log line: an access, nothing for a line of another kind (other trace
// events, QEMU's own messages), or an error naming the line and the column
// of a memory_region_ops line that does not parse.
llvm::Expected<std::optional<BusAccess>> ParseLine(llvm::StringRef line, std::uint64_t line_number);

// Takes a log in pieces as they come (from a file, a FIFO QEMU is still
// writing, standard input) and hands each port access of every whole line to
// `sink`, in order. It holds only the line not yet finished, so memory does
// not grow with the log.
class PortLogParser {
 public:
  using Sink = std::function<llvm::Error(BusAccess access)>;
  explicit PortLogParser(Sink sink) : sink_(std::move(sink)) {}
  llvm::Error Feed(llvm::StringRef bytes);
  // The last line, when the log does not end with a newline. A last line
  // that does not parse is where the log was cut (QEMU killed as it wrote
  // it): not an error, but Cut().
  llvm::Error Finish();
  struct CutLine {
    std::uint64_t Line = 0;
    std::string Why;  // where and why it does not parse: "column 56: expected 'value'"
  };
  const std::optional<CutLine> &Cut() const { return cut_; }
  std::uint64_t Lines() const { return next_line_ - 1; }
  std::uint64_t PortAccesses() const { return next_index_; }
  // memory_region_ops lines, ports or not: none means this is no QEMU log
  // of bus accesses.
  std::uint64_t Accesses() const { return accesses_; }
  // The log's first bytes, to say what a file that is no log is.
  const std::string &Head() const { return head_; }

 private:
  llvm::Error Line(llvm::StringRef line);
  Sink sink_;
  std::string head_;
  std::uint64_t accesses_ = 0;
  std::string partial_;
  std::optional<CutLine> cut_;
  std::uint64_t next_line_ = 1;
  std::uint64_t next_index_ = 0;
};

// A whole log from a stream, in blocks; `name` is for messages.
llvm::Error ReadPortLog(std::istream &in, const std::string &name, PortLogParser &parser);

}  // namespace s3wake::bus

#endif  // BUS_TRACE_BUS_TRACE_H_
