// The exhaustive comparison: every sleep-type byte x every board status,
// and the corner bases of each block, each dispatch compared access by
// access with its expected sequence. Shared by the test and the benchmark.
#ifndef TESTS_SWEEP_H_
#define TESTS_SWEEP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chipset_model/module_backend.h"
#include "tests/backends.h"

namespace s3wake::testing {

struct SweepCase {
  MachineConfig Machine;
  std::uint8_t SleepTypeByteRead;  // what the bus answers at PM1_CNT + 1
  bool ReSuspend;
};

// 65 536 cases: every sleep byte x every board status, at fixed bases.
std::vector<SweepCase> FullDecisionSweep();
// Each block's base at 0x0000, 0x00FF, 0xFF00, 0xFFFB, 0xFFFC, 0xFFFF, with
// the other two at ordinary bases, across the decisive sleep bytes and
// board answers.
std::vector<SweepCase> CornerBaseSweep();

// Runs every case; returns one line per mismatch (at most `max_reports`)
// and counts the dispatches in *dispatched.
std::vector<std::string> RunSweep(ModuleBackend &backend, const std::vector<SweepCase> &cases,
                                  std::size_t max_reports, std::size_t *dispatched);

// The same, split across `workers` threads, each with an engine of its own.
std::vector<std::string> RunSweepInParallel(Build build, const std::vector<SweepCase> &cases,
                                            std::size_t max_reports, unsigned workers,
                                            std::size_t *dispatched);

}  // namespace s3wake::testing

#endif  // TESTS_SWEEP_H_
