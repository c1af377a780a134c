#include "sweep/load_address.h"

#include "chipset_model/access_sequences.h"

namespace s3wake::sweep {

const std::vector<SweepCase> &LoadAddressCases() {
  static const std::vector<SweepCase> cases =
      Machines(MachineSet::kExhaustive, expect::DistinctBasesMachine(0, 0));
  return cases;
}

llvm::Expected<LoadComparisons> CompareLoadAddresses(const EngineFactory &base, const std::vector<EngineFactory> &others,
                                                     const LoadRuleOptions &options) {
  const std::vector<SweepCase> &cases = LoadAddressCases();
  std::vector<EngineFactory> engines{base};
  engines.insert(engines.end(), others.begin(), others.end());
  LoadComparisons out;
  out.At.resize(others.size());
  llvm::Error e = Run(engines, cases, options.Run, [&](std::size_t i, llvm::ArrayRef<Dispatched> r) {
    ++out.DispatchCount;
    if (r[0].Result.End == DispatchEnd::kReturned) ++out.ReturnedAtBase;
    if (r[0].Result.End == DispatchEnd::kNoReturn) ++out.NoReturnAtBase;
    const bool broke = !r[0].Result.KeptContract();
    if (broke && out.BrokeAtBase++ == 0) {
      out.FirstBrokenAtBase = i;
      out.FirstBrokenDispatch = r[0];
    }
    bool parted = false;
    for (std::size_t k = 0; k < others.size(); ++k) {
      LoadComparison &c = out.At[k];
      ++c.Compared;
      if (const auto d = FirstDisagreement(r[k + 1], r[0])) {
        parted = true;
        if (c.Differing++ == 0) c.First = LoadComparison::Parting{cases[i].Machine, r[0], r[k + 1], *d};
      }
    }
    const bool stop = (options.StopAtFirst && (parted || broke)) ||
                      (options.NoReturnStop != 0 && out.NoReturnAtBase >= options.NoReturnStop);
    if (stop && i + 1 < cases.size()) out.StoppedEarly = true;
    return !stop;
  });
  if (e) return std::move(e);
  return out;
}

}  // namespace s3wake::sweep
