// qemu-trace: finds the module's dispatches in a QEMU port-access log and
// shows each as the simulator's table, with register names.
//
// A dispatch starts where the bus shows the module's first access (0x60
// written to the PM I/O index). The machine it ran on is read off the bus
// (the bases from the data port, the sleep-type byte, the board's answer);
// the image then runs under emulation on that machine, and what it does
// must be exactly what the bus shows from that point: every call to a port
// up to 0xFFFF, in order, with its value. A call above 0xFFFF makes no bus
// cycle through the test CPU I/O provider and reads all ones.

#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bus_trace/bus_trace.h"
#include "cli/command.h"
#include "simulator/dispatch.h"

namespace s3wake::cli {
namespace {

constexpr IoAccess kFirstAccess{IoOp::kIoWrite8, 0xCD6, 0x60};
constexpr std::size_t kBaseReads = 12;  // six index writes, six data reads

// The machine as the bus shows it from `start`, or empty when the accesses
// there are not the six index/data pairs the module begins with.
std::optional<MachineConfig> MachineFromBus(const std::vector<bus::BusAccess> &ports, std::size_t start) {
  if (ports.size() - start < kBaseReads) return std::nullopt;
  std::uint8_t bytes[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const bus::BusAccess &index = ports[start + 2 * i], &data = ports[start + 2 * i + 1];
    if (!index.Write || index.Address != 0xCD6 || index.Size != 1 || data.Write || data.Address != 0xCD7 ||
        data.Size != 1) {
      return std::nullopt;
    }
    bytes[i] = static_cast<std::uint8_t>(data.Value);
  }
  MachineConfig m;
  m.Pm1EvtBase = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  m.Pm1CntBase = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
  m.Gpe0Base = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  std::size_t next = start + kBaseReads;
  // The sleep-type byte: on the bus when PM1_CNT + 1 is a port, else all ones.
  m.SleepControlHigh = 0xFF;
  if (std::uint64_t{m.Pm1CntBase} + 1 <= bus::kIoSpaceLast) {
    if (next >= ports.size() || ports[next].Write) return std::nullopt;
    m.SleepControlHigh = static_cast<std::uint8_t>(ports[next].Value);
    ++next;
  }
  // The board's answer: the read of 0x1203 after its two select writes.
  if (ports.size() - next < 3 || ports[next + 2].Write || ports[next + 2].Address != 0x1203) return std::nullopt;
  const std::uint8_t board = static_cast<std::uint8_t>(ports[next + 2].Value);
  if (board != 0xFF) m.BoardStatus = board;  // all ones: no device answers
  return m;
}

}  // namespace

void AddBusTraceCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  auto log = std::make_shared<std::string>();
  CLI::App *verb = app.add_subcommand(
      "qemu-trace", "show the module's dispatches in a QEMU log of port accesses (-trace memory_region_ops_*)");
  verb->add_option("log", *log, "the log QEMU wrote with -D")->required();
  commands->push_back({verb, [&common, log] {
    std::string error;
    auto runner = ImageRunner::Load(common.Image, &error);
    if (!runner) return Error(error);
    auto ports = bus::ReadPortAccesses(*log);
    if (!ports) return Error(llvm::toString(ports.takeError()));
    const IoTrace bus_trace = bus::AsIoTrace(*ports);
    const report::Style format = common.Style();

    int dispatches = 0;
    for (std::size_t start = 0; start < bus_trace.size(); ++start) {
      if (bus_trace[start] != kFirstAccess) continue;
      const std::optional<MachineConfig> machine = MachineFromBus(*ports, start);
      const std::uint64_t line = (*ports)[start].Line;
      if (!machine) {
        std::fprintf(stderr, "s3wake: error: %s line %llu: 0x60 written to 0xCD6, but what follows is not the "
                     "start of a dispatch of the module (block bases, sleep-type byte, board probe)\n",
                     log->c_str(), static_cast<unsigned long long>(line));
        return kExitBroken;
      }
      ChipsetModel model(*machine);
      const sim::DispatchReport record = sim::DispatchOn(*runner, model, *machine, dispatches + 1);
      const IoTrace expected = bus::OnTheBus(record.Result.Trace);
      const IoTrace seen(bus_trace.begin() + static_cast<long>(start),
                         bus_trace.begin() + static_cast<long>(std::min(bus_trace.size(), start + expected.size())));
      if (!record.Result.Faults.empty()) {
        std::fprintf(stderr, "s3wake: error: %s line %llu: on the machine the bus shows, the image breaks its "
                     "contract: %s\n", log->c_str(), static_cast<unsigned long long>(line),
                     record.Result.Faults.front().c_str());
        return kExitBroken;
      }
      if (seen != expected) {
        const std::size_t k = static_cast<std::size_t>(FirstDifference(seen, expected));
        // Number the access as the table does: among all the image's calls.
        std::size_t call = 0;
        for (std::size_t on_bus = 0; call < record.Result.Trace.size(); ++call) {
          if (record.Result.Trace[call].Port > bus::kIoSpaceLast) continue;
          if (on_bus++ == k) break;
        }
        const std::string shown = k < seen.size()
            ? fmt::format("{} (line {})", FormatAccess(seen[k]), (*ports)[start + k].Line)
            : std::string("the end of the log");
        std::fprintf(stderr, "s3wake: error: %s line %llu: access %zu of the dispatch: QEMU's bus shows %s where "
                     "the image makes %s\n", log->c_str(), static_cast<unsigned long long>(line), call + 1,
                     shown.c_str(), k < expected.size() ? FormatAccess(expected[k]).c_str() : "no access");
        return kExitBroken;
      }
      ++dispatches;
      if (format == report::Style::kTable) {
        fmt::print("== Dispatch {}: QEMU trace lines {}..{} ==\n", dispatches, line,
                   (*ports)[start + expected.size() - 1].Line);
        fmt::print("Every access up to port 0xFFFF below is on QEMU's bus, value for value; the table and the\n"
                   "lines under it come from the image run under emulation on the machine the bus shows.\n");
      }
      report::Print(std::cout, record, format);
      if (format == report::Style::kTable) {
        for (std::size_t i = 0; i < record.Result.Trace.size(); ++i) {
          const IoAccess &call = record.Result.Trace[i];
          if (call.Port > bus::kIoSpaceLast) {
            fmt::print("Not on the bus: access {} (port 0x{:X} is above I/O space; the provider makes no bus "
                       "cycle and returns all ones)\n", i + 1, call.Port);
          }
        }
        std::cout << "\n";
      }
      start += expected.size() - 1;
    }
    if (dispatches == 0) {
      std::fprintf(stderr, "s3wake: error: %s: the module was never dispatched (no 0x60 written to 0xCD6)\n",
                   log->c_str());
      return kExitBroken;
    }
    return 0;
  }});
}

}  // namespace s3wake::cli
