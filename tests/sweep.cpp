/*
 * Runs a build's module over a list of machine cases and compares each dispatched result with the
 * one computed from the data sheet. Disagreements come back as readable reports, so an empty list
 * means that none was found and the run gave no error.
 */
#include "tests/sweep.h"

#include <fmt/format.h>

#include "chipset_model/access_sequences.h"
#include "sweep/sweep_runner.h"
#include "tests/trace_difference.h"

namespace s3wake::testing {

std::vector<sweep::SweepCase> SweepCases(sweep::MachineSet set) {
  return sweep::Machines(set, expect::DistinctBasesMachine(0, 0));
}

std::vector<std::string> SweepAgainstDataSheet(Build build, const std::vector<sweep::SweepCase> &cases,
                                               std::size_t max_reports, unsigned workers, std::size_t *dispatched) {
  std::vector<std::string> reports;
  *dispatched = 0;
  auto engine = [build]() -> llvm::Expected<std::unique_ptr<ModuleBackend>> { return MakeBackend(build); };
  // Only one engine is passed, so its result is r[0]; i indexes cases.
  llvm::Error e = sweep::Run({engine}, cases, sweep::RunOptions{workers}, [&](std::size_t i, llvm::ArrayRef<sweep::Dispatched> r) {
    ++*dispatched;
    const sweep::Dispatched expected = sweep::Expected(cases[i].Machine);
    const auto where = sweep::FirstDisagreement(r[0], expected);
    // The cap limits reports, not counting: with max_reports 2 and five disagreements, two are
    // kept while *dispatched still rises for all five.
    if (where && reports.size() < max_reports) {
      reports.push_back(fmt::format("{}: {}: {}\n{}", BuildName(build), DescribeMachine(cases[i].Machine),
                                    DisagreementWords(sweep::Parting(*where, r[0], expected), "the build",
                                                      "the data sheet"),
                                    DescribeDifference(r[0].Result.Trace, expected.Result.Trace)));
    }
    return true;
  });
  // A run error is added regardless of the cap, so the list can reach max_reports + 1.
  if (e) reports.push_back(llvm::toString(std::move(e)));
  return reports;
}

}  // namespace s3wake::testing
