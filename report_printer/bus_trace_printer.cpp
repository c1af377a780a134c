#include "report_printer/bus_trace_printer.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "chipset_model/hardware.h"
#include "report_printer/json_vocabulary.h"
#include "support/text.h"

namespace s3wake::report {

void Print(std::ostream &os, const bus::BusDispatch &d, Style style) {
  if (style == Style::kJson) {
    json j = DispatchJson(d.Dispatch);
    j["log_lines"] = {d.FirstLine, d.LastLine};
    json seconds = json::array();
    for (const double s : d.CallSeconds) seconds.push_back(s < 0 ? json(nullptr) : json(s));
    j["seconds"] = seconds;
    os << j.dump() << "\n";
    return;
  }
  fmt::print(os, "== Dispatch {}: QEMU trace lines {}..{} ==\n", d.Dispatch.Number, d.FirstLine, d.LastLine);
  fmt::print(os,
             "Every access up to port {} below is on QEMU's bus, value for value; the table and the\n"
             "lines under it come from the image run under emulation on the machine the bus shows.\n",
             Hex(hw::kIoSpaceLast, 4));
  Print(os, d.Dispatch, Style::kTable);
  const IoTrace &calls = d.Dispatch.Result.Trace;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Port <= hw::kIoSpaceLast) continue;
    fmt::print(os,
               "Not on the bus: access {} (port 0x{:X} is above I/O space; the provider makes no bus cycle and "
               "returns all ones)\n",
               i + 1, calls[i].Port);
  }
}

void Print(std::ostream &os, const bus::BusTraceReport &trace, Style style) {
  if (style == Style::kJson) {
    os << json{{"log", trace.Log}, {"image", ImageJson(trace.Image)}, {"dispatches", trace.Dispatches.size()}}.dump()
       << "\n";
  }
  for (const bus::BusDispatch &d : trace.Dispatches) {
    Print(os, d, style);
    if (style == Style::kTable) os << "\n";
  }
}

}  // namespace s3wake::report
