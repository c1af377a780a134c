// Resume check and re-suspend: find the ACPI blocks through the PM I/O
// index/data pair, read the sleep type the hardware left in PM1_CNT, ask the
// board, and on an allowed S3 wake put the machine back into S3.
#include "wake_filter/s3_wake_filter.h"
#include "wake_filter/wake_filter_registers.h"

namespace {

/**
  Reads one PM I/O register: the index write and the data read always go
  together, index first. The index port is not restored.
**/
UINT8
PmIoRead8(
  IN CONST EFI_PEI_SERVICES **PeiServices,
  IN CONST EFI_PEI_CPU_IO_PPI *CpuIo,
  IN UINT8 Index
  )
{
  CpuIo->IoWrite8(PeiServices, CpuIo, PMIO_INDEX_PORT, Index);
  return CpuIo->IoRead8(PeiServices, CpuIo, PMIO_DATA_PORT);
}

/**
  Reads a 16-bit I/O base from two PM I/O registers, the low byte (at
  LowIndex) first. Two statements, because the operands of one expression
  may be evaluated in either order.
**/
UINT16
PmIoReadBase(
  IN CONST EFI_PEI_SERVICES **PeiServices,
  IN CONST EFI_PEI_CPU_IO_PPI *CpuIo,
  IN UINT8 LowIndex
  )
{
  UINT8 Low = PmIoRead8(PeiServices, CpuIo, LowIndex);
  UINT8 High = PmIoRead8(PeiServices, CpuIo, static_cast<UINT8>(LowIndex + PMIO_BASE_HI_OFFSET));
  return static_cast<UINT16>(High << 8 | Low);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI
S3WakeFilterEntry(
  IN EFI_PEI_FILE_HANDLE FileHandle,
  IN CONST EFI_PEI_SERVICES **PeiServices
  )
{
  (void)FileHandle;
  CONST EFI_PEI_CPU_IO_PPI *CpuIo = (*PeiServices)->CpuIo;

  UINT16 Pm1EvtBase = PmIoReadBase(PeiServices, CpuIo, PMIO_PM1_EVT_BLK_LO);
  UINT16 Pm1CntBase = PmIoReadBase(PeiServices, CpuIo, PMIO_PM1_CNT_BLK_LO);
  UINT16 Gpe0Base = PmIoReadBase(PeiServices, CpuIo, PMIO_GPE0_BLK_LO);

  // I/O addresses are formed at 64 bits: a base near 0xFFFF plus its offset
  // must not wrap to the bottom of I/O space.
  UINT8 SleepControlHigh =
      CpuIo->IoRead8(PeiServices, CpuIo, UINT64{Pm1CntBase} + PM1_CNT_HIGH_BYTE_OFFSET);

  // The board is asked on every dispatch, before either answer is looked at.
  EFI_STATUS BoardStatus = CheckReSuspendAllowed(PeiServices);

  if (SleepControlHigh != PM1_CNT_HIGH_S3_RESUME || BoardStatus != EFI_SUCCESS) {
    return EFI_SUCCESS;
  }

  // Leave GPE 6 as the only armed wake event, clear the wake that brought us
  // here, then sleep. The PM1_CNT write is last: it starts the S3 entry.
  CpuIo->IoWrite32(PeiServices, CpuIo, UINT64{Gpe0Base} + GPE0_STS_OFFSET, GPE0_STS_CLEAR_ALL);
  CpuIo->IoWrite32(PeiServices, CpuIo, UINT64{Gpe0Base} + GPE0_EN_OFFSET, GPE0_EN_GPE6);
  CpuIo->IoWrite16(PeiServices, CpuIo, UINT64{Pm1EvtBase} + PM1_STS_OFFSET, PM1_STS_CLEAR_WAKE);
  CpuIo->IoWrite16(PeiServices, CpuIo, UINT64{Pm1CntBase} + PM1_CNT_OFFSET, PM1_CNT_ENTER_S3);

  // Still running: the chipset did not sleep. PEI goes on.
  return EFI_SUCCESS;
}
