// The module's conversation as a logic analyser shows it: a Value Change
// Dump (IEEE 1364) that GTKWave or PulseView opens. One signal per register
// port the module uses (PM I/O index and data, PM1_STS, PM1_CNT and its
// byte 15:8, GPE0_STS, GPE0_EN, the board's select and status ports, and
// whatever else an image reaches), each holding the value the bus carried
// at its last access; beside them the bus itself: the port, the data, the
// width, a read and a write strobe, and the number of the dispatch.
//
// Time is the order of the accesses, 10 units each, for `dispatch` and
// `scenario`; for `qemu-trace` it is QEMU's time stamps in nanoseconds from
// the first access (kept 10 units apart where two stamps are closer), or
// the order when the log has none.
#ifndef REPORT_PRINTER_VCD_H_
#define REPORT_PRINTER_VCD_H_

#include <string>

#include "bus_trace/dispatch_on_bus.h"
#include "simulator/dispatch.h"
#include "simulator/scenario.h"

namespace s3wake::report {

std::string Vcd(const simulator::DispatchRun &run);
std::string Vcd(const simulator::Timeline &timeline);
std::string Vcd(const bus::BusTraceReport &trace);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_VCD_H_
