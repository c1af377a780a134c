// One build of the module, dispatched against a chipset model: the host
// build through the fake services table, or the shipping image under CPU
// emulation. Tests and tools speak to either through this interface.
#ifndef CHIPSET_MODEL_MODULE_BACKEND_H_
#define CHIPSET_MODEL_MODULE_BACKEND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "chipset_model/chipset_model.h"

namespace s3wake {

struct DispatchResult {
  std::uint64_t Status = ~std::uint64_t{0};  // what S3WakeFilterEntry returned
  IoTrace Trace;                             // this dispatch's accesses, in order
  std::vector<std::string> Faults;           // contract breaches the harness saw
  // Measured on the image only; zero for the host build.
  std::uint64_t Instructions = 0;            // executed inside the image
  std::uint64_t InstructionsToLastAccess = 0;  // up to the call of the last access
  std::uint32_t StackBytes = 0;              // below the caller's frame
};

class ModuleBackend {
 public:
  virtual ~ModuleBackend() = default;
  virtual std::string Name() const = 0;
  // Runs S3WakeFilterEntry once; every access lands in `model`.
  virtual DispatchResult Dispatch(ChipsetModel &model) = 0;
};

}  // namespace s3wake

#endif  // CHIPSET_MODEL_MODULE_BACKEND_H_
