#include "image_check/behaviour.h"

#include <algorithm>
#include <set>

#include "chipset_model/access_sequences.h"
#include "chipset_model/values.h"
#include "emulator/image_runner.h"
#include "emulator/pe_image.h"
#include "sweep/sweep_runner.h"

namespace s3wake::image_check {
namespace {

Finding F(FindingId id, Fields values = {}) { return Finding{id, std::move(values)}; }

// An image that loops costs the whole instruction limit per dispatch: after
// this many the sweep has shown what it will show.
constexpr std::size_t kNoReturnStop = 16;

sweep::EngineFactory Engine(const PeImage &image, std::optional<std::uint32_t> load, std::uint64_t limit) {
  RunnerOptions options;
  options.LoadAddress = load;
  options.InstructionLimit = limit;
  return RunnerMaker(image, options);
}
// What the sweep at the base saw.
struct Tally {
  std::size_t Dispatched = 0, Differing = 0, Breaking = 0, Returned = 0, NoReturn = 0;
  std::optional<Value> FirstDiffering, FirstBreaking;  // machine + disagreement / breach
  Fields FirstDifferingAt, FirstBreakingAt;
  std::uint32_t DeepestStack = 0;
  std::optional<MachineConfig> DeepestAt;
  std::set<IoOp> Members;
  std::size_t EntryStacks = 0;  // the esp values the entry was called with
};

std::vector<Property> NotRun(const std::string &why) {
  std::vector<Property> out;
  for (const PropertyId id : {PropertyId::kBehaviour, PropertyId::kOtherLoadAddresses, PropertyId::kPeimContract,
                              PropertyId::kStackBound}) {
    out.push_back({id, Verdict::kNotRun, {F(FindingId::kCannotRun, {{"reason", Value::Text(why)}})}});
  }
  return out;
}

std::vector<std::uint32_t> OtherLoadAddresses(const PeImage &image, const Options &options) {
  std::vector<std::uint32_t> candidates(options.OtherLoadAddresses.begin(), options.OtherLoadAddresses.end());
  for (const std::uint32_t extra : {0x20000000u, 0x00A00040u, 0x30000000u, 0x01000020u}) candidates.push_back(extra);
  const std::uint64_t base = image.ImageBase(), end = base + image.SizeOfImage();
  std::vector<std::uint32_t> chosen;
  for (const std::uint32_t load : candidates) {
    const std::uint64_t load_end = std::uint64_t{load} + image.SizeOfImage();
    const bool overlaps = load < end + 0x1000 && load_end + 0x1000 > base;
    if (overlaps || load_end > (std::uint64_t{1} << 32)) continue;
    if (std::find(chosen.begin(), chosen.end(), load) != chosen.end()) continue;
    chosen.push_back(load);
    if (chosen.size() == 2) break;
  }
  return chosen;
}

Property Behaviour(const Tally &t, const Options &options) {
  const Field count{"dispatch_count", Value::Count(t.Dispatched)};
  const Field stacks{"entry_stack_count", Value::Count(t.EntryStacks)};
  if (t.Differing == 0) {
    return {PropertyId::kBehaviour, Verdict::kHolds, {F(FindingId::kBehaviourHolds, {count, stacks})}};
  }
  Property p{PropertyId::kBehaviour, Verdict::kFails, {}};
  Fields first{{"differing", Value::Count(t.Differing)}, count};
  first.insert(first.end(), t.FirstDifferingAt.begin(), t.FirstDifferingAt.end());
  p.Findings.push_back(F(FindingId::kDiffersFromDataSheet, first));
  if (t.NoReturn >= kNoReturnStop) {
    p.Findings.push_back(F(FindingId::kStoppedEarly, {{"no_return_count", Value::Count(t.NoReturn)},
                                                      {"instruction_limit", Value::Count(options.InstructionLimit)}}));
  }
  return p;
}

Property Contract(const Tally &t) {
  const Field count{"dispatch_count", Value::Count(t.Dispatched)};
  if (t.Breaking > 0) {
    Fields first{{"breaking", Value::Count(t.Breaking)}, count};
    first.insert(first.end(), t.FirstBreakingAt.begin(), t.FirstBreakingAt.end());
    return {PropertyId::kPeimContract, Verdict::kFails, {F(FindingId::kContractBroken, first)}};
  }
  std::vector<Value> members;
  for (const IoOp op : t.Members) members.push_back(Value::Token(OpName(op)));
  return {PropertyId::kPeimContract, Verdict::kHolds,
          {F(FindingId::kContractKept, {count, {"members", Value::List(members)}})}};
}

Property Stack(const Tally &t, const Options &options) {
  // A dispatch that stopped on a fault has not shown how deep it goes: with
  // none that returned there is nothing to hold to the bound.
  if (t.Returned == 0 || !t.DeepestAt) {
    return {PropertyId::kStackBound, Verdict::kNotRun,
            {F(FindingId::kNoneReturned, {{"dispatch_count", Value::Count(t.Dispatched)}})}};
  }
  const bool within = t.DeepestStack <= options.StackBound;
  return {PropertyId::kStackBound, within ? Verdict::kHolds : Verdict::kFails,
          {F(within ? FindingId::kStackWithinBound : FindingId::kStackOverBound,
             {{"stack_bytes", Value::Bytes(t.DeepestStack)},
              {"bound_bytes", Value::Bytes(options.StackBound)},
              {"machine", MachineValue(*t.DeepestAt)}})}};
}

// The same behaviour elsewhere: each dispatch compared with the same one at
// the base by the one rule, so an image that is wrong at its base is held to
// being wrong in the same way, and one that needs its base breaks here.
Property OtherLoads(const PeImage &image, const Options &options) {
  const std::vector<sweep::SweepCase> cases =
      sweep::Machines(sweep::MachineSet::kDecisive, expect::DistinctBasesMachine(0, 0));
  const std::vector<std::uint32_t> loads = OtherLoadAddresses(image, options);
  Property p{PropertyId::kOtherLoadAddresses, Verdict::kHolds, {}};
  // Two dispatches that never got going look alike anywhere: with none that
  // returned at the base there is no behaviour to hold the others to.
  bool any_returned = false;
  const Field count{"dispatch_count", Value::Count(cases.size())};
  const Field base{"image_base", AddressValue(image.ImageBase())};
  for (const std::uint32_t load : loads) {
    std::size_t differing = 0;
    Fields first;
    llvm::Error e = sweep::Run(
        {Engine(image, std::nullopt, options.InstructionLimit), Engine(image, load, options.InstructionLimit)}, cases,
        sweep::RunOptions{options.Workers}, [&](std::size_t i, llvm::ArrayRef<sweep::Dispatched> r) {
          any_returned = any_returned || r[0].Result.End == DispatchEnd::kReturned;
          const auto d = sweep::FirstDisagreement(r[1], r[0]);
          if (d && differing++ == 0) {
            first = {{"machine", MachineValue(cases[i].Machine)}, {"disagreement", sweep::DisagreementValue(*d, r[1], r[0])}};
          }
          return true;
        });
    const Field at{"load_address", AddressValue(load)};
    if (e) {
      p.Outcome = Verdict::kFails;
      p.Findings.push_back(F(FindingId::kCannotRunAt, {at, {"reason", Value::Text(llvm::toString(std::move(e)))}}));
      continue;
    }
    if (differing == 0) {
      p.Findings.push_back(F(FindingId::kSameAtLoadAddress, {at, count, base}));
      continue;
    }
    p.Outcome = Verdict::kFails;
    Fields values{at, {"differing", Value::Count(differing)}, count, base};
    values.insert(values.end(), first.begin(), first.end());
    p.Findings.insert(p.Findings.begin(), F(FindingId::kDiffersAtLoadAddress, values));
  }
  if (!loads.empty() && !any_returned) {
    return {PropertyId::kOtherLoadAddresses, Verdict::kNotRun, {F(FindingId::kNoneReturnedAtBase, {count})}};
  }
  if (loads.empty()) return {PropertyId::kOtherLoadAddresses, Verdict::kNotRun, {F(FindingId::kNoOtherLoadAddress)}};
  return p;
}

}  // namespace

std::vector<Property> RunImage(pe::PeFile file, const Options &options) {
  auto made = MakePeImage(std::move(file));
  if (!made) return NotRun(llvm::toString(made.takeError()));
  const PeImage &image = **made;
  auto layout = LayOutGuest(image, image.ImageBase());
  if (!layout) return NotRun(llvm::toString(layout.takeError()));
  const auto stacks = OtherEntryStacks(*layout);
  const std::vector<sweep::SweepCase> cases =
      sweep::Machines(sweep::MachineSet::kExhaustive, expect::DistinctBasesMachine(0, 0), stacks);
  Tally t;
  t.EntryStacks = 1 + stacks.size();
  llvm::Error e = sweep::Run(
      {Engine(image, std::nullopt, options.InstructionLimit)}, cases, sweep::RunOptions{options.Workers},
      [&](std::size_t i, llvm::ArrayRef<sweep::Dispatched> r) {
        const sweep::Dispatched &got = r[0];
        const DispatchResult &res = got.Result;
        const MachineConfig &m = cases[i].Machine;
        ++t.Dispatched;
        if (res.End == DispatchEnd::kReturned) ++t.Returned;
        for (const IoAccess &a : res.Trace) t.Members.insert(a.Op);
        if (!t.DeepestAt || res.StackBytes > t.DeepestStack) {
          t.DeepestAt = m;
          t.DeepestStack = res.StackBytes;
        }
        if (!res.KeptContract() && t.Breaking++ == 0) {
          t.FirstBreakingAt = {{"machine", MachineValue(m)}, {"first_breach", FirstBreachValue(res)}};
        }
        const sweep::Dispatched expected = sweep::Expected(m);
        if (const auto d = sweep::FirstDisagreement(got, expected)) {
          if (t.Differing++ == 0) {
            t.FirstDifferingAt = {{"machine", MachineValue(m)}, {"disagreement", sweep::DisagreementValue(*d, got, expected)}};
          }
        }
        // A run of dispatches that never return cuts the sweep short.
        return !(res.End == DispatchEnd::kNoReturn && ++t.NoReturn >= kNoReturnStop);
      });
  if (e) return NotRun(llvm::toString(std::move(e)));
  return {Behaviour(t, options), OtherLoads(image, options), Contract(t), Stack(t, options)};
}

}  // namespace s3wake::image_check
