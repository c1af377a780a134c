#include "sweep/load_address.h"

#include <algorithm>

#include "chipset_model/access_sequences.h"

namespace s3wake::sweep {

std::vector<std::uint32_t> OtherLoadAddresses(std::uint32_t image_base, std::uint32_t size_of_image,
                                              const std::array<std::uint32_t, 2> &preferred) {
  std::vector<std::uint32_t> candidates(preferred.begin(), preferred.end());
  for (const std::uint32_t extra : {0x20000000u, 0x00A00040u, 0x30000000u, 0x01000020u}) candidates.push_back(extra);
  const std::uint64_t base = image_base, end = base + size_of_image;
  std::vector<std::uint32_t> chosen;
  for (const std::uint32_t load : candidates) {
    const std::uint64_t load_end = std::uint64_t{load} + size_of_image;
    const bool overlaps = load < end + 0x1000 && load_end + 0x1000 > base;
    if (overlaps || load_end > (std::uint64_t{1} << 32)) continue;
    if (std::find(chosen.begin(), chosen.end(), load) != chosen.end()) continue;
    chosen.push_back(load);
    if (chosen.size() == 2) break;
  }
  return chosen;
}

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
