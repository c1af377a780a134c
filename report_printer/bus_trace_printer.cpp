/*
 * Prints dispatches of the module as QEMU's bus showed them, either one as a table or a whole log
 * in a chosen style. Both entry points give Render a callback that fills one Writer, and both word
 * a dispatch through the same helper, so the two outputs agree. The Begin and End calls on the
 * Writer must stay paired, since they bracket the objects, lists and items that the lines between
 * them belong to.
 */
#include "report_printer/bus_trace_printer.h"

#include <fmt/format.h>

#include "chipset_model/hardware.h"
#include "report_printer/vocabulary.h"
#include "support/text.h"

namespace s3wake::report {
namespace {

void BusDispatchLines(Writer &w, const bus::BusDispatch &d) {
  w.Line("== Dispatch ", "{number}: QEMU trace lines {first_log_line}..{last_log_line} ==",
         {{"number", Value::Count(d.Dispatch.Number)},
          {"first_log_line", Value::Count(d.FirstLine)},
          {"last_log_line", Value::Count(d.LastLine)}});
  w.Prose(fmt::format("Every access up to port {} below is on QEMU's bus, value for value; the table and the\n"
                      "lines under it come from the image run under emulation on the machine the bus shows.",
                      Hex(hw::kIoSpaceLast, 4)));
  DispatchLines(w, d.Dispatch, /*numbered=*/false);
  // When each of the image's calls was on QEMU's bus, in microseconds from
  // the dispatch's first access; null for a call that made no bus cycle,
  // or for every call when the log has no time stamps.
  std::vector<Value> times;
  // Notes on accesses above I/O space are held back here and printed after the bus-time line, so
  // that they do not come between the table and its times.
  std::vector<std::string> shown, off_bus;
  const IoTrace &calls = d.Dispatch.Result.Trace;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // CallSeconds may have fewer entries than the trace; an access past its end gets -1, which the
    // next test treats as having no time.
    const double s = i < d.CallSeconds.size() ? d.CallSeconds[i] : -1;
    if (s < 0 || d.Seconds < 0) {
      times.push_back(Value::Null());
      shown.push_back("-");
    } else {
      // Adding 0.5 before the cast rounds to the nearest microsecond: 12.6 becomes 13.1 and is cut
      // to 13. The cast to unsigned relies on s not lying before d.Seconds.
      const auto us = static_cast<std::uint64_t>((s - d.Seconds) * 1e6 + 0.5);
      times.push_back(Value::Count(us));
      shown.push_back(fmt::format("{}", us));
    }
    if (calls[i].Port > hw::kIoSpaceLast) {
      off_bus.push_back(fmt::format("Not on the bus: access {} (port 0x{:X} is above I/O space; the provider makes no "
                                    "bus cycle and returns all ones)",
                                    i + 1, calls[i].Port));
    }
  }
  w.Line("Bus time: ", "{bus_time_us}",
         {{"bus_time_us", Value::List(times, fmt::format("{} (microseconds from the first access, by access)",
                                                        fmt::join(shown, " ")))}});
  for (const std::string &line : off_bus) w.Prose(line);
}

}  // namespace

void PrintTable(std::ostream &os, const bus::BusDispatch &dispatch) {
  Render(os, Style::kTable, schema::kQemuTrace, [&](Writer &w) { BusDispatchLines(w, dispatch); });
}

void Print(std::ostream &os, const bus::BusTraceReport &trace, Style style) {
  Render(os, style, schema::kQemuTrace, [&](Writer &w) {
    w.BeginObject("log");
    w.Line("Log:    ", "{path}", {{"path", Value::Text(trace.Log)}});
    w.EndObject();
    ImageLines(w, trace.Image);
    w.BeginList("dispatches");
    for (const bus::BusDispatch &d : trace.Dispatches) {
      w.BeginItem();
      w.Prose("");
      BusDispatchLines(w, d);
      w.EndItem();
    }
    w.EndList();
    // A log cut short: where it ends, after the whole dispatches above; null
    // for a whole log.
    if (!trace.Cut) {
      // The key is still given for a whole log, with a null. The return leaves the callback, so
      // control goes back to Render.
      w.Line("", "{cut}", {{"cut", Value::Null(std::string())}});
      return;
    }
    const bus::LogCut &cut = *trace.Cut;
    w.Prose("");
    // Doubled braces come out of fmt::format as single ones, so {line}, {reason} and
    // {unfinished_from_line} are left for the Writer to fill; only the count of whole dispatches
    // is set here.
    w.Line("",
           fmt::format("The log ends at line {{line}}, cut short ({{reason}}), after {}{{unfinished_from_line}}.",
                       Counted(trace.Dispatches.size(), "whole dispatch", "whole dispatches")),
           {{"line", Value::Count(cut.Line)},
            {"reason", Value::Text(cut.Why)},
            {"unfinished_from_line",
             cut.UnfinishedFrom != 0
                 ? Value::Count(cut.UnfinishedFrom)
                       .Worded(fmt::format("; the dispatch from line {} is unfinished", cut.UnfinishedFrom))
                 : Value::Null(std::string())}},
           "cut");
  });
}

}  // namespace s3wake::report
