#include "image_check/behaviour.h"

#include <algorithm>
#include <future>
#include <set>

#include "chipset_model/access_sequences.h"
#include "model_json/model_json.h"
#include "support/hex_values.h"
#include "support/value_json.h"
#include "emulator/image_runner.h"
#include "emulator/pe_image.h"
#include "prover/prover.h"
#include "sweep/load_address.h"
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
  bool Exhaustive = false;      // every sleep-type byte x board status too, not only the decisive machines
};

// What the proof says of a property: the obligations it stands on.
struct ProofSide {
  const prover::ProofReport *Report = nullptr;  // null: the proof could not start
  std::string Failed;                           // why, when it could not
};

constexpr prover::Obligation kBehaviourObligations[] = {prover::Obligation::kAccesses, prover::Obligation::kDecision};
constexpr prover::Obligation kContractObligations[] = {
    prover::Obligation::kReturnValue, prover::Obligation::kCallingConvention, prover::Obligation::kMemory,
    prover::Obligation::kInstructions};

// The proof's finding for a property standing on `obligations`, and
// whether it holds (proved), fails (disproved) or leaves the sample's word.
std::optional<Verdict> ProofFinding(const ProofSide &proof, llvm::ArrayRef<prover::Obligation> obligations,
                                    FindingId proved, std::vector<Finding> *out) {
  if (proof.Report == nullptr) {
    out->push_back(Finding{FindingId::kProofUndecided, {{"why", Value::Text(proof.Failed)}}});
    return std::nullopt;
  }
  const prover::ProofReport &r = *proof.Report;
  std::optional<prover::Obligation> broken, open;
  for (const prover::ObligationResult &o : r.Obligations) {
    if (std::find(obligations.begin(), obligations.end(), o.Id) == obligations.end()) continue;
    if (o.Result == prover::Answer::kDisproved && !broken) broken = o.Id;
    if (o.Result == prover::Answer::kUndecided && !open) open = o.Id;
  }
  if (broken) {
    Fields values{{"obligation", Value::Token(prover::ObligationToken(*broken))}};
    if (r.Counter && r.Counter->Broken == *broken) {
      const prover::Counterexample &c = *r.Counter;
      MachineConfig machine = c.Machine;
      if (c.EntryEspMatters) machine.EntryEsp = c.EntryEsp;
      values.push_back({"violation", Value::Token(prover::ViolationToken(c.What))});
      values.push_back({"machine", FromJson(model_json::EncodeMachine(machine))});
      if (c.First) values.push_back({"disagreement", FromJson(model_json::EncodeParting(sweep::Parting(*c.First, c.Image, c.DataSheet)))});
    }
    out->push_back(Finding{FindingId::kProofDisproved, std::move(values)});
    return Verdict::kFails;
  }
  if (open && r.Result == prover::Answer::kDisproved && !r.Stopped) {
    // The path that breaks another obligation ends there: this one is not
    // proved on it.
    out->push_back(Finding{FindingId::kProofUndecided,
                           {{"why", Value::Text(std::string("a path ends at the breach of ") +
                                                prover::ObligationToken(r.Counter->Broken))}}});
    return std::nullopt;
  }
  if (open || r.Result == prover::Answer::kUndecided) {
    Fields values;
    if (r.Stopped) {
      values = {{"why", Value::Token(prover::StopToken(r.Stopped->Why))},
                {"rva", AddressValue(r.Stopped->Rva)},
                {"instruction", Value::Text(r.Stopped->Instruction)}};
    }
    out->push_back(Finding{FindingId::kProofUndecided, std::move(values)});
    return std::nullopt;
  }
  out->push_back(Finding{proved, {{"path_count", Value::Count(r.Paths.size())}}});
  return Verdict::kHolds;
}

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

// A property from the proof's word and the sample's, the first finding
// saying why when it fails: the proof's when it disproved, else the
// sample's when it broke, else the proof's.
Property Joined(PropertyId id, std::optional<Verdict> proved, std::vector<Finding> proof, bool sample_holds,
                std::vector<Finding> sample) {
  Property p{id, Verdict::kHolds, {}};
  const bool sample_first = proved != Verdict::kFails && !sample_holds;
  std::vector<Finding> &first = sample_first ? sample : proof, &second = sample_first ? proof : sample;
  p.Findings = std::move(first);
  p.Findings.insert(p.Findings.end(), second.begin(), second.end());
  if (proved == Verdict::kFails || !sample_holds) p.Outcome = Verdict::kFails;
  return p;
}

