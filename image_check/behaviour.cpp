#include "image_check/behaviour.h"

#include <algorithm>
#include <future>
#include <set>

#include "chipset_model/access_sequences.h"
#include "emulator/image_runner.h"
#include "emulator/pe_image.h"
#include "prover/prover.h"
#include "sweep/load_address.h"
#include "sweep/sweep_runner.h"
#include "support/error.h"

namespace s3wake::image_check {
namespace {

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
  // The first machine that differs from the data sheet and where they
  // part; the first that breaks the contract and how.
  struct DifferingAt {
    MachineConfig Machine;
    finding::Parting Parted;
  };
  struct BreakingAt {
    MachineConfig Machine;
    finding::BreachAt Breached;
  };
  std::optional<DifferingAt> FirstDiffering;
  std::optional<BreakingAt> FirstBreaking;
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
// `Proved`: the kind that says the proof holds for this property.
template <typename Proved>
std::optional<Verdict> ProofFinding(const ProofSide &proof, llvm::ArrayRef<prover::Obligation> obligations,
                                    std::vector<Finding> *out) {
  if (proof.Report == nullptr) {
    out->push_back(finding::ProofUndecided{proof.Failed, std::nullopt});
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
    finding::ProofDisproved disproved{prover::ObligationToken(*broken), std::nullopt};
    if (r.Counter && r.Counter->Broken == *broken) {
      const prover::Counterexample &c = *r.Counter;
      MachineConfig machine = c.Machine;
      if (c.EntryEspMatters) machine.EntryEsp = c.EntryEsp;
      disproved.Counter = finding::Refutation{prover::ViolationToken(c.What), machine, std::nullopt};
      if (c.First) disproved.Counter->Parted = finding::Parting{*c.First, c.Predicted, c.DataSheet};
    }
    out->push_back(std::move(disproved));
    return Verdict::kFails;
  }
  if (open && r.Result == prover::Answer::kDisproved && !r.Stopped) {
    // The path that breaks another obligation ends there: this one is not
    // proved on it.
    out->push_back(finding::ProofUndecided{
        std::string("a path ends at the breach of ") + prover::ObligationToken(r.Counter->Broken), std::nullopt});
    return std::nullopt;
  }
  if (open || r.Result == prover::Answer::kUndecided) {
    finding::ProofUndecided undecided;
    if (r.Stopped) {
      undecided.Why = prover::StopToken(r.Stopped->Why);
      undecided.At = finding::StoppedAt{r.Stopped->Rva, r.Stopped->Instruction};
    }
    out->push_back(std::move(undecided));
    return std::nullopt;
  }
  out->push_back(Proved{{r.Paths.size()}});
  return Verdict::kHolds;
}

std::vector<Property> NotRun(const std::string &why) {
  std::vector<Property> out;
  for (const PropertyId id : {PropertyId::kBehaviour, PropertyId::kOtherLoadAddresses, PropertyId::kPeimContract,
                              PropertyId::kStackBound}) {
    out.push_back({id, Verdict::kNotRun, {finding::CannotRun{why}}});
  }
  return out;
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
  std::vector<Finding> proved_findings, sampled;
  const std::optional<Verdict> proved =
      ProofFinding<finding::BehaviourProved>(proof, kBehaviourObligations, &proved_findings);
  if (t.Differing == 0) {
    sampled.push_back(finding::BehaviourHolds{t.Dispatched, t.EntryStacks, t.Exhaustive});
  } else {
    sampled.push_back(
        finding::DiffersFromDataSheet{t.Differing, t.Dispatched, t.FirstDiffering->Machine, t.FirstDiffering->Parted});
    if (t.NoReturn >= kNoReturnStop) sampled.push_back(finding::StoppedEarly{t.NoReturn, options.InstructionLimit});
  }
  return Joined(PropertyId::kBehaviour, proved, std::move(proved_findings), t.Differing == 0, std::move(sampled));
}

Property Contract(const Tally &t, const ProofSide &proof) {
  std::vector<Finding> proved_findings, sampled;
  const std::optional<Verdict> proved =
      ProofFinding<finding::ContractProved>(proof, kContractObligations, &proved_findings);
  if (t.Breaking > 0) {
    sampled.push_back(
        finding::ContractBroken{t.Breaking, t.Dispatched, t.FirstBreaking->Machine, t.FirstBreaking->Breached});
  } else {
    sampled.push_back(finding::ContractKept{t.Dispatched, {t.Members.begin(), t.Members.end()}});
  }
  return Joined(PropertyId::kPeimContract, proved, std::move(proved_findings), t.Breaking == 0, std::move(sampled));
}

Property Stack(const Tally &t, const Options &options) {
  // A dispatch that stopped on a fault has not shown how deep it goes: with
  // none that returned there is nothing to hold to the bound.
  if (t.Returned == 0 || !t.DeepestAt) {
    return {PropertyId::kStackBound, Verdict::kNotRun,
            {finding::NoneReturned{{t.Dispatched}}}};
  }
  const bool within = t.DeepestStack <= options.StackBound;
  const finding::StackDepth depth{t.DeepestStack, options.StackBound, *t.DeepestAt};
  if (within) return {PropertyId::kStackBound, Verdict::kHolds, {finding::StackWithinBound{depth}}};
  return {PropertyId::kStackBound, Verdict::kFails, {finding::StackOverBound{depth}}};
}

// The same behaviour elsewhere, by the one rule that place's proof runs too
// (sweep::CompareLoadAddresses): each dispatch compared with the same one at
// the base, so an image that is wrong at its base is held to being wrong in
// the same way, and one that needs its base breaks here.
Property OtherLoads(const PeImage &image, const Options &options) {
  const std::vector<std::uint32_t> loads =
      sweep::OtherLoadAddresses(image.ImageBase(), image.SizeOfImage(), options.OtherLoadAddresses);
  if (loads.empty()) return {PropertyId::kOtherLoadAddresses, Verdict::kNotRun, {finding::NoOtherLoadAddress{}}};
  std::vector<sweep::EngineFactory> others;
  for (const std::uint32_t load : loads) others.push_back(Engine(image, load, options.InstructionLimit));
  sweep::LoadRuleOptions rule;
  rule.Run = sweep::RunOptions{options.Workers};
  auto compared = sweep::CompareLoadAddresses(Engine(image, std::nullopt, options.InstructionLimit), others, rule);
  Property p{PropertyId::kOtherLoadAddresses, Verdict::kHolds, {}};
  if (!compared) {
    p.Outcome = Verdict::kFails;
    p.Findings.push_back(finding::CannotRunAt{loads.front(), llvm::toString(compared.takeError())});
    return p;
  }
  // Two dispatches that never got going look alike anywhere: with none that
  // returned at the base there is no behaviour to hold the others to.
  if (compared->ReturnedAtBase == 0) {
    return {PropertyId::kOtherLoadAddresses, Verdict::kNotRun,
            {finding::NoneReturnedAtBase{{compared->DispatchCount}}}};
  }
  const std::uint64_t base = image.ImageBase();
  for (std::size_t k = 0; k < loads.size(); ++k) {
    const sweep::LoadComparison &c = compared->At[k];
    if (c.Same()) {
      p.Findings.push_back(finding::SameAtLoadAddress{loads[k], c.Compared, base});
      continue;
    }
    p.Outcome = Verdict::kFails;
    p.Findings.insert(p.Findings.begin(),
                      finding::DiffersAtLoadAddress{loads[k], c.Differing, c.Compared, base, c.First->Machine,
                                                    {c.First->Where, c.First->There, c.First->AtBase}});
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
  // Three independent pieces of work at once: the other load addresses, the
  // longest (every machine of the exhaustive set at three addresses); the
  // proof of every machine; and the sample at the image's base on the
  // calling thread. Run one after another, the proof and the sample were a
  // sixth of check's wall time.
  std::future<Property> other_loads =
      std::async(std::launch::async, [&image, &options] { return OtherLoads(image, options); });
  std::future<llvm::Expected<prover::ProofReport>> proving =
      std::async(std::launch::async, [&image] {
        // At the base: the other load addresses are a property of their own
        // here, judged by the rule place moves an image by.
        prover::ProveOptions at_base;
        at_base.AtOtherLoadAddresses = false;
        return prover::ProveImage(image, at_base);
      });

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
            // A dispatch that breaks the contract lists a breach for it
            // (a status other than EFI_SUCCESS is one): the first is what
            // marred it.
            if (res.Breaches.empty()) Bug("a dispatch that broke the contract lists no breach");
            t.FirstBreaking = Tally::BreakingAt{m, {res.Breaches.front(), res.Site}};
          }
          const sweep::Dispatched expected = sweep::Expected(m);
          if (const auto d = sweep::FirstDisagreement(got, expected)) {
            if (t.Differing++ == 0) t.FirstDiffering = Tally::DifferingAt{m, {*d, got, expected}};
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
  return {Behaviour(t, options, proof), other_loads.get(), Contract(t, proof), Stack(t, options)};
}

Property RunAtOtherLoadAddresses(pe::PeFile file, const Options &options) {
  auto made = MakePeImage(std::move(file));
  if (!made) {
    return {PropertyId::kOtherLoadAddresses, Verdict::kNotRun,
            {finding::CannotRun{llvm::toString(made.takeError())}}};
  }
  return OtherLoads(**made, options);
}

}  // namespace s3wake::image_check
