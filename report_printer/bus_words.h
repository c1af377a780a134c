// The words of a refused bus trace: the one line `qemu-trace` and the
// QEMU tests give when the log is not the image's dispatch.
#ifndef REPORT_PRINTER_BUS_WORDS_H_
#define REPORT_PRINTER_BUS_WORDS_H_

#include <string>

#include "bus_trace/dispatch_on_bus.h"

namespace s3wake::bus {

// "trace.log line 9: access 14 of the dispatch: QEMU's bus shows ... where the image makes ..."
// (without the log's name when the refusal has none).
std::string RefusalText(const BusRefusal &refusal);

}  // namespace s3wake::bus

#endif  // REPORT_PRINTER_BUS_WORDS_H_