// The proof first, then the sample: Unicorn running the image's own bytes
// is a model of the processor apart from the prover's, so a sample that
// parts from the data sheet where the proof says none can is a fault in one
// of the two models, and fails the property.
Property Behaviour(const Tally &t, const Options &options, const ProofSide &proof) {
  const Field count{"dispatch_count", Value::Count(t.Dispatched)};
  const Field stacks{"entry_stack_count", Value::Count(t.EntryStacks)};
  const Field set{"machine_set", Value::Token(t.Exhaustive ? "exhaustive" : "decisive")};
  Property p{PropertyId::kBehaviour, Verdict::kHolds, {}};
  std::vector<Finding> proved_findings, sampled;
  const std::optional<Verdict> proved =
      ProofFinding(proof, kBehaviourObligations, FindingId::kBehaviourProved, &proved_findings);
  if (t.Differing == 0) {
    sampled.push_back(F(FindingId::kBehaviourHolds, {count, stacks, set}));
  } else {
    Fields first{{"differing", Value::Count(t.Differing)}, count};
    first.insert(first.end(), t.FirstDifferingAt.begin(), t.FirstDifferingAt.end());
    sampled.push_back(F(FindingId::kDiffersFromDataSheet, first));
    if (t.NoReturn >= kNoReturnStop) {
      sampled.push_back(F(FindingId::kStoppedEarly, {{"no_return_count", Value::Count(t.NoReturn)},
                                                     {"instruction_limit", Value::Count(options.InstructionLimit)}}));
    }
  }
  return Joined(PropertyId::kBehaviour, proved, std::move(proved_findings), t.Differing == 0, std::move(sampled));
}

Property Contract(const Tally &t, const ProofSide &proof) {
  const Field count{"dispatch_count", Value::Count(t.Dispatched)};
  std::vector<Finding> proved_findings, sampled;
  const std::optional<Verdict> proved =
      ProofFinding(proof, kContractObligations, FindingId::kContractProved, &proved_findings);
  if (t.Breaking > 0) {
    Fields first{{"breaking", Value::Count(t.Breaking)}, count};
    first.insert(first.end(), t.FirstBreakingAt.begin(), t.FirstBreakingAt.end());
    sampled.push_back(F(FindingId::kContractBroken, first));
  } else {
    std::vector<Value> members;
    for (const IoOp op : t.Members) members.push_back(Value::Token(OpName(op)));
    sampled.push_back(F(FindingId::kContractKept, {count, {"members", Value::List(members)}}));
  }
  return Joined(PropertyId::kPeimContract, proved, std::move(proved_findings), t.Breaking == 0, std::move(sampled));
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
              {"machine", FromJson(model_json::EncodeMachine(*t.DeepestAt))}})}};
}

