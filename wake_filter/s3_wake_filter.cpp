// Resume check and re-suspend: find the ACPI blocks through the PM I/O
// index/data pair, read the sleep type the hardware left in PM1_CNT, ask the
// board, and on an allowed S3 wake put the machine back into S3.
#include "wake_filter/s3_wake_filter.h"
#include "wake_filter/wake_filter_registers.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "PM I/O base bytes are assembled as little-endian words");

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
  The base register after Index: 0x60, 0x61, 0x62, 0x63, then 0x68, 0x69,
  then 0x6A to end. Adding 5 and clearing bit 2 steps over 0x64..0x67, the
  only indexes in the range with bit 2 set.
**/
constexpr UINT32
NextBaseRegister(
  IN UINT32 Index
  )
{
  return (Index + PMIO_OTHER_BLOCKS_BIT + 1) & ~UINT32{PMIO_OTHER_BLOCKS_BIT};
}

static_assert(NextBaseRegister(PMIO_PM1_EVT_BLK_LO) == PMIO_PM1_EVT_BLK_HI, "0x60 -> 0x61");
static_assert(NextBaseRegister(PMIO_PM1_EVT_BLK_HI) == PMIO_PM1_CNT_BLK_LO, "0x61 -> 0x62");
static_assert(NextBaseRegister(PMIO_PM1_CNT_BLK_LO) == PMIO_PM1_CNT_BLK_HI, "0x62 -> 0x63");
static_assert(NextBaseRegister(PMIO_PM1_CNT_BLK_HI) == PMIO_GPE0_BLK_LO, "0x63 -> 0x68");
static_assert(NextBaseRegister(PMIO_GPE0_BLK_LO) == PMIO_GPE0_BLK_HI, "0x68 -> 0x69");
static_assert(NextBaseRegister(PMIO_GPE0_BLK_HI) == PMIO_GPE0_BLK_HI + 1, "0x69 -> end");

/**
  The I/O address of the register at Offset in the block at Base. 32 bits
  hold any 16-bit base plus offset exactly; the CPU I/O service receives the
  sum zero-extended to its 64-bit Address.
**/
constexpr UINT32
IoAddress(
  IN UINT16 Base,
  IN UINT8 Offset
  )
{
  return UINT32{Base} + Offset;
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

  // The six base registers, 0x60..0x63 then 0x68..0x69, land in a copy of
  // PM I/O space 0x60..0x69 as little-endian words. One loop keeps the six
  // index/data pairs to one copy of the code in flash.
  UINT16 PmIoWords[(PMIO_GPE0_BLK_HI + 1 - PMIO_PM1_EVT_BLK_LO) / 2];
  UINT8 *PmIoBytes = reinterpret_cast<UINT8 *>(PmIoWords);
  for (UINT32 Index = PMIO_PM1_EVT_BLK_LO; Index <= PMIO_GPE0_BLK_HI;
       Index = NextBaseRegister(Index)) {
    PmIoBytes[Index - PMIO_PM1_EVT_BLK_LO] =
        PmIoRead8(PeiServices, CpuIo, static_cast<UINT8>(Index));
  }
  const UINT16 &Pm1EvtBase = PmIoWords[(PMIO_PM1_EVT_BLK_LO - PMIO_PM1_EVT_BLK_LO) / 2];
  const UINT16 &Pm1CntBase = PmIoWords[(PMIO_PM1_CNT_BLK_LO - PMIO_PM1_EVT_BLK_LO) / 2];
  const UINT16 &Gpe0Base = PmIoWords[(PMIO_GPE0_BLK_LO - PMIO_PM1_EVT_BLK_LO) / 2];

  // A register address is its block base plus offset, summed in 32 bits and
  // passed zero-extended: a base near 0xFFFF plus its offset reaches past
  // 0xFFFF rather than wrapping to the bottom of I/O space.
  UINT8 SleepControlHigh =
      CpuIo->IoRead8(PeiServices, CpuIo, IoAddress(Pm1CntBase, PM1_CNT_HIGH_BYTE_OFFSET));

  // The board is asked on every dispatch, before either answer is looked at.
  EFI_STATUS BoardStatus = CheckReSuspendAllowed(PeiServices);

  if (SleepControlHigh != PM1_CNT_HIGH_S3_RESUME || BoardStatus != EFI_SUCCESS) {
    return EFI_SUCCESS;
  }

  // Leave GPE 6 as the only armed wake event, clear the wake that brought us
  // here, then sleep. The PM1_CNT write is last: it starts the S3 entry.
  CpuIo->IoWrite32(PeiServices, CpuIo, IoAddress(Gpe0Base, GPE0_STS_OFFSET), GPE0_STS_CLEAR_ALL);
  CpuIo->IoWrite32(PeiServices, CpuIo, IoAddress(Gpe0Base, GPE0_EN_OFFSET), GPE0_EN_GPE6);
  CpuIo->IoWrite16(PeiServices, CpuIo, IoAddress(Pm1EvtBase, PM1_STS_OFFSET), PM1_STS_CLEAR_WAKE);
  CpuIo->IoWrite16(PeiServices, CpuIo, IoAddress(Pm1CntBase, PM1_CNT_OFFSET), PM1_CNT_ENTER_S3);

  // Still running: the chipset did not sleep. PEI goes on.
  return EFI_SUCCESS;
}
