// qemu-trace: finds the module's dispatches in a QEMU port-access log and
// shows each as the simulator's table, with register names. The log is read
// as a stream (a file, a FIFO QEMU is writing, or standard input), in memory
// that does not grow with it; the report is printed once the whole log has
// been read, so that a run has one outcome.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/command.h"
#include "report_printer/bus_trace_printer.h"
#include "report_printer/vcd.h"
#include "support/error.h"
#include "support/files.h"

namespace s3wake::cli {

void AddBusTraceCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  auto given = std::make_shared<std::vector<std::string>>();
  CLI::App *verb = app.add_subcommand(
      "qemu-trace", "show the module's dispatches in a QEMU log of port accesses (-trace memory_region_ops_*)");
  verb->add_option("log", *given,
                   "[IMAGE] LOG: the log QEMU wrote with -D (a file or a FIFO), or - for standard input; the image "
                   "before it, or --image");
  auto vcd = std::make_shared<VcdOption>(verb);
  commands->push_back({verb, [&common, given, vcd] {
                         if (given->empty() || given->size() > 2) {
                           return Error(fmt::format("qemu-trace takes a log, after an image or not; {} given",
                                                    given->size()));
                         }
                         const std::string log = given->back();
                         std::string image = common.ImagePath;
                         if (given->size() == 2) {
                           if (common.ImageOption->count() > 0 && common.ImagePath != given->front()) {
                             return Error(fmt::format("the image is given twice: {} and --image {}", given->front(),
                                                      common.ImagePath));
                           }
                           image = given->front();
                         }
                         if (auto e = vcd->CheckAgainst({image, log})) return Error(std::move(e));
                         std::ifstream file;
                         if (log != "-") {
                           if (llvm::Error e = files::OpenInput(log, &file)) return Error(std::move(e));
                         }
                         auto trace = bus::ReadBusTrace(image, log == "-" ? std::cin : file, log);
                         if (!trace) {
                           // A line that does not parse is bad input; a dispatch that is not the
                           // image's is a broken contract.
                           return Error(trace.takeError());
                         }
                         // A log cut short shows every whole dispatch before the cut, but
                         // it is not the whole run: the log is incomplete input, and a
                         // verb that fails writes no waveform.
                         if (!trace->Cut) {
                           if (auto e = vcd->Write(report::Vcd(*trace))) return Error(std::move(e));
                         }
                         report::Print(std::cout, *trace, common.Style());
                         if (!trace->Cut) {
                           vcd->SayWritten(std::cout, common.Style());
                           return 0;
                         }
                         vcd->SayWritten(std::cout, common.Style(), "the log is cut short");
                         std::cout.flush();
                         return Error(fmt::format("{}: the log ends at line {} in a line cut short; {} before it",
                                                  log, trace->Cut->Line,
                                                  trace->Dispatches.empty()
                                                      ? std::string("no whole dispatch")
                                                      : fmt::format("the report shows the {} whole {}",
                                                                    trace->Dispatches.size(),
                                                                    trace->Dispatches.size() == 1 ? "dispatch"
                                                                                                 : "dispatches")));
                       }});
}

}  // namespace s3wake::cli
