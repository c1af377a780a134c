#include "report_printer/vcd.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "report_printer/model_words.h"
#include "support/text.h"

namespace s3wake::report {
namespace {

constexpr std::uint64_t kCycle = 10;  // one access: the strobe high for half of it

// One access on the bus, at a time.
struct Cycle {
  std::uint64_t Time = 0;
  const simulator::DispatchReport *Dispatch = nullptr;
  std::size_t Index = 0;  // into the dispatch's trace
};

struct Signal {
  std::string Name;
  unsigned Width = 1;
  std::string Id;
};

// "PM1_CNT 15:8" -> "pm1_cnt_15_8", "PM I/O index" -> "pm_io_index".
std::string Identifier(const std::string &text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c != '/' && !out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "undecoded" : out;
}

// The register signal an access drives: the register when the access
// covers it, its bits otherwise ("pm1_cnt_15_8"); the PM I/O data port
// without the index it was read at, which the index signal shows.
std::string RegisterSignal(const AccessNote &note, unsigned width) {
  if (note.Target == IoTarget::kPmIoData || note.Target == IoTarget::kNone) {
    return Identifier(TargetName(note.Target));
  }
  return Identifier(DescribeTarget(note, width));
}

std::string Bits(std::uint64_t value, unsigned width) {
  std::string bits;
  for (unsigned i = width; i-- > 0;) bits += (value >> i & 1) ? '1' : '0';
  return bits;
}

class VcdWriter {
 public:
  explicit VcdWriter(std::string comment) : comment_(std::move(comment)) {}

  std::string Write(const std::vector<Cycle> &cycles) {
    // The signals first: the bus, then each register signal in order of first use.
    Add("dispatch", 8);
    Add("port", 32);
    Add("data", 32);
    Add("width", 8);
    Add("read", 1);
    Add("write", 1);
    for (const Cycle &c : cycles) {
      const IoAccess &a = c.Dispatch->Result.Trace[c.Index];
      if (c.Index < c.Dispatch->Notes.size()) {
        Add(RegisterSignal(c.Dispatch->Notes[c.Index], OpWidthBits(a.Op)), std::max(8u, OpWidthBits(a.Op)));
      }
    }
    // No $date: the same accesses give the same file.
    std::string out = fmt::format("$version {} $end\n$comment {} $end\n$timescale 1ns $end\n",
                                  "s3wake report printer", comment_);
    out += "$scope module s3wake $end\n";
    for (const Signal &s : signals_) out += fmt::format("$var wire {} {} {} $end\n", s.Width, s.Id, s.Name);
    out += "$upscope $end\n$enddefinitions $end\n";
    out += "#0\n$dumpvars\n";
    for (const Signal &s : signals_) out += s.Width == 1 ? fmt::format("0{}\n", s.Id) : fmt::format("bx {}\n", s.Id);
    out += "$end\n";
    std::uint64_t now = 0;  // the time the last marker set: each time is marked once
    for (const Cycle &c : cycles) {
      const IoAccess &a = c.Dispatch->Result.Trace[c.Index];
      const unsigned width = OpWidthBits(a.Op);
      if (c.Time != now) out += fmt::format("#{}\n", c.Time);
      out += Value("dispatch", static_cast<std::uint64_t>(c.Dispatch->Number));
      out += Value("port", a.Port);
      out += Value("data", a.Data);
      out += Value("width", width);
      if (c.Index < c.Dispatch->Notes.size()) out += Value(RegisterSignal(c.Dispatch->Notes[c.Index], width), a.Data);
      const std::string &strobe = IsRead(a.Op) ? "read" : "write";
      out += fmt::format("1{}\n", Find(strobe).Id);
      now = c.Time + kCycle / 2;
      out += fmt::format("#{}\n0{}\n", now, Find(strobe).Id);
    }
    if (!cycles.empty()) out += fmt::format("#{}\n", cycles.back().Time + kCycle);
    return out;
  }

 private:
  void Add(const std::string &name, unsigned width) {
    if (std::any_of(signals_.begin(), signals_.end(), [&](const Signal &s) { return s.Name == name; })) return;
    // Identifiers from the printable characters VCD allows, one or two long.
    std::string id;
    for (std::size_t n = signals_.size();; n = n / 94 - 1) {
      id += static_cast<char>('!' + n % 94);
      if (n < 94) break;
    }
    signals_.push_back({name, width, id});
  }
  const Signal &Find(const std::string &name) const {
    return *std::find_if(signals_.begin(), signals_.end(), [&](const Signal &s) { return s.Name == name; });
  }
  std::string Value(const std::string &name, std::uint64_t value) const {
    const Signal &s = Find(name);
    const std::uint64_t mask = s.Width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << s.Width) - 1;
    return fmt::format("b{} {}\n", Bits(value & mask, s.Width), s.Id);
  }

  std::string comment_;
  std::vector<Signal> signals_;
};

// Accesses in the order they were made, kCycle apart, a gap of a few
// cycles between dispatches.
std::vector<Cycle> InOrder(const std::vector<const simulator::DispatchReport *> &dispatches) {
  std::vector<Cycle> cycles;
  std::uint64_t time = 0;
  for (const simulator::DispatchReport *d : dispatches) {
    for (std::size_t i = 0; i < d->Result.Trace.size(); ++i, time += kCycle) cycles.push_back({time, d, i});
    time += 4 * kCycle;
  }
  return cycles;
}

}  // namespace

std::string Vcd(const simulator::DispatchRun &run) {
  return VcdWriter("one dispatch of " + Printable(run.Image.Path) + "; time is the order of the accesses")
      .Write(InOrder({&run.Dispatch}));
}

std::string Vcd(const simulator::Timeline &timeline) {
  return VcdWriter("the dispatches of a scenario of " + Printable(timeline.Image.Path) +
                "; time is the order of the accesses")
      .Write(InOrder(timeline.DispatchReports()));
}

std::string Vcd(const bus::BusTraceReport &trace) {
  std::vector<const simulator::DispatchReport *> dispatches;
  double first = -1;
  for (const bus::BusDispatch &d : trace.Dispatches) {
    dispatches.push_back(&d.Dispatch);
    for (const double s : d.CallSeconds) {
      if (s >= 0 && first < 0) first = s;
    }
  }
  if (first < 0) {
    return VcdWriter("the dispatches in " + Printable(trace.Log) + "; the log has no time stamps: time is their order")
        .Write(InOrder(dispatches));
  }
  std::vector<Cycle> cycles;
  std::uint64_t next = 0;  // the earliest time the next access may take
  for (const bus::BusDispatch &d : trace.Dispatches) {
    for (std::size_t i = 0; i < d.Dispatch.Result.Trace.size(); ++i) {
      const double s = i < d.CallSeconds.size() ? d.CallSeconds[i] : -1;
      // QEMU stamps whole microseconds; seconds since the epoch as a double
      // hold them to a quarter of one, so round to the microsecond.
      const auto stamp = s < 0 ? next : static_cast<std::uint64_t>(std::llround((s - first) * 1e6)) * 1000;
      const std::uint64_t time = std::max(stamp, next);
      cycles.push_back({time, &d.Dispatch, i});
      next = time + kCycle;
    }
  }
  return VcdWriter("the dispatches in " + Printable(trace.Log) + "; time is QEMU's time stamps from the first access, in ns")
      .Write(cycles);
}

}  // namespace s3wake::report
