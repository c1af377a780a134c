// The exhaustive comparison: every machine of a sweep set dispatched on a
// build of the module and held, by the one rule every comparison uses, to
// what the data sheet says that dispatch must do. Shared by the test and
// the benchmark.
#ifndef TESTS_SWEEP_H_
#define TESTS_SWEEP_H_

#include <cstddef>
#include <string>
#include <vector>

#include "sweep/machine_sets.h"
#include "tests/backends.h"

namespace s3wake::testing {

// The set at bases whose two bytes differ, so a byte swap shows.
std::vector<sweep::SweepCase> SweepCases(sweep::MachineSet set);

// Runs every case on `workers` engines of `build`; returns one line per
// machine that parts from the data sheet (at most `max_reports`) and counts
// the dispatches in *dispatched.
std::vector<std::string> SweepAgainstDataSheet(Build build, const std::vector<sweep::SweepCase> &cases,
                                               std::size_t max_reports, unsigned workers, std::size_t *dispatched);

}  // namespace s3wake::testing

#endif  // TESTS_SWEEP_H_
