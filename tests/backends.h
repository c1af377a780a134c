// The builds of the module every behavioural test runs against.
#ifndef TESTS_BACKENDS_H_
#define TESTS_BACKENDS_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chipset_model/module_backend.h"

namespace s3wake::testing {

// The host build, and the IA-32 image from each toolchain under emulation.
enum class Build { kHost, kImage, kMingwImage };

std::vector<Build> AllBuilds();
// One shared backend per build, loaded once for the whole run.
ModuleBackend &BackendFor(Build build);
// A backend of its own, for a worker thread.
std::unique_ptr<ModuleBackend> MakeBackend(Build build);
std::string BuildName(Build build);
// The image at `path` under emulation; when it does not load, a backend whose
// every dispatch fails with the reason, so that only that build's cases fail.
std::unique_ptr<ModuleBackend> LoadImageBackend(const std::string &name, const std::string &path);
// So that test names and failures say which build, not a byte dump.
inline void PrintTo(Build build, std::ostream *os) { *os << BuildName(build); }

}  // namespace s3wake::testing

#endif  // TESTS_BACKENDS_H_
