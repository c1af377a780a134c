// Board re-suspend condition: two select writes, then one status byte.
#include "wake_filter/s3_wake_filter.h"
#include "wake_filter/wake_filter_registers.h"

EFI_STATUS
CheckReSuspendAllowed(
  IN CONST EFI_PEI_SERVICES **PeiServices
  )
{
  CONST EFI_PEI_CPU_IO_PPI *CpuIo = (*PeiServices)->CpuIo;

  // The device sits at base + 1 .. base + 3; base + 0 is never touched.
  UINT16 Port = BOARD_PROBE_BASE;
  CpuIo->IoWrite8(PeiServices, CpuIo, ++Port, BOARD_PROBE_SELECT_1);
  CpuIo->IoWrite8(PeiServices, CpuIo, ++Port, BOARD_PROBE_SELECT_2);
  UINT8 Status = CpuIo->IoRead8(PeiServices, CpuIo, ++Port);

  // No device: the bus floats to all ones. That byte has bit 4 set as well,
  // so this test only makes the absent board explicit.
  if (Status == BOARD_STATUS_NO_DEVICE) {
    return EFI_NOT_READY;
  }
  if ((Status & BOARD_STATUS_HOLD_AWAKE) == 0) {
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}
