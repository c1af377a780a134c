// Base types of UEFI Platform Initialization firmware, as the PI and UEFI
// standards define them. Only what the PEI module and its harness need.
//
// No library headers: the module is built freestanding, so the fixed-width
// types come from the compiler's own predefined macros.
#ifndef PLATFORM_PI_BASE_H_
#define PLATFORM_PI_BASE_H_

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef __UINTPTR_TYPE__ UINTN;
typedef unsigned char BOOLEAN;
typedef void VOID;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2, "UEFI fixed widths");
static_assert(sizeof(UINT32) == 4 && sizeof(UINT64) == 8, "UEFI fixed widths");
static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is the native width");

#define IN
#define OUT
#define OPTIONAL
#define CONST const

// The UEFI calling convention: cdecl on IA-32, the Microsoft x64 convention
// on x86-64 (so the host build calls through the same ABI a PEI Foundation
// built for X64 would use).
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#elif defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#error "IA-32 and x86-64 only"
#endif

typedef UINTN EFI_STATUS;

// Error codes carry the top bit of UINTN: 0x80000006 on IA-32.
#define EFI_ERROR_BIT ((EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1))
#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6)

typedef VOID *EFI_PEI_FILE_HANDLE;

// A 128-bit name: of a firmware file, a PPI, a section's encoding.
struct _EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
typedef struct _EFI_GUID EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// Common header of every UEFI/PI service table.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

#if defined(__i386__)
static_assert(EFI_NOT_READY == 0x80000006u, "EFI_NOT_READY on IA-32");
#endif

#endif  // PLATFORM_PI_BASE_H_
