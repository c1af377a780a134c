// A PEI services table for the host build: its CpuIo member is a recording
// fake of the CPU I/O PPI whose every member forwards to a ChipsetModel.
// Members of the services table other than CpuIo are left null, as a PEIM
// that calls one has no business running here anyway.
#ifndef HOST_FAKE_FAKE_PEI_SERVICES_H_
#define HOST_FAKE_FAKE_PEI_SERVICES_H_

#include <string>
#include <vector>

#include "chipset_model/breach.h"
#include "chipset_model/chipset_model.h"
#include "platform/pi_pei_services.h"

namespace s3wake {

class FakePeiServices {
 public:
  explicit FakePeiServices(ChipsetModel &model);
  FakePeiServices(const FakePeiServices &) = delete;
  FakePeiServices &operator=(const FakePeiServices &) = delete;

  // What the PEI Foundation hands a PEIM.
  CONST EFI_PEI_SERVICES **PeiServices() { return &services_pointer_; }

  // Calls that passed a PeiServices other than this table's.
  const std::vector<Breach> &Breaches() const { return breaches_; }

 private:
  // The PPI comes first so that a This pointer leads back to its owner.
  struct CpuIoWithOwner {
    EFI_PEI_CPU_IO_PPI Ppi;
    FakePeiServices *Owner;
  };
  static FakePeiServices &Owner(CONST EFI_PEI_SERVICES **services, CONST EFI_PEI_CPU_IO_PPI *This,
                                const char *member);

  template <IoOp kOp, typename T>
  static T EFIAPI Read(CONST EFI_PEI_SERVICES **services, CONST EFI_PEI_CPU_IO_PPI *This,
                       UINT64 Address);
  template <IoOp kOp, typename T>
  static VOID EFIAPI Write(CONST EFI_PEI_SERVICES **services, CONST EFI_PEI_CPU_IO_PPI *This,
                           UINT64 Address, T Data);
  template <IoOp kOp>
  static EFI_STATUS EFIAPI Block(CONST EFI_PEI_SERVICES **services, CONST EFI_PEI_CPU_IO_PPI *This,
                                 EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address, UINTN Count,
                                 VOID *Buffer);

  ChipsetModel &model_;
  CpuIoWithOwner cpu_io_{};
  EFI_PEI_SERVICES services_{};
  CONST EFI_PEI_SERVICES *services_pointer_ = &services_;
  std::vector<Breach> breaches_;
};

}  // namespace s3wake

#endif  // HOST_FAKE_FAKE_PEI_SERVICES_H_
