// Small PEIM images, each wrong in exactly one way that only the binary can
// show. The image tests check that the emulator runner reports each fault.
// Built with the shipping image's flags; one FAULT_* define selects the
// fault. Every variant reads the PM I/O index port's neighbour the proper
// way first, so the runner has seen a good call before the bad one.
#include "platform/pi_pei_services.h"

namespace {

VOID
GoodAccess(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_CPU_IO_PPI *CpuIo)
{
  CpuIo->IoWrite8(PeiServices, CpuIo, 0xCD6, 0x60);
}

}  // namespace

#if defined(FAULT_WRITES_GLOBAL)
UINT32 DispatchCount;  // writable data: in a flash image it cannot change
#elif defined(FAULT_NEEDS_RELOCATION) || defined(FAULT_NEEDS_ITS_BASE_ON_ONE_BOARD)
// A table in the image, reached through its absolute address at the base.
const UINT16 Ports[] = {0xCD6, 0xCD7, 0x1201, 0x1202};
#endif

#if defined(FAULT_CALLEE_POPS)
// The wrong calling convention: stdcall pops its own arguments on return.
#define ENTRY_CONVENTION __attribute__((stdcall))
#else
#define ENTRY_CONVENTION EFIAPI
#endif

extern "C" EFI_STATUS ENTRY_CONVENTION
S3WakeFilterEntry(
  IN EFI_PEI_FILE_HANDLE FileHandle,
  IN CONST EFI_PEI_SERVICES **PeiServices
  )
{
  CONST EFI_PEI_CPU_IO_PPI *CpuIo = (*PeiServices)->CpuIo;
  GoodAccess(PeiServices, CpuIo);

#if defined(FAULT_DIRECT_OUT)
  __asm__ volatile("outb %%al, %%dx" : : "a"((UINT8)0x60), "d"((UINT16)0xCD6));
#elif defined(FAULT_DIRECT_IN)
  UINT8 Value;
  __asm__ volatile("inb %%dx, %%al" : "=a"(Value) : "d"((UINT16)0xCD7));
  CpuIo->IoWrite8(PeiServices, CpuIo, 0x80, Value);
#elif defined(FAULT_WRITES_GLOBAL)
  ++DispatchCount;
#elif defined(FAULT_READS_BOOT_MODE)
  EFI_BOOT_MODE BootMode;
  (*PeiServices)->GetBootMode(PeiServices, &BootMode);
#elif defined(FAULT_CALLS_IO_READ16)
  (void)CpuIo->IoRead16(PeiServices, CpuIo, 0x0804);
#elif defined(FAULT_WRONG_THIS)
  CpuIo->IoWrite8(PeiServices, nullptr, 0xCD6, 0x61);
#elif defined(FAULT_CLOBBERS_EBX)
  // ebx changed behind the compiler's back: it is callee-saved.
  __asm__ volatile("movl $0x12345678, %%ebx" : : :);
#elif defined(FAULT_WRITES_CALLER_FRAME)
  // [ebp + 8] is the FileHandle slot: the caller's, above the return address.
  static_cast<UINTN volatile *>(__builtin_frame_address(0))[2] = 0;
#elif defined(FAULT_TOUCHES_FILE_HANDLE)
  (void)*static_cast<volatile UINT8 *>(FileHandle);
#elif defined(FAULT_WRITES_SERVICES_TABLE)
  *const_cast<CONST EFI_PEI_SERVICES **volatile>(PeiServices) = nullptr;
#elif defined(FAULT_SETS_DIRECTION_FLAG)
  __asm__ volatile("std" : : : "memory");
  CpuIo->IoWrite8(PeiServices, CpuIo, 0xCD6, 0x61);
  __asm__ volatile("cld" : : : "memory");
#elif defined(FAULT_TRUSTS_UPPER_EAX)
  // Reads the result of IoRead8 as 32 bits: only al is defined.
  typedef UINT32(EFIAPI * WIDE_READ8)(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *, UINT64);
  WIDE_READ8 Read = reinterpret_cast<WIDE_READ8>(CpuIo->IoRead8);
  if (Read(PeiServices, CpuIo, 0x0805) == 0x0C) {
    CpuIo->IoWrite16(PeiServices, CpuIo, 0x0804, 0x2C00);
  }
#elif defined(FAULT_NEEDS_RELOCATION)
  for (UINT32 Index = 0; Index < 4; ++Index) {
    CpuIo->IoWrite8(PeiServices, CpuIo, *static_cast<const volatile UINT16 *>(&Ports[Index]), 0);
  }
#elif defined(FAULT_NEEDS_ITS_BASE_ON_ONE_BOARD)
  // Reaches its table by absolute address only when the board answers 0x5A,
  // an answer no decisive machine gives: elsewhere it differs on the
  // machines with that board alone.
  if (CpuIo->IoRead8(PeiServices, CpuIo, 0x1203) == 0x5A) {
    CpuIo->IoWrite8(PeiServices, CpuIo, *static_cast<const volatile UINT16 *>(&Ports[0]), 0);
  }
#elif defined(FAULT_WRITES_BELOW_ESP)
  // Keeps a value below esp across a CPU I/O call, which may overwrite it
  // (its own frame, an interrupt's): a compiler never does; code written by
  // hand, or a flipped bit, may.
  __asm__ volatile("movl $0x61, -0x20(%%esp)" : : : "memory");
  CpuIo->IoWrite8(PeiServices, CpuIo, 0xCD6, 0x61);
#elif defined(FAULT_DEEP_STACK)
  volatile UINT8 Scratch[256];
  for (UINT32 Index = 0; Index < sizeof(Scratch); ++Index) Scratch[Index] = 0;
  CpuIo->IoWrite8(PeiServices, CpuIo, 0xCD6, Scratch[7]);
#elif defined(FAULT_RETURNS_NOT_READY)
  // The board's answer passed up instead of being kept to itself.
  return EFI_NOT_READY;
#elif defined(FAULT_CALLEE_POPS)
  // Nothing else wrong: the fault is in how it returns.
#elif defined(FAULT_NEVER_RETURNS)
  volatile UINT32 Spin = 0;
  while (Spin == 0) {
  }
#elif defined(FAULT_CALLS_ON_CALLERS_STACK)
  // Calls IoWrite8 with esp moved up into the caller's frame, so that its
  // "arguments" would run past the top of the stack (the emulator's stack
  // ends at 0x00310000; this is a test of the emulator, not of a machine).
  __asm__ volatile("movl %%esp, %%ebx\n\t"
                   "movl $0x0030FFFC, %%esp\n\t"
                   "calll *%0\n\t"
                   "movl %%ebx, %%esp"
                   :
                   : "r"(CpuIo->IoWrite8)
                   : "ebx", "memory");
#elif defined(FAULT_DEAD_CODE)
  // A branch that no machine state reaches: port 0x80 never reads 0x5A.
  if (CpuIo->IoRead8(PeiServices, CpuIo, 0x80) == 0x5A) {
    CpuIo->IoWrite8(PeiServices, CpuIo, 0x80, 0xA5);
  }
#else
#error "select one FAULT_*"
#endif
  (void)FileHandle;
  return EFI_SUCCESS;
}
