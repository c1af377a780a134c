#include "simulator/diff.h"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "chipset_model/decision_rule.h"
#include "chipset_model/sweep_machines.h"
#include "image_check/image_check.h"
#include "support/error.h"
#include "support/text.h"

namespace s3wake::sim {
namespace {

// Dispatches run in slices, one thread per image: both cores work, and
// --first and the progress line need only wait for one slice.
constexpr std::size_t kSlice = 2048;

struct Ran {
  DispatchResult Result;
  bool ReEnteredS3 = false;
};

void RunSlice(ImageRunner &runner, const std::vector<MachineConfig> &machines, std::size_t first,
              std::size_t last, std::vector<Ran> *out) {
  out->resize(last - first);
  for (std::size_t i = first; i < last; ++i) {
    ChipsetModel model(machines[i]);
    Ran &ran = (*out)[i - first];
    ran.Result = runner.Dispatch(model);
    ran.ReEnteredS3 = model.S3Entries() > 0;
  }
}

bool Same(const Ran &a, const Ran &b) {
  const DispatchResult &ra = a.Result, &rb = b.Result;
  return ra.End == rb.End && (ra.End != DispatchEnd::kReturned || ra.Status == rb.Status) &&
         a.ReEnteredS3 == b.ReEnteredS3 && ra.Trace == rb.Trace && ra.Faults == rb.Faults;
}

DispatchReport AsReport(const MachineConfig &machine, const Ran &ran) {
  DispatchReport r;
  r.Machine = machine;
  r.Rule = Decide(machine);
  r.Result = ran.Result;
  r.ReEnteredS3 = ran.ReEnteredS3;
  return r;
}

std::vector<std::string> OnlyIn(const DispatchResult &a, const DispatchResult &b) {
  std::vector<std::string> out;
  for (const std::string &fault : a.Faults) {
    if (std::find(b.Faults.begin(), b.Faults.end(), fault) == b.Faults.end()) out.push_back(fault);
  }
  return out;
}

// The group a machine counts in. The corner sweep moves exactly one block
// away from the user's bases; a corner equal to the user's base moves
// nothing and counts as the last block.
InputGroup GroupOf(const MachineConfig &m, const MachineConfig &bases, bool corner) {
  InputGroup g;
  if (!corner) {
    g.ResumeByte = IsS3Resume(m.SleepTypeByte);
    g.BoardAllows = BoardAllowsReSuspend(BoardRead(m));
    return g;
  }
  g.Sweep = InputGroup::Kind::kCorner;
  g.Block = m.Pm1EvtBase != bases.Pm1EvtBase ? "PM1_EVT_BLK" : m.Pm1CntBase != bases.Pm1CntBase ? "PM1_CNT_BLK"
                                                                                                 : "GPE0_BLK";
  return g;
}

std::uint16_t CornerOf(const MachineConfig &m, const InputGroup &g) {
  return g.Block == "PM1_EVT_BLK" ? m.Pm1EvtBase : g.Block == "PM1_CNT_BLK" ? m.Pm1CntBase : m.Gpe0Base;
}

std::string GroupKey(const InputGroup &g) {
  return g.Sweep == InputGroup::Kind::kCorner ? g.Block : fmt::format("{}{}", g.ResumeByte, g.BoardAllows);
}

// The evidence on one line, without a leading "<property>: " of its own.
std::string Joined(const image_check::Property &p) {
  std::string out;
  for (const std::string &line : p.Evidence) out += (out.empty() ? "" : "; ") + line;
  const std::string own = std::string(image_check::PropertyName(p.Id)) + ": ";
  if (out.rfind(own, 0) == 0) out.erase(0, own.size());
  return out;
}

const char *Tag(const image_check::Property &p) { return p.Holds() ? "PASS" : "FAIL"; }

}  // namespace

std::vector<FieldDifference> HeaderDifferences(const PeImage &a, const PeImage &b) {
  std::vector<FieldDifference> out;
  auto field = [&](const char *name, std::uint64_t x, std::uint64_t y, unsigned digits) {
    if (x != y) out.push_back({name, Hex(x, digits), Hex(y, digits), "", ""});
  };
  const pe::Headers &ha = a.File.Header(), &hb = b.File.Header();
  field("ImageBase", ha.ImageBase, hb.ImageBase, 8);
  field("AddressOfEntryPoint", ha.AddressOfEntryPoint, hb.AddressOfEntryPoint, 8);
  field("Subsystem", ha.Subsystem, hb.Subsystem, 4);
  field("SizeOfImage", ha.SizeOfImage, hb.SizeOfImage, 8);
  field("code bytes", a.CodeSize, b.CodeSize, 8);
  field("TimeDateStamp", ha.TimeDateStamp, hb.TimeDateStamp, 8);
  if (a.File.Bytes().size() != b.File.Bytes().size()) {
    out.push_back({"file size", fmt::format("{}", a.File.Bytes().size()), fmt::format("{}", b.File.Bytes().size()),
                   "bytes", ""});
  }
  // The image contract's file properties: a rule one image keeps and the
  // other breaks, and sections or directories that differ even where both
  // keep the rule. (Run-in-place evidence only restates the sizes above.)
  const std::vector<image_check::Property> pa = image_check::CheckFile(a.File), pb = image_check::CheckFile(b.File);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const image_check::Property &x = pa[i], &y = pb[i];
    const char *name = image_check::PropertyName(x.Id);
    if (x.Holds() != y.Holds()) {
      out.push_back({name, Tag(x), Tag(y), "", Joined(x.Holds() ? y : x)});
    } else if ((x.Id == image_check::PropertyId::kSections || x.Id == image_check::PropertyId::kDirectories) &&
               x.Evidence != y.Evidence) {
      out.push_back({name, Joined(x), Joined(y), "", ""});
    }
  }
  return out;
}

