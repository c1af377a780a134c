// The module's dispatches in a QEMU log of port accesses, each explained by
// the image.
//
// A dispatch starts where the bus shows the module's first access (0x60
// written to the PM I/O index). The machine it ran on is read off the bus
// (the bases from the data port, the sleep-type byte, the board's answer);
// the image then runs under emulation on that machine, and what it does
// must be exactly what the bus shows from that point: every call to a port
// up to 0xFFFF, in order, with its value. A call above 0xFFFF makes no bus
// cycle through the test CPU I/O provider and reads all ones.
#ifndef BUS_TRACE_DISPATCH_ON_BUS_H_
#define BUS_TRACE_DISPATCH_ON_BUS_H_

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

#include "bus_trace/bus_trace.h"
#include "bus_trace/dispatch_scanner.h"
#include "chipset_model/chipset_model.h"
#include "chipset_model/io_access.h"
#include "chipset_model/module_backend.h"
#include "emulator/image_runner.h"
#include "simulator/dispatch.h"
#include "simulator/image_summary.h"
#include "support/error.h"

namespace s3wake::bus {

struct BusDispatch {
  simulator::DispatchReport Dispatch;  // the image under emulation on the machine the bus shows
  std::size_t OnBus = 0;         // accesses of the window that are the dispatch's
  std::uint64_t FirstLine = 0, LastLine = 0;  // in the log
  double Seconds = -1;  // when its first access was made (see BusAccess::Seconds)
  // When each of the image's calls was on the bus, parallel to its trace;
  // negative for a call that made no bus cycle, or a log without time stamps.
  std::vector<double> CallSeconds;
};

// Why a log is not explained by the image, as data; the printers word it
// (report_printer/bus_words.h).
struct BusRefusal {
  enum class Kind : std::uint8_t {
    kNotADispatch,     // the module's first access, but not the slices its dispatch begins with
    kContractBroken,   // on the machine the bus shows, the image breaks its contract (Result)
    kDiffers,          // the bus and the image part at the image's call Call
    kNeverDispatched,  // no access of the log is the module's first
  } What = Kind::kNotADispatch;
  std::string Log;             // the log's name; empty for a window no log was named for
  std::uint64_t Line = 0;      // the dispatch's first access in the log
  MachineConfig Machine;       // kContractBroken, kDiffers: the machine the bus shows
  DispatchResult Result;       // kContractBroken
  std::size_t Call = 0;        // kDiffers: 1-based among the image's calls, as the table numbers them
  std::optional<IoAccess> Seen;  // kDiffers: what the bus shows there; none at the end of the log
  std::uint64_t SeenLine = 0;
  std::optional<IoAccess> Expected;  // kDiffers: what the image makes there; none past its last call
};

// The failed check of a log the image does not explain, carrying the
// refusal typed: a tool's line for it is the printers' (report::ErrorLine).
class BusRefused : public llvm::ErrorInfo<BusRefused, CheckFailed> {
 public:
  static char ID;
  explicit BusRefused(BusRefusal refusal) : refusal_(std::move(refusal)) {}
  // The refusal bare, for a developer: its kind and where.
  void log(llvm::raw_ostream &os) const override;
  const BusRefusal &Refusal() const { return refusal_; }
  BusRefusal &Refusal() { return refusal_; }

 private:
  BusRefusal refusal_;
};

// `window` starts with the module's first access (DispatchScanner hands
// such windows out). A BusRefused error, naming the log line, when what
// follows is not the module's dispatch or the image breaks its contract on
// that machine.
llvm::Expected<BusDispatch> DispatchOnBus(ImageRunner &runner, llvm::ArrayRef<BusAccess> window, int number);

// Where a log that was cut short ends: its last line, which does not
// finish, and the dispatch it cut, if one had begun.
struct LogCut {
  std::uint64_t Line = 0;
  std::string Why;                  // where the line stops parsing: "column 56: expected 'value'"
  std::uint64_t UnfinishedFrom = 0;  // the first line of a dispatch the cut left unfinished; 0: none
};

// `qemu-trace`: every dispatch in a whole log, or, in a log cut short, every
// whole dispatch before the cut and where it is.
struct BusTraceReport {
  std::string Log;
  simulator::ImageSummary Image;
  std::vector<BusDispatch> Dispatches;
  std::optional<LogCut> Cut;
};

// A trace whose lines do not parse is bad input, but for a last line with
// no newline: there the log was cut, and the report says so (Cut). One
// where the module never shows, or whose dispatch is not the image's, is a
// BusRefused error that names the log; a dispatch that the cut leaves
// unfinished is no refusal.
// Reads the log from `in` (`name` stands for it in messages) as a stream,
// in memory that does not grow with it, and explains each dispatch by the
// image at `image`.
llvm::Expected<BusTraceReport> ReadBusTrace(const std::string &image, std::istream &in, const std::string &name);

}  // namespace s3wake::bus

#endif  // BUS_TRACE_DISPATCH_ON_BUS_H_
