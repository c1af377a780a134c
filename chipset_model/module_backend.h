// One build of the module, dispatched against a chipset model: the host
// build through the fake services table, or the shipping image under CPU
// emulation. Tests and tools speak to either through this interface.
#ifndef CHIPSET_MODEL_MODULE_BACKEND_H_
#define CHIPSET_MODEL_MODULE_BACKEND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chipset_model/breach.h"
#include "chipset_model/chipset_model.h"
#include "support/named.h"

namespace s3wake {

// How a dispatch ended: exactly one of these.
enum class DispatchEnd : std::uint8_t {
  kReturned,  // came back to the PEI Foundation; Status holds EAX
  kFaulted,   // stopped by a breach of the contract or an emulation error
  kNoReturn,  // still running at the instruction limit
};

// Where a dispatch stopped: the first breach's instruction.
struct FaultSite {
  std::uint32_t Eip = 0;
  std::string Instruction;  // the instruction at Eip, disassembled
};

struct DispatchResult {
  DispatchEnd End = DispatchEnd::kReturned;
  std::uint64_t Status = ~std::uint64_t{0};  // raw EAX; meaningful only when End == kReturned
  IoTrace Trace;                             // this dispatch's accesses, in order
  // Every contract breach. kFaulted: the first is what stopped it.
  // kReturned: breaches seen at the return (callee-saved registers, esp, DF)
  // and any status other than EFI_SUCCESS. kNoReturn: kNoReturn.
  std::vector<Breach> Breaches;
  std::optional<FaultSite> Site;  // kFaulted and kNoReturn
  // Measured on the image only; zero for the host build.
  std::uint64_t Instructions = 0;            // executed inside the image
  std::uint64_t InstructionsToLastAccess = 0;  // up to the call of the last access
  std::uint32_t StackBytes = 0;              // below the caller's frame

  // Returned EFI_SUCCESS with no breach: what the PEIM contract asks.
  bool KeptContract() const {
    return End == DispatchEnd::kReturned && Status == 0 && Breaches.empty();
  }
};

// The name of an EFI_STATUS (IA-32 or x86-64 encoding), or null when no
// status has that value.
const char *EfiStatusName(std::uint64_t status);
// How a dispatch ends, once: the JSON token and the name a printer shows.
inline constexpr Named<DispatchEnd> kDispatchEnds[] = {
    {DispatchEnd::kReturned, "returned", "returned"},
    {DispatchEnd::kFaulted, "faulted", "faulted"},
    {DispatchEnd::kNoReturn, "no_return", "does not return"},
};
const char *DispatchEndToken(DispatchEnd end);  // "returned", "faulted", "no_return"

class ModuleBackend {
 public:
  virtual ~ModuleBackend() = default;
  virtual std::string Name() const = 0;
  // Runs S3WakeFilterEntry once; every access lands in `model`.
  virtual DispatchResult Dispatch(ChipsetModel &model) = 0;
};

}  // namespace s3wake

#endif  // CHIPSET_MODEL_MODULE_BACKEND_H_
