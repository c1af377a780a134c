#include "bus_trace/dispatch_on_bus.h"

#include <optional>

#include <fmt/format.h>

namespace s3wake::bus {
namespace {

constexpr std::size_t kBaseReads = 12;  // six index writes, six data reads

llvm::Error Broken(const BusAccess &first, const std::string &what) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(), "line %llu: %s",
                                 static_cast<unsigned long long>(first.Line), what.c_str());
}

// The machine as the bus shows it, or empty when the accesses are not the
// six index/data pairs the module begins with, its sleep-type read and its
// board probe.
std::optional<MachineConfig> MachineFromBus(llvm::ArrayRef<BusAccess> ports) {
  if (ports.size() < kBaseReads) return std::nullopt;
  std::uint8_t bytes[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const BusAccess &index = ports[2 * i], &data = ports[2 * i + 1];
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
  std::size_t next = kBaseReads;
  // The sleep-type byte: on the bus when PM1_CNT + 1 is a port, else all ones.
  m.SleepControlHigh = 0xFF;
  if (std::uint64_t{m.Pm1CntBase} + 1 <= kIoSpaceLast) {
    if (next >= ports.size() || ports[next].Write) return std::nullopt;
    m.SleepControlHigh = static_cast<std::uint8_t>(ports[next].Value);
    ++next;
  }
  // The board's answer: the read of 0x1203 after its two select writes.
  if (ports.size() < next + 3 || ports[next + 2].Write || ports[next + 2].Address != 0x1203) return std::nullopt;
  const std::uint8_t board = static_cast<std::uint8_t>(ports[next + 2].Value);
  if (board != 0xFF) m.BoardStatus = board;  // all ones: no device answers
  return m;
}

}  // namespace

llvm::Expected<BusDispatch> DispatchOnBus(ImageRunner &runner, llvm::ArrayRef<BusAccess> window, int number) {
  if (window.empty() || window.front().AsIoAccess() != kModuleFirstAccess) {
    return llvm::createStringError(llvm::inconvertibleErrorCode(), "no dispatch of the module starts here");
  }
  const std::optional<MachineConfig> machine = MachineFromBus(window);
  if (!machine) {
    return Broken(window.front(), "0x60 written to 0xCD6, but what follows is not the start of a dispatch of the "
                                  "module (block bases, sleep-type byte, board probe)");
  }
  ChipsetModel model(*machine);
  BusDispatch d;
  d.Record = sim::DispatchOn(runner, model, *machine, number);
  if (!d.Record.Result.Faults.empty()) {
    return Broken(window.front(), "on the machine the bus shows, the image breaks its contract: " +
                                      d.Record.Result.Faults.front());
  }
  const IoTrace expected = OnTheBus(d.Record.Result.Trace);
  IoTrace seen;
  for (std::size_t i = 0; i < std::min(window.size(), expected.size()); ++i) seen.push_back(window[i].AsIoAccess());
  if (seen != expected) {
    const std::size_t k = static_cast<std::size_t>(FirstDifference(seen, expected));
    // Number the access as the table does: among all the image's calls.
    std::size_t call = 0;
    for (std::size_t on_bus = 0; call < d.Record.Result.Trace.size(); ++call) {
      if (d.Record.Result.Trace[call].Port > kIoSpaceLast) continue;
      if (on_bus++ == k) break;
    }
    const std::string shown = k < seen.size() ? fmt::format("{} (line {})", FormatAccess(seen[k]), window[k].Line)
                                              : std::string("the end of the log");
    return Broken(window.front(), fmt::format("access {} of the dispatch: QEMU's bus shows {} where the image makes {}",
                                              call + 1, shown,
                                              k < expected.size() ? FormatAccess(expected[k]) : "no access"));
  }
  d.OnBus = expected.size();
  d.FirstLine = window.front().Line;
  d.LastLine = window[expected.size() - 1].Line;
  d.Seconds = window.front().Seconds;
  return d;
}

void PrintBusDispatch(std::ostream &os, const BusDispatch &d, sim::Format format) {
  if (format == sim::Format::kJson) {
    sim::PrintDispatch(os, d.Record, format);
    return;
  }
  os << fmt::format("== Dispatch {}: QEMU trace lines {}..{} ==\n", d.Record.Number, d.FirstLine, d.LastLine);
  os << "Every access up to port 0xFFFF below is on QEMU's bus, value for value; the table and the\n"
        "lines under it come from the image run under emulation on the machine the bus shows.\n";
  sim::PrintDispatch(os, d.Record, format);
  const IoTrace &calls = d.Record.Result.Trace;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Port > kIoSpaceLast) {
      os << fmt::format("Not on the bus: access {} (port 0x{:X} is above I/O space; the provider makes no bus "
                        "cycle and returns all ones)\n", i + 1, calls[i].Port);
    }
  }
}

}  // namespace s3wake::bus