DiffReport DiffImages(ImageRunner &a, ImageRunner &b, const DiffOptions &options, const DiffProgress &progress) {
  DiffReport report;
  report.First = Summarize(a.Image());
  report.Second = Summarize(b.Image());
  report.Headers = HeaderDifferences(a.Image(), b.Image());
  report.MaxReports = options.MaxReports;

  std::vector<MachineConfig> machines = DecisionMachines(options.Bases);
  const std::size_t decision_count = machines.size();
  for (const MachineConfig &m : CornerBaseMachines(options.Bases)) machines.push_back(m);
  report.Total = machines.size();

  std::vector<InputGroup> groups;
  std::map<std::string, std::size_t> group_index;
  std::vector<std::size_t> group_of(machines.size());
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const InputGroup g = GroupOf(machines[i], options.Bases, i >= decision_count);
    auto [it, added] = group_index.emplace(GroupKey(g), groups.size());
    if (added) groups.push_back(g);
    group_of[i] = it->second;
    ++groups[it->second].Total;
  }

  std::vector<Ran> ran_a, ran_b;
  // Slices grow from one dispatch: an image that differs everywhere, or
  // loops to the instruction limit on every machine, is reported after its
  // first dispatch, not after a whole slice.
  std::size_t slice = 1;
  for (std::size_t first = 0; first < machines.size(); first += slice, slice = std::min(kSlice, slice * 2)) {
    const std::size_t last = std::min(machines.size(), first + slice);
    std::thread other([&] { RunSlice(b, machines, first, last, &ran_b); });
    RunSlice(a, machines, first, last, &ran_a);
    other.join();
    bool stop = false;
    for (std::size_t i = first; i < last && !stop; ++i) {
      ++report.Compared;
      const Ran &ra = ran_a[i - first], &rb = ran_b[i - first];
      if (Same(ra, rb)) continue;
      InputGroup &group = groups[group_of[i]];
      ++group.Differing;
      if (group.Sweep == InputGroup::Kind::kCorner) {
        const std::uint16_t corner = CornerOf(machines[i], group);
        if (std::find(group.Corners.begin(), group.Corners.end(), corner) == group.Corners.end()) {
          group.Corners.push_back(corner);
        }
      }
      if (++report.Differing <= options.MaxReports) {
        report.Shown.push_back({AsReport(machines[i], ra), AsReport(machines[i], rb),
                                FirstDifference(ra.Result.Trace, rb.Result.Trace), OnlyIn(ra.Result, rb.Result),
                                OnlyIn(rb.Result, ra.Result)});
      }
      stop = options.First;
    }
    if (progress) progress(report.Compared, report.Total, report.Differing);
    if (stop) break;
  }
  report.StoppedAtFirst = options.First && report.Differing > 0;
  for (InputGroup &g : groups) {
    if (g.Differing > 0) report.Groups.push_back(std::move(g));
  }
  return report;
}

llvm::Expected<DiffReport> DiffImageFiles(const std::string &a, const std::string &b, const DiffOptions &options,
                                          const RunnerOptions &runner, const DiffProgress &progress) {
  auto first = OpenRunner(a, runner);
  if (!first) return first.takeError();
  auto second = OpenRunner(b, runner);
  if (!second) return second.takeError();
  return DiffImages(**first, **second, options, progress);
}

}  // namespace s3wake::sim
