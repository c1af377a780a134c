// How long `prove` takes on the shipped builds, and the solver's share of
// it; and `diff`'s proof of the two builds. Beside the sweep benchmark: the
// sample `check` runs, and the proof for every machine.
#include <benchmark/benchmark.h>

#include "emulator/pe_image.h"
#include "prover/prover.h"

namespace s3wake::prover {
namespace {

void Counters(benchmark::State &state, const Timing &t, std::size_t runs, std::size_t paths) {
  state.counters["solver_share_%"] = runs ? 100.0 * t.SolverSeconds / t.Seconds : 0;
  state.counters["solver_ms"] = runs ? 1e3 * t.SolverSeconds / static_cast<double>(runs) : 0;
  state.counters["queries"] = runs ? static_cast<double>(t.Queries) / static_cast<double>(runs) : 0;
  state.counters["paths"] = static_cast<double>(paths);
}

// `elsewhere`: at the other load addresses too, as `prove` runs; without,
// at the base alone, as `check` runs it beside its own load-address rule.
void Prove(benchmark::State &state, const char *path, bool elsewhere) {
  auto image = LoadPeImage(path);
  if (!image) {
    state.SkipWithError(llvm::toString(image.takeError()).c_str());
    return;
  }
  ProveOptions options;
  options.AtOtherLoadAddresses = elsewhere;
  Timing total;
  std::size_t runs = 0, paths = 0, loads = 0;
  for (auto _ : state) {
    auto r = ProveImage(**image, options);
    if (!r || r->Result != Answer::kProved) {
      state.SkipWithError("not proved");
      if (!r) llvm::consumeError(r.takeError());
      return;
    }
    total.Seconds += r->Time.Seconds;
    total.SolverSeconds += r->Time.SolverSeconds;
    total.Queries += r->Time.Queries;
    paths = r->Paths.size();
    loads = r->LoadAddresses.size();
    ++runs;
  }
  Counters(state, total, runs, paths);
  state.counters["load_addresses"] = static_cast<double>(loads);
}
void BM_Prove(benchmark::State &state, const char *path) { Prove(state, path, true); }
void BM_ProveAtBase(benchmark::State &state, const char *path) { Prove(state, path, false); }
BENCHMARK_CAPTURE(BM_Prove, Image, S3WAKE_IMAGE_PATH)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Prove, MingwImage, S3WAKE_MINGW_IMAGE_PATH)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProveAtBase, Image, S3WAKE_IMAGE_PATH)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProveAtBase, MingwImage, S3WAKE_MINGW_IMAGE_PATH)->Unit(benchmark::kMillisecond);

void BM_ProveEquivalence(benchmark::State &state) {
  auto a = LoadPeImage(S3WAKE_IMAGE_PATH);
  auto b = LoadPeImage(S3WAKE_MINGW_IMAGE_PATH);
  if (!a || !b) {
    if (!a) llvm::consumeError(a.takeError());
    if (!b) llvm::consumeError(b.takeError());
    state.SkipWithError("the builds do not load");
    return;
  }
  Timing total;
  std::size_t runs = 0, pairs = 0;
  for (auto _ : state) {
    const EquivalenceReport r = ProveEquivalence(**a, **b);
    if (r.Result != Answer::kProved) {
      state.SkipWithError("not proved equivalent");
      return;
    }
    total.Seconds += r.Time.Seconds;
    total.SolverSeconds += r.Time.SolverSeconds;
    total.Queries += r.Time.Queries;
    pairs = r.PathPairs;
    ++runs;
  }
  Counters(state, total, runs, pairs);
}
BENCHMARK(BM_ProveEquivalence)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace s3wake::prover

BENCHMARK_MAIN();
