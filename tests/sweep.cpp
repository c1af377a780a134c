#include "tests/sweep.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "chipset_model/access_sequences.h"
#include "chipset_model/decision_rule.h"
#include "chipset_model/sweep_machines.h"

namespace s3wake::testing {
std::vector<SweepCase> FullDecisionSweep() {
  std::vector<SweepCase> cases;
  for (const MachineConfig &m : DecisionMachines(expect::DistinctBasesMachine(0, 0))) {
    cases.push_back({m, SleepTypeByteRead(m), ShouldReSuspend(m)});
  }
  return cases;
}

std::vector<SweepCase> CornerBaseSweep() {
  std::vector<SweepCase> cases;
  for (const MachineConfig &m : CornerBaseMachines(expect::DistinctBasesMachine(0, 0))) {
    cases.push_back({m, SleepTypeByteRead(m), ShouldReSuspend(m)});
  }
  return cases;
}

std::vector<std::string> RunSweep(ModuleBackend &backend, const std::vector<SweepCase> &cases,
                                  std::size_t max_reports, std::size_t *dispatched) {
  std::vector<std::string> reports;
  *dispatched = 0;
  for (const SweepCase &c : cases) {
    ChipsetModel model(c.Machine);
    const DispatchResult result = backend.Dispatch(model);
    ++*dispatched;
    const IoTrace expected = expect::Dispatch(c.Machine, c.SleepTypeByteRead, c.ReSuspend);
    const bool ok = result.KeptContract() && FirstDifference(result.Trace, expected) < 0;
    if (!ok && reports.size() < max_reports) {
      reports.push_back(fmt::format(
          "{}: bases {:#06x}/{:#06x}/{:#06x} sleep {:#04x} board {:#04x}: status {:#x}, {}{}",
          backend.Name(), c.Machine.Pm1EvtBase, c.Machine.Pm1CntBase, c.Machine.Gpe0Base,
          c.Machine.SleepTypeByte, c.Machine.BoardStatus.value_or(0xFF), result.Status,
          result.Faults.empty() ? "" : result.Faults.front() + "\n",
          DescribeDifference(result.Trace, expected)));
    }
  }
  return reports;
}

std::vector<std::string> RunSweepInParallel(Build build, const std::vector<SweepCase> &cases,
                                            std::size_t max_reports, unsigned workers,
                                            std::size_t *dispatched) {
  workers = std::max(1u, workers);
  std::vector<std::vector<std::string>> reports(workers);
  std::vector<std::size_t> counts(workers, 0);
  std::vector<std::thread> threads;
  const std::size_t share = (cases.size() + workers - 1) / workers;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      const std::size_t first = std::min(cases.size(), w * share);
      const std::size_t last = std::min(cases.size(), first + share);
      const std::vector<SweepCase> slice(cases.begin() + static_cast<long>(first),
                                         cases.begin() + static_cast<long>(last));
      auto backend = MakeBackend(build);
      reports[w] = RunSweep(*backend, slice, max_reports, &counts[w]);
    });
  }
  for (auto &thread : threads) thread.join();
  std::vector<std::string> all;
  *dispatched = 0;
  for (unsigned w = 0; w < workers; ++w) {
    *dispatched += counts[w];
    for (auto &report : reports[w]) {
      if (all.size() < max_reports) all.push_back(std::move(report));
    }
  }
  return all;
}

}  // namespace s3wake::testing
