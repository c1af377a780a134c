// The builds of the module every behavioural test runs against.
#ifndef TESTS_BACKENDS_H_
#define TESTS_BACKENDS_H_

#include <string>
#include <vector>

#include "chipset_model/module_backend.h"

namespace s3wake::testing {

// The host build, and the IA-32 image from each toolchain under emulation.
enum class Build { kHost, kImage, kMingwImage };

std::vector<Build> AllBuilds();
ModuleBackend &BackendFor(Build build);
std::string BuildName(Build build);

}  // namespace s3wake::testing

#endif  // TESTS_BACKENDS_H_
