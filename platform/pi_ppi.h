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

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor on IA-32");
#endif

#endif  // PLATFORM_PI_PPI_H_
