// Where the module's dispatches sit in a stream of port accesses read off
// QEMU's log (bus_trace.h): the windows that start with its first access,
// what a boot test keeps of a whole boot, and the accesses as CPU I/O calls.
#ifndef BUS_TRACE_DISPATCH_SCANNER_H_
#define BUS_TRACE_DISPATCH_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

#include "bus_trace/bus_trace.h"
#include "chipset_model/hardware.h"
#include "chipset_model/io_access.h"

namespace s3wake::bus {

// The module's first access: 0x60 written to the PM I/O index port.
constexpr IoAccess kModuleFirstAccess{IoOp::kIoWrite8, hw::kPmIoIndexPort,
                                      hw::BlockOf(hw::kBlocks[0].Id).PmIoIndex};
// The accesses of the module's longest dispatch (20), and the one after it.
constexpr std::size_t kDispatchWindow = 21;

// Finds where the module's dispatches start in a stream of port accesses.
// At each access equal to kModuleFirstAccess it hands `examine` that access
// and the ones after it, kDispatchWindow in all (fewer at the end of the
// log), and goes on after as many as `examine` says the dispatch took (at
// least one). It holds at most one window.
class DispatchScanner {
 public:
  using Examine = std::function<llvm::Expected<std::size_t>(llvm::ArrayRef<BusAccess> window)>;
  explicit DispatchScanner(Examine examine) : examine_(std::move(examine)) {}
  llvm::Error Add(BusAccess access);
  llvm::Error Finish();

 private:
  llvm::Error ExamineFront();
  Examine examine_;
  std::vector<BusAccess> window_;  // from a first access on
};

// What a boot test keeps of a whole boot's port accesses: every window in
// which the module may have been dispatched (each access equal to its first
// one, and what follows it), and every access to the given ports. Memory
// grows with what is kept, never with the log.
struct PortRange {
  std::uint64_t First = 0, Last = 0;
  bool Contains(const BusAccess &a) const { return a.Address + a.Size > First && a.Address <= Last; }
};

class KeptPortAccesses {
 public:
  explicit KeptPortAccesses(std::vector<PortRange> ranges);
  llvm::Error Add(BusAccess access);
  llvm::Error Finish() { return scanner_.Finish(); }
  // Windows, in log order, each from a first access on.
  const std::vector<std::vector<BusAccess>> &Windows() const { return windows_; }
  // Every access that touched one of the ranges, in log order.
  const std::vector<BusAccess> &InRanges() const { return in_ranges_; }

 private:
  std::vector<PortRange> ranges_;
  std::vector<std::vector<BusAccess>> windows_;
  std::vector<BusAccess> in_ranges_;
  DispatchScanner scanner_;
};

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

#endif  // BUS_TRACE_DISPATCH_SCANNER_H_
