// Runs a set of machines on one or more engines (an image at a load
// address, the host build), spread across cores: each worker thread owns an
// instance of every engine and takes a share of each slice. Slices grow from
// one machine, so that a sweep a caller stops at its first finding (diff
// --first, an image that never returns) stops after a few dispatches, not
// after thousands. The caller sees every machine's results in set order,
// from one thread.
#ifndef SWEEP_SWEEP_RUNNER_H_
#define SWEEP_SWEEP_RUNNER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

#include "chipset_model/module_backend.h"
#include "sweep/agreement.h"
#include "sweep/machine_sets.h"

namespace s3wake::sweep {

// Makes one instance of an engine; called once per worker.
using EngineFactory = std::function<llvm::Expected<std::unique_ptr<ModuleBackend>>()>;

// One worker a core this process may run on, at most eight: each owns an
// emulator of every engine, and past eight the slices' joins cost more
// than the cores add.
unsigned DefaultWorkers();

struct RunOptions {
  unsigned Workers = DefaultWorkers();
  // The largest slice: how many machines run before the caller sees them.
  std::size_t MaxSlice = 2048;
};

// Called for each machine in order with one result per engine, in the
// order the engines were given; returns false to stop after this machine.
using Visit = std::function<bool(std::size_t index, llvm::ArrayRef<Dispatched> results)>;
// Called after each slice: how many machines were visited, of how many.
using Progress = std::function<void(std::size_t visited, std::size_t total)>;

// An error only when an engine cannot be made.
llvm::Error Run(const std::vector<EngineFactory> &engines, const std::vector<SweepCase> &cases,
                const RunOptions &options, const Visit &visit, const Progress &progress = {});

}  // namespace s3wake::sweep

#endif  // SWEEP_SWEEP_RUNNER_H_
