// The module's sources compiled for the host, dispatched through
// FakePeiServices.
#ifndef HOST_FAKE_HOST_BACKEND_H_
#define HOST_FAKE_HOST_BACKEND_H_

#include "chipset_model/module_backend.h"

namespace s3wake {

class HostBuildBackend : public ModuleBackend {
 public:
  std::string Name() const override { return "HostBuild"; }
  DispatchResult Dispatch(ChipsetModel &model) override;
};

}  // namespace s3wake

#endif  // HOST_FAKE_HOST_BACKEND_H_
