// qemu-trace: finds the module's dispatches in a QEMU port-access log and
// shows each as the simulator's table, with register names. The log is read
// as a stream (a file, a FIFO QEMU is writing, or standard input), in memory
// that does not grow with it; the report is printed once the whole log has
// been read, so that a run has one outcome.
#include "cli/bus_trace_commands.h"

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "bus_trace/dispatch_on_bus.h"

namespace s3wake::cli {

void AddBusTraceCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  auto log = std::make_shared<std::string>();
  CLI::App *verb = app.add_subcommand(
      "qemu-trace", "show the module's dispatches in a QEMU log of port accesses (-trace memory_region_ops_*)");
  verb->add_option("log", *log, "the log QEMU wrote with -D (a file or a FIFO), or - for standard input")
      ->required();
  commands->push_back({verb, [&common, log] {
    std::string error;
    auto runner = ImageRunner::Load(common.Image, &error);
    if (!runner) return Error(error);
    std::ifstream file;
    if (*log != "-") {
      file.open(*log, std::ios::binary);
      if (!file) return Error("cannot read QEMU trace " + *log);
    }
    std::istream &in = *log == "-" ? std::cin : file;
    const sim::Format format = common.Json ? sim::Format::kJson : sim::Format::kTable;

    std::ostringstream report;
    int dispatches = 0;
    bool broken = false;
    bus::DispatchScanner scanner([&](llvm::ArrayRef<bus::BusAccess> window) -> llvm::Expected<std::size_t> {
      auto dispatch = bus::DispatchOnBus(*runner, window, dispatches + 1);
      if (!dispatch) {
        broken = true;
        return dispatch.takeError();
      }
      ++dispatches;
      bus::PrintBusDispatch(report, *dispatch, format);
      if (format == sim::Format::kTable) report << "\n";
      return dispatch->OnBus;
    });
    bus::PortLogParser parser([&](bus::BusAccess access) { return scanner.Add(std::move(access)); });
    llvm::Error e = bus::ReadPortLog(in, *log, parser);
    if (!e) e = scanner.Finish();
    if (e) {
      const std::string message = llvm::toString(std::move(e));
      // A line that does not parse is bad input; a dispatch that is not the
      // image's is a broken contract.
      if (!broken) return Error(message);
      return Broken(*log + " " + message);
    }
    if (dispatches == 0) return Broken(*log + ": the module was never dispatched (no 0x60 written to 0xCD6)");
    std::cout << report.str();
    return 0;
  }});
}

}  // namespace s3wake::cli
