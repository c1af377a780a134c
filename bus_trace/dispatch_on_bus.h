// The module's dispatch as QEMU's bus shows it, explained by the image.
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
#include <ostream>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

#include "bus_trace/bus_trace.h"
#include "emulator/image_runner.h"
#include "simulator/simulation.h"

namespace s3wake::bus {

struct BusDispatch {
  sim::DispatchRecord Record;  // the image under emulation on the machine the bus shows
  std::size_t OnBus = 0;       // accesses of the window that are the dispatch's
  std::uint64_t FirstLine = 0, LastLine = 0;  // in the log
  double Seconds = -1;         // when its first access was made (see BusAccess)
};

// `window` starts with the module's first access (DispatchScanner hands
// such windows out). An error, naming the log line, when what follows is not
// the module's dispatch or the image breaks its contract on that machine.
llvm::Expected<BusDispatch> DispatchOnBus(ImageRunner &runner, llvm::ArrayRef<BusAccess> window, int number);

// The simulator's table with the log lines above it, and each call that
// never reached the bus below; or the dispatch's JSON line.
void PrintBusDispatch(std::ostream &os, const BusDispatch &dispatch, sim::Format format);

}  // namespace s3wake::bus

#endif  // BUS_TRACE_DISPATCH_ON_BUS_H_
