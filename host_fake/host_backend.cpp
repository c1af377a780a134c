#include "host_fake/host_backend.h"

#include "host_fake/fake_pei_services.h"
#include "wake_filter/s3_wake_filter.h"

namespace s3wake {

DispatchResult HostBuildBackend::Dispatch(ChipsetModel &model) {
  FakePeiServices services(model);
  const std::size_t first = model.Trace().size();
  // Any non-null handle: the module must ignore it.
  static int file_handle_stand_in;
  DispatchResult result;
  result.Status = S3WakeFilterEntry(&file_handle_stand_in, services.PeiServices());
  result.Trace.assign(model.Trace().begin() + static_cast<long>(first), model.Trace().end());
  result.End = DispatchEnd::kReturned;  // native code either returns or takes the test down
  result.Breaches = services.Breaches();
  if (result.Status != 0) {
    Breach status;
    status.Kind = BreachKind::kStatusNotSuccess;
    status.Value = result.Status;
    result.Breaches.push_back(std::move(status));
  }
  return result;
}

}  // namespace s3wake
