// The one rule for whether two dispatches on the same machine behave the
// same: the image against the data sheet (check), one image against
// another (diff), an image at two load addresses (check, place), an image
// against its recording (check --against), the image against the host
// build (the fuzzer and the tests). The first place they part is the
// earliest thing a bus analyser would see differ: an access, then how the
// dispatch ended, its status, whether the machine went back to S3, and the
// breaches of the contract, compared by kind.
#ifndef SWEEP_AGREEMENT_H_
#define SWEEP_AGREEMENT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "chipset_model/io_access.h"
#include "chipset_model/module_backend.h"

namespace s3wake::sweep {

// What one dispatch showed, as comparisons look at it.
struct Dispatched {
  DispatchResult Result;
  bool ReEnteredS3 = false;  // the dispatch's PM1_CNT write started an S3 entry
};

// Dispatches `backend` once on `machine`.
Dispatched DispatchOn(ModuleBackend &backend, const MachineConfig &machine);

// What the data sheet says one dispatch on `machine` must do: its accesses,
// EFI_SUCCESS, S3 again exactly when the rule says so, no breach.
Dispatched Expected(const MachineConfig &machine);

struct Disagreement {
  enum class Field : std::uint8_t {
    kAccess,       // the accesses part at Access (0-based; past the end of one trace when it is shorter)
    kEnd,          // one returned, faulted or did not return where the other did not
    kStatus,       // both returned, with different EFI_STATUS values
    kReEnteredS3,  // one sent the machine back to S3 and the other did not
    kBreaches,     // the breaches of the contract differ in kind or number
  } What = Field::kAccess;
  std::size_t Access = 0;
};

std::optional<Disagreement> FirstDisagreement(const Dispatched &a, const Dispatched &b);

const char *DisagreementToken(Disagreement::Field field);  // "access", "end", ...

// Where two dispatches part and what each showed there: the access (none
// past the end of its trace), how it ended, its status, whether the
// machine went back to S3, or its breaches, by Where.What. The printers
// word it, naming the two sides (report_printer/model_words.h), and
// encode it (model_json/model_json.h).
struct Parting {
  struct Side {
    std::optional<IoAccess> Access;
    DispatchEnd End = DispatchEnd::kReturned;
    std::uint64_t Status = 0;
    bool ReEnteredS3 = false;
    std::vector<Breach> Breaches;
  };
  Disagreement Where;
  Side A, B;

  Parting() = default;
  Parting(const Disagreement &where, const Dispatched &a, const Dispatched &b);
};

}  // namespace s3wake::sweep

#endif  // SWEEP_AGREEMENT_H_
