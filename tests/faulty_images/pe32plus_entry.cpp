// A well-formed image for the wrong machine: x86-64, PE32+. The simulator
// must refuse it rather than run it as IA-32 code.
#include "platform/pi_pei_services.h"

extern "C" EFI_STATUS EFIAPI
S3WakeFilterEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  (void)FileHandle;
  (void)PeiServices;
  return EFI_SUCCESS;
}
