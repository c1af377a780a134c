#include "sweep/agreement.h"

#include "chipset_model/access_sequences.h"
#include "chipset_model/decision_rule.h"
#include "chipset_model/values.h"

namespace s3wake::sweep {

Dispatched DispatchOn(ModuleBackend &backend, const MachineConfig &machine) {
  ChipsetModel model(machine);
  Dispatched d;
  d.Result = backend.Dispatch(model);
  d.ReEnteredS3 = model.S3Entries() > 0;
  return d;
}

Dispatched Expected(const MachineConfig &machine) {
  Dispatched d;
  d.ReEnteredS3 = ShouldReSuspend(machine);
  d.Result.End = DispatchEnd::kReturned;
  d.Result.Status = 0;
  d.Result.Trace = expect::Dispatch(machine, SleepTypeByteRead(machine), d.ReEnteredS3);
  return d;
}

std::optional<Disagreement> FirstDisagreement(const Dispatched &a, const Dispatched &b) {
  const DispatchResult &ra = a.Result, &rb = b.Result;
  const long access = FirstDifference(ra.Trace, rb.Trace);
  if (access >= 0) return Disagreement{Disagreement::Field::kAccess, static_cast<std::size_t>(access)};
  if (ra.End != rb.End) return Disagreement{Disagreement::Field::kEnd, 0};
  if (ra.End == DispatchEnd::kReturned && ra.Status != rb.Status) return Disagreement{Disagreement::Field::kStatus, 0};
  if (a.ReEnteredS3 != b.ReEnteredS3) return Disagreement{Disagreement::Field::kReEnteredS3, 0};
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

Value Side(const Disagreement &d, const Dispatched &x) {
  const DispatchResult &r = x.Result;
  switch (d.What) {
    case Disagreement::Field::kAccess: return d.Access < r.Trace.size() ? AccessValue(r.Trace[d.Access]) : Value::Null();
    case Disagreement::Field::kEnd: return Value::Token(DispatchEndToken(r.End));
    case Disagreement::Field::kStatus: return AddressValue(r.Status);
    case Disagreement::Field::kReEnteredS3: return Value::Bool(x.ReEnteredS3);
    case Disagreement::Field::kBreaches: {
      std::vector<Value> breaches;
      for (const Breach &b : r.Breaches) breaches.push_back(BreachValue(b));
      return Value::List(std::move(breaches));
    }
  }
  return Value::Null();
}

}  // namespace

Value DisagreementValue(const Disagreement &d, const Dispatched &a, const Dispatched &b) {
  const bool access = d.What == Disagreement::Field::kAccess;
  return Value::Object({{"field", Value::Token(DisagreementToken(d.What))},
                        {"access", access ? Value::Count(d.Access + 1) : Value::Null()},
                        {"values", Value::List({Side(d, a), Side(d, b)})}});
}

}  // namespace s3wake::sweep
