// "Behaves the same at another load address", the one rule, for check's
// other-load-address property and for place's proof alike: every machine of
// the exhaustive set, at bases with two different bytes each, dispatched at
// the image's own base and at each other address, each pair held to the one
// rule of agreement (FirstDisagreement), with the dispatch at the base as
// the reference. The exhaustive set is every input the module reads, so
// "the same on all of them" is a proof for this module, not a sample.
#ifndef SWEEP_LOAD_ADDRESS_H_
#define SWEEP_LOAD_ADDRESS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <llvm/Support/Error.h>

#include "sweep/agreement.h"
#include "sweep/machine_sets.h"
#include "sweep/sweep_runner.h"

namespace s3wake::sweep {

// Where the rule runs an image besides its base, unless told otherwise: the
// second is 32-byte but not page aligned, as a loader that packs images may
// leave one.
inline constexpr std::array<std::uint32_t, 2> kOtherLoadAddresses = {0x10000000, 0x00800020};

// The two other load addresses for an image of `size_of_image` bytes based
// at `image_base`: the `preferred` ones, each replaced by the next of a few
// fixed candidates when it is the base, lies within a page of the image
// there, or would run past 4 GiB. Every room that runs an image elsewhere
// (check's property, place, the proof) takes its addresses from here, so
// that each is held to the same places.
std::vector<std::uint32_t> OtherLoadAddresses(std::uint32_t image_base, std::uint32_t size_of_image,
                                              const std::array<std::uint32_t, 2> &preferred = kOtherLoadAddresses);

// The machines the rule dispatches on.
const std::vector<SweepCase> &LoadAddressCases();

// One other address against the base.
struct LoadComparison {
  std::size_t Compared = 0;   // pairs compared
  std::size_t Differing = 0;  // of them, pairs that part
  struct Parting {
    MachineConfig Machine;
    Dispatched AtBase, There;
    Disagreement Where;
  };
  std::optional<Parting> First;  // the first pair that parts
  bool Same() const { return Differing == 0; }
};

struct LoadComparisons {
  std::vector<LoadComparison> At;  // one per other address, in order
  std::size_t DispatchCount = 0;   // machines dispatched at the base
  std::size_t ReturnedAtBase = 0;
  std::size_t NoReturnAtBase = 0;
  bool StoppedEarly = false;  // by StopAtFirst or NoReturnStop, before the last machine
  std::size_t BrokeAtBase = 0;     // dispatches at the base that broke the contract
  std::optional<std::size_t> FirstBrokenAtBase;  // its index in LoadAddressCases()
  std::optional<sweep::Dispatched> FirstBrokenDispatch;
};

struct LoadRuleOptions {
  RunOptions Run;
  // Stop at the first pair that parts or dispatch at the base that breaks
  // the contract: a proof that refuses needs no more.
  bool StopAtFirst = false;
  // Stop once this many dispatches at the base did not return (0: never):
  // an image that loops costs the whole instruction limit each time, and
  // after a few the sweep has shown what it will show.
  std::size_t NoReturnStop = 16;
};

// `base` runs the image at its own base, `others` at each other address
// (the same instruction limit for all).
llvm::Expected<LoadComparisons> CompareLoadAddresses(const EngineFactory &base, const std::vector<EngineFactory> &others,
                                                     const LoadRuleOptions &options);

}  // namespace s3wake::sweep

#endif  // SWEEP_LOAD_ADDRESS_H_
