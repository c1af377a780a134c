#include "bus_trace/dispatch_on_bus.h"

#include <optional>

#include <fmt/format.h>
#include <llvm/Support/raw_ostream.h>

#include "chipset_model/access_sequences.h"
#include "chipset_model/decision_rule.h"
#include "chipset_model/hardware.h"
#include "support/error.h"
#include "support/text.h"

namespace s3wake::bus {

char BusRefused::ID = 0;

void BusRefused::log(llvm::raw_ostream &os) const {
  const BusRefusal &r = refusal_;
  os << fmt::format("BusRefusal{{what {}, log '{}', line {}, call {}, seen line {}}}", static_cast<int>(r.What), r.Log,
                    r.Line, r.Call, r.SeenLine);
}

namespace {

llvm::Error Refused(BusRefusal refusal) { return llvm::make_error<BusRefused>(std::move(refusal)); }

// The values the reads of `slice` returned, in its order, when the bus
// shows the slice at `at`: each access of the same member and port, each
// write of the same value. Empty when it does not.
std::optional<std::vector<std::uint64_t>> ReadsOf(llvm::ArrayRef<BusAccess> bus, std::size_t at, const IoTrace &slice) {
  if (bus.size() < at + slice.size()) return std::nullopt;
  std::vector<std::uint64_t> reads;
  for (std::size_t k = 0; k < slice.size(); ++k) {
    const IoAccess seen = bus[at + k].AsIoAccess();
    const IoAccess &expected = slice[k];
    if (seen.Op != expected.Op || seen.Port != expected.Port) return std::nullopt;
    if (IsRead(expected.Op)) {
      reads.push_back(seen.Data);
    } else if (seen.Data != expected.Data) {
      return std::nullopt;
    }
  }
  return reads;
}

bool Shows(llvm::ArrayRef<BusAccess> bus, std::size_t at, const IoTrace &slice) {
  if (bus.size() < at + slice.size()) return false;
  for (std::size_t k = 0; k < slice.size(); ++k) {
    if (bus[at + k].AsIoAccess() != slice[k]) return false;
  }
  return true;
}

// The machine as the bus shows it, read off with the expected sequence's
// own slices (chipset_model/access_sequences.h): the block bases through
// the PM I/O pair, the sleep-type byte, the board's answer after its two
// select writes. Empty when the bus does not show those slices.
std::optional<MachineConfig> MachineFromBus(llvm::ArrayRef<BusAccess> bus) {
  // The base reads give the blocks' bytes, low byte first, in the register
  // map's order; the slice made from those bases must be what the bus shows.
  const auto bytes = ReadsOf(bus, 0, expect::PmIoBaseReads(0, 0, 0));
  if (!bytes || bytes->size() != 2 * std::size(hw::kBlocks)) return std::nullopt;
  MachineConfig m;
  for (std::size_t i = 0; i < std::size(hw::kBlocks); ++i) {
    m.Base(hw::kBlocks[i].Id) = static_cast<std::uint16_t>((*bytes)[2 * i] | (*bytes)[2 * i + 1] << 8);
  }
  const IoTrace bases = expect::PmIoBaseReads(m.Pm1EvtBase, m.Pm1CntBase, m.Gpe0Base);
  if (!Shows(bus, 0, bases)) return std::nullopt;
  std::size_t next = bases.size();
  // The sleep-type byte: on the bus when PM1_CNT + 1 is a port, else all ones.
  m.SleepTypeByte = hw::kFloatingBus;
  if (!SleepTypeByteFloats(m)) {
    const auto read = ReadsOf(bus, next, expect::SleepTypeRead(m.Pm1CntBase, 0));
    if (!read) return std::nullopt;
    m.SleepTypeByte = static_cast<std::uint8_t>(read->front());
    next += 1;
  }
  // The board's answer: its status read after the two select writes.
  const auto board = ReadsOf(bus, next, expect::BoardProbe(0));
  if (!board) return std::nullopt;
  if (board->front() != hw::kFloatingBus) m.BoardStatus = static_cast<std::uint8_t>(board->front());  // all ones: no device
  return m;
}

}  // namespace

llvm::Expected<BusDispatch> DispatchOnBus(ImageRunner &runner, llvm::ArrayRef<BusAccess> window, int number) {
  if (window.empty() || window.front().AsIoAccess() != kModuleFirstAccess) {
    return BadInput("no dispatch of the module starts here");
  }
  BusRefusal refusal;
  refusal.Line = window.front().Line;
  const std::optional<MachineConfig> machine = MachineFromBus(window);
  if (!machine) {
    refusal.What = BusRefusal::Kind::kNotADispatch;
    return Refused(std::move(refusal));
  }
  refusal.Machine = *machine;
  ChipsetModel model(*machine);
  BusDispatch d;
  d.Dispatch = simulator::DispatchOnModel(runner, model, *machine, number);
  const IoTrace &calls = d.Dispatch.Result.Trace;
  if (!d.Dispatch.Result.Breaches.empty()) {
    refusal.What = BusRefusal::Kind::kContractBroken;
    refusal.Result = d.Dispatch.Result;
    return Refused(std::move(refusal));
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
    refusal.What = BusRefusal::Kind::kDiffers;
    refusal.Call = call + 1;
    if (k < seen.size()) {
      refusal.Seen = seen[k];
      refusal.SeenLine = window[k].Line;
    }
    if (k < expected.size()) refusal.Expected = expected[k];
    return Refused(std::move(refusal));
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
  auto opened = ImageRunner::Load(image);
  if (!opened) return opened.takeError();
  ImageRunner *runner = opened->get();
  BusTraceReport report;
  report.Log = name;
  report.Image = simulator::Summarize(runner->Loaded());
  // Set once the log is read, when its last line was cut: a dispatch the
  // windows left at its end cannot finish is then unfinished, not refused.
  bool cut = false;
  DispatchScanner scanner([&](llvm::ArrayRef<BusAccess> window) -> llvm::Expected<std::size_t> {
    auto dispatch = DispatchOnBus(*runner, window, static_cast<int>(report.Dispatches.size()) + 1);
    if (!dispatch) {
      if (cut && window.size() < kDispatchWindow) {
        // Only the end of the log can leave a window short of the longest
        // dispatch; a start that is not a dispatch, or calls the log runs
        // out of, are what a cut there makes.
        llvm::Error unfinished = llvm::handleErrors(dispatch.takeError(), [&](const BusRefused &r) -> llvm::Error {
          const BusRefusal &why = r.Refusal();
          if (why.What == BusRefusal::Kind::kNotADispatch ||
              (why.What == BusRefusal::Kind::kDiffers && !why.Seen)) {
            report.Cut->UnfinishedFrom = window.front().Line;
            return llvm::Error::success();
          }
          return llvm::make_error<BusRefused>(why);
        });
        if (unfinished) return std::move(unfinished);
        return window.size();
      }
      return dispatch.takeError();
    }
    report.Dispatches.push_back(std::move(*dispatch));
    return report.Dispatches.back().OnBus;
  });
  PortLogParser parser([&](BusAccess access) { return scanner.Add(std::move(access)); });
  llvm::Error e = ReadPortLog(in, name, parser);
  if (!e && parser.Cut()) {
    cut = true;
    report.Cut = LogCut{parser.Cut()->Line, parser.Cut()->Why, 0};
  }
  if (!e) e = scanner.Finish();
  if (e) {
    // A refusal names the log it was read from.
    return llvm::handleErrors(std::move(e), [&](std::unique_ptr<BusRefused> refused) -> llvm::Error {
      refused->Refusal().Log = name;
      return llvm::Error(std::move(refused));
    });
  }
  if (parser.Accesses() == 0 && !report.Cut) {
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
  if (report.Dispatches.empty() && !report.Cut) {
    BusRefusal never;
    never.What = BusRefusal::Kind::kNeverDispatched;
    never.Log = name;
    return Refused(std::move(never));
  }
  return report;
}

}  // namespace s3wake::bus