// The same behaviour elsewhere, by the one rule that place's proof runs too
// (sweep::CompareLoadAddresses): each dispatch compared with the same one at
// the base, so an image that is wrong at its base is held to being wrong in
// the same way, and one that needs its base breaks here.
Property OtherLoads(const PeImage &image, const Options &options) {
  const std::vector<std::uint32_t> loads = OtherLoadAddresses(image, options);
  if (loads.empty()) return {PropertyId::kOtherLoadAddresses, Verdict::kNotRun, {F(FindingId::kNoOtherLoadAddress)}};
  std::vector<sweep::EngineFactory> others;
  for (const std::uint32_t load : loads) others.push_back(Engine(image, load, options.InstructionLimit));
  sweep::LoadRuleOptions rule;
  rule.Run = sweep::RunOptions{options.Workers};
  auto compared = sweep::CompareLoadAddresses(Engine(image, std::nullopt, options.InstructionLimit), others, rule);
  Property p{PropertyId::kOtherLoadAddresses, Verdict::kHolds, {}};
  if (!compared) {
    p.Outcome = Verdict::kFails;
    p.Findings.push_back(F(FindingId::kCannotRunAt, {{"load_address", AddressValue(loads.front())},
                                                     {"reason", Value::Text(llvm::toString(compared.takeError()))}}));
    return p;
  }
  // Two dispatches that never got going look alike anywhere: with none that
  // returned at the base there is no behaviour to hold the others to.
  if (compared->ReturnedAtBase == 0) {
    return {PropertyId::kOtherLoadAddresses, Verdict::kNotRun,
            {F(FindingId::kNoneReturnedAtBase, {{"dispatch_count", Value::Count(compared->DispatchCount)}})}};
  }
  const Field base{"image_base", AddressValue(image.ImageBase())};
  for (std::size_t k = 0; k < loads.size(); ++k) {
    const sweep::LoadComparison &c = compared->At[k];
    const Field at{"load_address", AddressValue(loads[k])};
    const Field count{"dispatch_count", Value::Count(c.Compared)};
    if (c.Same()) {
      p.Findings.push_back(F(FindingId::kSameAtLoadAddress, {at, count, base}));
      continue;
    }
    p.Outcome = Verdict::kFails;
    Fields values{at, {"differing", Value::Count(c.Differing)}, count, base,
                  {"machine", FromJson(model_json::EncodeMachine(c.First->Machine))},
                  {"disagreement", FromJson(model_json::EncodeParting(sweep::Parting(c.First->Where, c.First->There, c.First->AtBase)))}};
    p.Findings.insert(p.Findings.begin(), F(FindingId::kDiffersAtLoadAddress, values));
  }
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
  // The proof of every machine, beside the sample on the other cores.
  std::future<llvm::Expected<prover::ProofReport>> proving =
      std::async(std::launch::async, [&image] { return prover::ProveImage(image); });

  Tally t;
  t.EntryStacks = 1 + stacks.size();
  auto sample = [&](const std::vector<sweep::SweepCase> &cases) {
    return sweep::Run(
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
            t.FirstBreakingAt = {{"machine", FromJson(model_json::EncodeMachine(m))}, {"first_breach", FromJson(model_json::EncodeFirstBreach(res))}};
          }
          const sweep::Dispatched expected = sweep::Expected(m);
          if (const auto d = sweep::FirstDisagreement(got, expected)) {
            if (t.Differing++ == 0) {
              t.FirstDifferingAt = {{"machine", FromJson(model_json::EncodeMachine(m))},
                                    {"disagreement", FromJson(model_json::EncodeParting(sweep::Parting(*d, got, expected)))}};
            }
          }
          // A run of dispatches that never return cuts the sweep short.
          return !(res.End == DispatchEnd::kNoReturn && ++t.NoReturn >= kNoReturnStop);
        });
  };
  // The decisive machines at every entry stack: every path, the corners.
  const MachineConfig bases = expect::DistinctBasesMachine(0, 0);
  llvm::Error e = sample(sweep::Machines(sweep::MachineSet::kDecisive, bases, stacks));
  auto proved = proving.get();
  ProofSide proof;
  if (proved) {
    proof.Report = &*proved;
  } else {
    proof.Failed = llvm::toString(proved.takeError());
  }
  // Where the proof does not decide, the sample is all there is: every
  // sleep-type byte x board status as well.
  const bool decided = proof.Report != nullptr && proof.Report->Result != prover::Answer::kUndecided;
  if (!e && !decided && t.NoReturn < kNoReturnStop) {
    t.Exhaustive = true;
    e = sample(sweep::Machines(sweep::MachineSet::kExhaustive, bases));
  }
  if (e) return NotRun(llvm::toString(std::move(e)));
  return {Behaviour(t, options, proof), OtherLoads(image, options), Contract(t, proof), Stack(t, options)};
}

Property RunAtOtherLoadAddresses(pe::PeFile file, const Options &options) {
  auto made = MakePeImage(std::move(file));
  if (!made) {
    return {PropertyId::kOtherLoadAddresses, Verdict::kNotRun,
            {F(FindingId::kCannotRun, {{"reason", Value::Text(llvm::toString(made.takeError()))}})}};
  }
  return OtherLoads(**made, options);
}

}  // namespace s3wake::image_check
