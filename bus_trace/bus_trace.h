// The I/O bus as QEMU saw it. With `-trace memory_region_ops_read -trace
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
#include <optional>
#include <string>
#include <vector>

#include <llvm/ADT/StringRef.h>
#include <llvm/Support/Error.h>

#include "chipset_model/io_access.h"

namespace s3wake::bus {

constexpr std::uint64_t kIoSpaceLast = 0xFFFF;

struct BusAccess {
  bool Write = false;
  std::uint64_t Address = 0;
  std::uint64_t Value = 0;  // masked to the access size: QEMU logs a floating byte as 64 ones
  unsigned Size = 0;        // bytes: 1, 2, 4 or 8
  std::string Region;       // QEMU's name of the region that answered
  std::uint64_t Line = 0;   // 1-based line in the log
  // Wall-clock seconds since the epoch, when QEMU ran with -msg timestamp=on
  // and put "pid@seconds:" before the event; negative otherwise.
  double Seconds = -1;

  bool IsPort() const { return Address <= kIoSpaceLast; }
  IoAccess AsIoAccess() const;  // the CPU I/O member that makes this access
};

// One log line: an access, nothing for a line of another kind (other trace
// events, QEMU's own messages), or an error naming the line and the column
// of a memory_region_ops line that does not parse.
llvm::Expected<std::optional<BusAccess>> ParseLine(llvm::StringRef line, std::uint64_t line_number);

// Reads a log that QEMU may still be writing: each ReadMore() takes the
// whole lines added since the last call and keeps their port accesses. A
// line QEMU has not finished yet waits for the next call.
class PortLogReader {
 public:
  explicit PortLogReader(std::string path) : path_(std::move(path)) {}
  // A missing file is no error until `must_exist`: QEMU creates it late.
  llvm::Error ReadMore(bool must_exist = false);
  // Takes the unfinished last line too: for a log QEMU has closed.
  llvm::Error ReadToEnd();
  const std::vector<BusAccess> &Accesses() const { return accesses_; }

 private:
  llvm::Error ReadFrom(bool must_exist, bool to_end);
  std::string path_;
  std::uint64_t offset_ = 0;       // bytes consumed, up to the last whole line
  std::uint64_t next_line_ = 1;
  std::vector<BusAccess> accesses_;
};

// Every port access in a closed log, in order.
llvm::Expected<std::vector<BusAccess>> ReadPortAccesses(const std::string &path);

// The same accesses as CPU I/O calls, for comparing with access tables.
IoTrace AsIoTrace(const std::vector<BusAccess> &accesses);

// What of a module's CPU I/O calls reaches QEMU's bus through the test CPU
// I/O provider: port accesses up to 0xFFFF. The provider makes no bus cycle
// for an address above 0xFFFF (a read gives all ones), so such a call leaves
// no line in the log.
IoTrace OnTheBus(const IoTrace &calls);

// Start of every place where `pattern` appears in `bus` unbroken, in order.
std::vector<std::size_t> FindAll(const IoTrace &bus, const IoTrace &pattern);

}  // namespace s3wake::bus

#endif  // BUS_TRACE_BUS_TRACE_H_
