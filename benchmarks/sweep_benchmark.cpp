// How fast the exhaustive comparison runs: dispatches per second of the
// emulated image (and of the host build, for scale).
#include <benchmark/benchmark.h>

#include "tests/backends.h"
#include "tests/sweep.h"

namespace s3wake::testing {
namespace {

// The cases are built before the timed loop, so their cost stays out of the figures. The dispatch
// count is summed over all iterations for the rate below.
void BM_FullDecisionSweep(benchmark::State &state, Build build) {
  const auto cases = SweepCases(sweep::MachineSet::kExhaustive);
  std::size_t total = 0;
  for (auto _ : state) {
    std::size_t dispatched = 0;
    const auto reports = SweepAgainstDataSheet(build, cases, 1, 1, &dispatched);
    // A sweep that returns any report is shown as an error with the first report as its text, not
    // as a throughput figure.
    if (!reports.empty()) state.SkipWithError(reports.front().c_str());
    total += dispatched;
  }
  // The library divides the total by the elapsed time: 3 iterations of 1000 dispatches in 2
  // seconds show as 1500 per second.
  state.counters["dispatches/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_FullDecisionSweep, Image, Build::kImage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullDecisionSweep, MingwImage, Build::kMingwImage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullDecisionSweep, HostBuild, Build::kHost)->Unit(benchmark::kMillisecond);

// The same sweep on two engines, one per core.
void BM_FullDecisionSweepTwoWorkers(benchmark::State &state, Build build) {
  const auto cases = SweepCases(sweep::MachineSet::kExhaustive);
  std::size_t total = 0;
  for (auto _ : state) {
    std::size_t dispatched = 0;
    // Differs from the single-worker sweep only in the fourth argument, 2 instead of 1.
    const auto reports = SweepAgainstDataSheet(build, cases, 1, 2, &dispatched);
    if (!reports.empty()) state.SkipWithError(reports.front().c_str());
    total += dispatched;
  }
  state.counters["dispatches/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
// Wall-clock time is needed here, since the main thread's CPU time leaves out work done on other
// threads and would inflate the rate.
BENCHMARK_CAPTURE(BM_FullDecisionSweepTwoWorkers, Image, Build::kImage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace s3wake::testing

BENCHMARK_MAIN();
