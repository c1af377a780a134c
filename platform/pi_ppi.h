// The PPI descriptor of the PI standard (volume 1), for PEIMs
// that publish a PPI. The wake filter publishes none; the test-only CPU I/O
// provider does.
#ifndef PLATFORM_PI_PPI_H_
#define PLATFORM_PI_PPI_H_

#include "platform/pi_base.h"

// Flags of a PPI descriptor: the type of entry, and the mark on the last one.
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

struct _EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
};
typedef struct _EFI_PEI_PPI_DESCRIPTOR EFI_PEI_PPI_DESCRIPTOR;

// gEfiPeiCpuIoPpiInstalledGuid: installed by the platform once the CpuIo
// member of the services table is a working CPU I/O PPI.
#define EFI_PEI_CPU_IO_PPI_INSTALLED_GUID \
  {0xE6AF1F7B, 0xFC3F, 0x46DA, {0xA8, 0x28, 0xA3, 0xB4, 0x57, 0xA4, 0x42, 0x82}}

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor on IA-32");
#endif

#endif  // PLATFORM_PI_PPI_H_
