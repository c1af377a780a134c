// A stand-in for the module that never returns to the PEI core on a resume
// from S3 and returns at once on every other boot: the fixture that shows a
// hung resume failing the OS cycle test (the OS boots, suspends, and never
// comes back). QEMU's bus gives a PEIM no sign of the resume, so unlike the
// module it asks the PEI core for the boot mode.
#include "platform/pi_pei_services.h"

namespace {

constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;  // the PI specification's value

}  // namespace

extern "C" EFI_STATUS EFIAPI
S3WakeFilterEntry(
  IN EFI_PEI_FILE_HANDLE FileHandle,
  IN CONST EFI_PEI_SERVICES **PeiServices
  )
{
  EFI_BOOT_MODE BootMode = 0;
  if ((*PeiServices)->GetBootMode(PeiServices, &BootMode) == EFI_SUCCESS && BootMode == BOOT_ON_S3_RESUME) {
    volatile UINT32 Spin = 0;
    while (Spin == 0) {
    }
  }
  (void)FileHandle;
  return EFI_SUCCESS;
}
