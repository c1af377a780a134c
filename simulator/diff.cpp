#include "simulator/diff.h"

#include <algorithm>

#include "emulator/pe_image.h"
#include "sweep/sweep_runner.h"

namespace s3wake::simulator {
namespace {

bool SameFindings(const std::vector<image_check::Finding> &a, const std::vector<image_check::Finding> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!image_check::SameFileFacts(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

void CompareFiles(const PeImage &a, const PeImage &b, DiffReport *report) {
  const ImageSummary &x = report->First, &y = report->Second;
  auto field = [&](const char *key, std::uint64_t u, std::uint64_t v) {
    if (u != v) report->Headers.push_back(key);
  };
  field("image_base", x.ImageBase, y.ImageBase);
  field("entry_rva", x.EntryRva, y.EntryRva);
  field("subsystem", x.Subsystem, y.Subsystem);
  field("size_of_image", x.SizeOfImage, y.SizeOfImage);
  field("code_bytes", x.CodeBytes, y.CodeBytes);
  field("time_date_stamp", x.TimeDateStamp, y.TimeDateStamp);
  field("file_bytes", x.FileBytes, y.FileBytes);
  // The image contract's file rules: one image keeps a rule the other
  // breaks, or both keep it with other sections or directories. (The
  // run-in-place findings only restate the sizes above.)
  const std::vector<image_check::Property> pa = image_check::CheckFile(a.File), pb = image_check::CheckFile(b.File);
  // Rules are paired by position, and the first image's Id stands for both, so this relies on
  // CheckFile listing its rules in the same order for each image.
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const image_check::Property &p = pa[i], &q = pb[i];
    const bool listing = p.Id == image_check::PropertyId::kSections || p.Id == image_check::PropertyId::kDirectories;
    // A different outcome is reported for any rule. With equal outcomes, findings matter only for
    // sections and directories; two images that break another rule in different ways add nothing
    // here.
    if (p.Outcome != q.Outcome || (listing && !SameFindings(p.Findings, q.Findings))) {
      report->Rules.push_back({p.Id, p.Outcome, q.Outcome, p.Findings, q.Findings});
    }
  }
}

llvm::Expected<DiffReport> DiffImageFiles(const std::string &a, const std::string &b, const DiffOptions &options,
                                          const RunnerOptions &runner, const DiffProgress &progress) {
  auto first = LoadPeImage(a);
  if (!first) return first.takeError();
  auto second = LoadPeImage(b);
  if (!second) return second.takeError();
  DiffReport report;
  report.First = Summarize(**first);
  report.Second = Summarize(**second);
  report.MaxReports = options.MaxReports;
  CompareFiles(**first, **second, &report);

  // The other entry stacks lie on the harness's stack; two images whose
  // harnesses sit apart (one of them covers the usual place) share none.
  std::vector<std::uint32_t> stacks;
  auto layout_a = LayOutGuest(**first, runner.LoadAddress.value_or((*first)->ImageBase()));
  auto layout_b = LayOutGuest(**second, runner.LoadAddress.value_or((*second)->ImageBase()));
  if (layout_a && layout_b && layout_a->StackBase == layout_b->StackBase && layout_a->EntryEsp == layout_b->EntryEsp) {
    const auto other = OtherEntryStacks(*layout_a);
    stacks.assign(other.begin(), other.end());
  }
  if (!layout_a) llvm::consumeError(layout_a.takeError());  // the runner says why when it opens
  if (!layout_b) llvm::consumeError(layout_b.takeError());
  const std::vector<sweep::SweepCase> cases =
      sweep::Machines(sweep::MachineSet::kExhaustive, options.Bases, stacks);
  report.Total = cases.size();
  // One group a block or a decision; counted up front, so a group's total
  // is whole even when the sweep stops early.
  std::vector<InputGroup> groups;
  std::vector<std::size_t> group_of(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const InputGroup &g) { return g.Group.SameGroup(cases[i].Group); });
    if (it == groups.end()) it = groups.insert(groups.end(), InputGroup{cases[i].Group, {}, 0, 0});
    group_of[i] = static_cast<std::size_t>(it - groups.begin());
    ++it->Total;
  }
  llvm::Error e = sweep::Run(
      {RunnerMaker(**first, runner), RunnerMaker(**second, runner)}, cases, {},
      [&](std::size_t i, llvm::ArrayRef<sweep::Dispatched> r) {
        ++report.Compared;
        const auto where = sweep::FirstDisagreement(r[0], r[1]);
        if (!where) return true;
        InputGroup &group = groups[group_of[i]];
        ++group.Differing;
        if (group.Group.Kind == sweep::CaseGroup::Sweep::kCorner &&
            std::find(group.Corners.begin(), group.Corners.end(), cases[i].Group.Corner) == group.Corners.end()) {
          group.Corners.push_back(cases[i].Group.Corner);
        }
        if (++report.Differing <= options.MaxReports) report.Shown.push_back({cases[i].Machine, r[0], r[1], *where});
        return !options.First;
      },
      [&](std::size_t, std::size_t) {
        if (progress) progress(report.Compared, report.Total, report.Differing);
      });
  if (e) return std::move(e);
  report.StoppedAtFirst = options.First && report.Differing > 0;
  for (InputGroup &g : groups) {
    if (g.Differing > 0) report.Groups.push_back(std::move(g));
  }
  // The sample above, then the proof for every machine.
  report.Proof = prover::ProveEquivalence(**first, **second);
  return report;
}

}  // namespace s3wake::simulator
