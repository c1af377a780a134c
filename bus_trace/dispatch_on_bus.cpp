#include "bus_trace/dispatch_on_bus.h"

#include <optional>

#include <fmt/format.h>

#include "chipset_model/decision_rule.h"
#include "chipset_model/hardware.h"
#include "support/error.h"
#include "report_printer/model_words.h"
#include "support/text.h"

namespace s3wake::bus {

namespace {

constexpr std::size_t kBaseReads = 4 * std::size(hw::kBlocks);  // an index write and a data read per byte

llvm::Error Broken(const BusAccess &first, const std::string &what) {
  return llvm::make_error<CheckFailed>(fmt::format("line {}: {}", first.Line, what));
}

bool Is(const BusAccess &a, bool write, std::uint64_t port) {
  return a.Write == write && a.Address == port && a.Size == 1;
}

// The machine as the bus shows it, or empty when the accesses are not the
// six index/data pairs the module begins with, its sleep-type read and its
// board probe.
std::optional<MachineConfig> MachineFromBus(llvm::ArrayRef<BusAccess> ports) {
  if (ports.size() < kBaseReads) return std::nullopt;
  // Each block's base: its two PM I/O registers, the index written then the
  // data read, low byte first, in the register map's order.
  MachineConfig m;
  std::size_t next = 0;
  for (const hw::Block &block : hw::kBlocks) {
    std::uint16_t base = 0;
    for (unsigned byte = 0; byte < 2; ++byte, next += 2) {
      if (!Is(ports[next], true, hw::kPmIoIndexPort) || ports[next].Value != block.PmIoIndex + byte ||
          !Is(ports[next + 1], false, hw::kPmIoDataPort)) {
        return std::nullopt;
      }
      base = static_cast<std::uint16_t>(base | ports[next + 1].Value << (8 * byte));
    }
    m.Base(block.Id) = base;
  }
  // The sleep-type byte: on the bus when PM1_CNT + 1 is a port, else all ones.
  m.SleepTypeByte = hw::kFloatingBus;
  if (!SleepTypeByteFloats(m)) {
    if (next >= ports.size() || ports[next].Write) return std::nullopt;
    m.SleepTypeByte = static_cast<std::uint8_t>(ports[next].Value);
    ++next;
  }
  // The board's answer: the read of its status port after its two select writes.
  if (ports.size() < next + 3 || !Is(ports[next + 2], false, hw::kBoardStatusPort)) return std::nullopt;
  const std::uint8_t board = static_cast<std::uint8_t>(ports[next + 2].Value);
  if (board != hw::kFloatingBus) m.BoardStatus = board;  // all ones: no device answers
  return m;
}

}  // namespace

llvm::Expected<BusDispatch> DispatchOnBus(ImageRunner &runner, llvm::ArrayRef<BusAccess> window, int number) {
  if (window.empty() || window.front().AsIoAccess() != kModuleFirstAccess) {
    return BadInput("no dispatch of the module starts here");
  }
  const std::optional<MachineConfig> machine = MachineFromBus(window);
  if (!machine) {
    return Broken(window.front(), fmt::format("{} written to {}, but what follows is not the start of a dispatch of "
                                              "the module (block bases, sleep-type byte, board probe)",
                                              Hex(kModuleFirstAccess.Data, 2), Hex(kModuleFirstAccess.Port, 3)));
  }
  ChipsetModel model(*machine);
  BusDispatch d;
  d.Dispatch = simulator::DispatchOn(runner, model, *machine, number);
  const IoTrace &calls = d.Dispatch.Result.Trace;
  if (!d.Dispatch.Result.Breaches.empty()) {
    return Broken(window.front(), "on the machine the bus shows, the image breaks its contract: " +
                                      FirstBreach(d.Dispatch.Result));
  }
  const IoTrace expected = OnTheBus(calls);
  IoTrace seen;
  for (std::size_t i = 0; i < std::min(window.size(), expected.size()); ++i) seen.push_back(window[i].AsIoAccess());
  if (seen != expected) {
    const std::size_t k = static_cast<std::size_t>(FirstDifference(seen, expected));
    // Number the access as the table does: among all the image's calls.
    std::size_t call = 0;
    for (std::size_t on_bus = 0; call < calls.size(); ++call) {
      if (calls[call].Port > hw::kIoSpaceLast) continue;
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
  for (std::size_t i = 0, on_bus = 0; i < calls.size(); ++i) {
    d.CallSeconds.push_back(calls[i].Port > hw::kIoSpaceLast ? -1 : window[on_bus++].Seconds);
  }
  return d;
}

llvm::Expected<BusTraceReport> ReadBusTrace(const std::string &image, std::istream &in, const std::string &name) {
  auto opened = OpenRunner(image);
  if (!opened) return opened.takeError();
  ImageRunner *runner = opened->get();
  BusTraceReport report;
  report.Log = name;
  report.Image = simulator::Summarize(runner->Image());
  DispatchScanner scanner([&](llvm::ArrayRef<BusAccess> window) -> llvm::Expected<std::size_t> {
    auto dispatch = DispatchOnBus(*runner, window, static_cast<int>(report.Dispatches.size()) + 1);
    if (!dispatch) return dispatch.takeError();
    report.Dispatches.push_back(std::move(*dispatch));
    return report.Dispatches.back().OnBus;
  });
  PortLogParser parser([&](BusAccess access) { return scanner.Add(std::move(access)); });
  llvm::Error e = ReadPortLog(in, name, parser);
  if (!e) e = scanner.Finish();
  if (e) {
    return llvm::handleErrors(std::move(e), [&](std::unique_ptr<CheckFailed> m) -> llvm::Error {
      return llvm::make_error<CheckFailed>(name + " " + m->Message());
    });
  }
  if (parser.Accesses() == 0) {
    // Not a log of the bus at all: bad input, said for what it is.
    const std::string &head = parser.Head();
    const std::string first = head.substr(0, head.find('\n'));
    const std::string what =
        head.empty()                 ? std::string("it is empty")
        : head.rfind("MZ", 0) == 0   ? std::string("a PE image (it starts with \"MZ\")")
                                     : fmt::format("{}, the first \"{}\", and no memory_region_ops_read or _write line",
                                                   Counted(parser.Lines(), "line", "lines"), Printable(first, 40));
    return BadInput(fmt::format("{}: not a QEMU trace log: {}", name, what));
  }
  if (report.Dispatches.empty()) {
    return llvm::make_error<CheckFailed>(fmt::format("{}: the module was never dispatched (no {} written to {})",
                                                     name, Hex(kModuleFirstAccess.Data, 2), Hex(kModuleFirstAccess.Port, 3)));
  }
  return report;
}

}  // namespace s3wake::bus
