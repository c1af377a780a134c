// The module's dispatches as QEMU's bus saw them: `qemu-trace`, and the
// boot tools that show one dispatch of a run.
#ifndef REPORT_PRINTER_BUS_TRACE_PRINTER_H_
#define REPORT_PRINTER_BUS_TRACE_PRINTER_H_

#include <ostream>

#include "bus_trace/dispatch_on_bus.h"
#include "report_printer/printer.h"

namespace s3wake::report {

void Print(std::ostream &os, const bus::BusTraceReport &trace, Style style);
// One dispatch on the bus as a table, for the boot tools' stories.
void PrintTable(std::ostream &os, const bus::BusDispatch &dispatch);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_BUS_TRACE_PRINTER_H_
