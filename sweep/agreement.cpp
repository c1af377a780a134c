#include "sweep/agreement.h"

#include "chipset_model/access_sequences.h"
#include "chipset_model/decision_rule.h"

namespace s3wake::sweep {

Dispatched DispatchOn(ModuleBackend &backend, const MachineConfig &machine) {
  // A new model for each dispatch, so that no access or S3 entry carries over from an earlier one.
  ChipsetModel model(machine);
  Dispatched d;
  d.Result = backend.Dispatch(model);
  d.ReEnteredS3 = model.S3Entries() > 0;
  return d;
}

Dispatched Expected(const MachineConfig &machine) {
  Dispatched d;
  // Decided first because the expected trace depends on it. Breaches is left as constructed, since
  // none is expected.
  d.ReEnteredS3 = ShouldReSuspend(machine);
  d.Result.End = DispatchEnd::kReturned;
  d.Result.Status = 0;
  d.Result.Trace = expect::Dispatch(machine, SleepTypeByteRead(machine), d.ReEnteredS3);
  return d;
}

std::optional<Disagreement> FirstDisagreement(const Dispatched &a, const Dispatched &b) {
  const DispatchResult &ra = a.Result, &rb = b.Result;
  // A negative result means the traces match, and only then are the later fields looked at.
  const long access = FirstDifference(ra.Trace, rb.Trace);
  if (access >= 0) return Disagreement{Disagreement::Field::kAccess, static_cast<std::size_t>(access)};
  if (ra.End != rb.End) return Disagreement{Disagreement::Field::kEnd, 0};
  // The status counts only when the dispatch returned. The ends are equal by now, so testing one
  // side is enough.
  if (ra.End == DispatchEnd::kReturned && ra.Status != rb.Status) return Disagreement{Disagreement::Field::kStatus, 0};
  if (a.ReEnteredS3 != b.ReEnteredS3) return Disagreement{Disagreement::Field::kReEnteredS3, 0};
  // Unequal sizes skip the loop, which keeps i valid on both sides.
  bool same_breaches = ra.Breaches.size() == rb.Breaches.size();
  for (std::size_t i = 0; same_breaches && i < ra.Breaches.size(); ++i) {
    same_breaches = ra.Breaches[i].SameAs(rb.Breaches[i]);
  }
  if (!same_breaches) return Disagreement{Disagreement::Field::kBreaches, 0};
  return std::nullopt;
}

const char *DisagreementToken(Disagreement::Field field) {
  switch (field) {
    case Disagreement::Field::kAccess: return "access";
    case Disagreement::Field::kEnd: return "end";
    case Disagreement::Field::kStatus: return "status";
    case Disagreement::Field::kReEnteredS3: return "re_entered_s3";
    case Disagreement::Field::kBreaches: return "breaches";
  }
  return "?";
}

namespace {

// Only what the field names: a side carries nothing the comparison did not look at.
Parting::Side SideOf(const Disagreement &d, const Dispatched &x) {
  const DispatchResult &r = x.Result;
  Parting::Side side;
  switch (d.What) {
    case Disagreement::Field::kAccess:
      if (d.Access < r.Trace.size()) side.Access = r.Trace[d.Access];
      break;
    case Disagreement::Field::kEnd: side.End = r.End; break;
    case Disagreement::Field::kStatus: side.Status = r.Status; break;
    case Disagreement::Field::kReEnteredS3: side.ReEnteredS3 = x.ReEnteredS3; break;
    case Disagreement::Field::kBreaches: side.Breaches = r.Breaches; break;
  }
  return side;
}

}  // namespace

Parting::Parting(const Disagreement &where, const Dispatched &a, const Dispatched &b)
    : Where(where), A(SideOf(where, a)), B(SideOf(where, b)) {}

}  // namespace s3wake::sweep
