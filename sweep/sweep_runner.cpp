#include "sweep/sweep_runner.h"

#include <algorithm>
#include <thread>

#include <sched.h>

namespace s3wake::sweep {

unsigned DefaultWorkers() {
  constexpr unsigned kMostWorkers = 8;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  const unsigned cores = usable > 0 ? static_cast<unsigned>(usable) : std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMostWorkers);
}

llvm::Error Run(const std::vector<EngineFactory> &engines, const std::vector<SweepCase> &cases,
                const RunOptions &options, const Visit &visit, const Progress &progress) {
  const unsigned workers = std::max(1u, options.Workers);
  const std::size_t per_case = engines.size();
  // instances[w][e]: worker w's instance of engine e. Each worker makes its
  // own on a thread of its own: an emulator takes milliseconds to open (its
  // translation buffer is fresh pages), and made one after another the
  // engines of a sweep over three load addresses cost as much wall time as a
  // quarter of its dispatches.
  std::vector<std::vector<std::unique_ptr<ModuleBackend>>> instances(workers);
  std::vector<llvm::Error> made;
  for (unsigned w = 0; w < workers; ++w) made.push_back(llvm::Error::success());
  auto make_own = [&](unsigned w) {
    for (const EngineFactory &make : engines) {
      auto engine = make();
      if (!engine) {
        llvm::cantFail(std::move(made[w]));  // the success it starts as, checked before it is replaced
        made[w] = engine.takeError();
        return;
      }
      instances[w].push_back(std::move(*engine));
    }
  };
  {
    std::vector<std::thread> makers;
    for (unsigned w = 1; w < workers; ++w) makers.emplace_back(make_own, w);
    make_own(0);
    for (std::thread &t : makers) t.join();
  }
  llvm::Error failed = llvm::Error::success();
  for (llvm::Error &e : made) {
    if (e && !failed) {
      failed = std::move(e);
    } else {
      llvm::consumeError(std::move(e));
    }
  }
  if (failed) return failed;
  std::vector<Dispatched> results;
  std::size_t slice = 1;
  for (std::size_t first = 0; first < cases.size();
       first += slice, slice = std::min(std::max<std::size_t>(1, options.MaxSlice), slice * 2)) {
    const std::size_t last = std::min(cases.size(), first + slice);
    results.assign((last - first) * per_case, Dispatched{});
    auto work = [&](unsigned w) {
      const std::size_t share = (last - first + workers - 1) / workers;
      const std::size_t from = first + std::min(last - first, w * share);
      const std::size_t to = std::min(last, from + share);
      for (std::size_t i = from; i < to; ++i) {
        for (std::size_t e = 0; e < per_case; ++e) {
          results[(i - first) * per_case + e] = DispatchOn(*instances[w][e], cases[i].Machine);
        }
      }
    };
    // A slice of one machine is not worth a thread.
    const unsigned used = static_cast<unsigned>(std::min<std::size_t>(workers, last - first));
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < used; ++w) threads.emplace_back(work, w);
    work(0);
    for (std::thread &t : threads) t.join();
    for (std::size_t i = first; i < last; ++i) {
      const llvm::ArrayRef<Dispatched> row(&results[(i - first) * per_case], per_case);
      if (!visit(i, row)) {
        if (progress) progress(i + 1, cases.size());
        return llvm::Error::success();
      }
    }
    if (progress) progress(last, cases.size());
  }
  return llvm::Error::success();
}

}  // namespace s3wake::sweep
