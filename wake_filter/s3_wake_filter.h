// The S3 wake filter PEIM: on a wake from S3 that the board allows, it sends
// the machine straight back to S3; otherwise it touches no ACPI register.
#ifndef WAKE_FILTER_S3_WAKE_FILTER_H_
#define WAKE_FILTER_S3_WAKE_FILTER_H_

#include "platform/pi_pei_services.h"

/**
  Entry point of the PEIM, called once on every pass through PEI.

  @param[in] FileHandle   Handle of the module's file; not used.
  @param[in] PeiServices  The PEI services table; only its CpuIo is used.

  @retval EFI_SUCCESS     Always, when the machine did not go back to sleep.
**/
extern "C" EFI_STATUS EFIAPI
S3WakeFilterEntry(
  IN EFI_PEI_FILE_HANDLE FileHandle,
  IN CONST EFI_PEI_SERVICES **PeiServices
  );

/**
  Asks the board device at BOARD_PROBE_BASE whether the machine may go back
  to S3. Makes its three accesses on every call.

  @param[in] PeiServices  The PEI services table; only its CpuIo is used.

  @retval EFI_SUCCESS     A re-suspend is allowed (status bit 4 clear).
  @retval EFI_NOT_READY   Not allowed, or no device answers.
**/
EFI_STATUS
CheckReSuspendAllowed(
  IN CONST EFI_PEI_SERVICES **PeiServices
  );

#endif  // WAKE_FILTER_S3_WAKE_FILTER_H_
