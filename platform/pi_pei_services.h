// The PEI services table and the CPU I/O PPI, member for member in the order
// of the PI standard (volume 1), so that every offset is where a PEI
// Foundation puts it. Members the module never calls keep their standard
// prototypes all the same: the layout is the contract.
#ifndef PLATFORM_PI_PEI_SERVICES_H_
#define PLATFORM_PI_PEI_SERVICES_H_

#include "platform/pi_base.h"

// Named ahead of their definitions because the dependency runs both ways: most service prototypes
// take an EFI_PEI_SERVICES **, while the table itself is built from those prototypes' pointer
// types.
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_CPU_IO_PPI EFI_PEI_CPU_IO_PPI;

// Opaque to this module: only their pointers appear in the tables below.
typedef struct _EFI_GUID EFI_GUID;
// platform/pi_ppi.h repeats this typedef next to the full definition. C++ accepts a repeated
// typedef that names the same type, so both headers can be included together in either order.
typedef struct _EFI_PEI_PPI_DESCRIPTOR EFI_PEI_PPI_DESCRIPTOR;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;
// The table points to this one directly, through PciCfg. An incomplete type is enough for that,
// since the size of a pointer does not depend on what it points to.
typedef struct _EFI_PEI_PCI_CFG2_PPI EFI_PEI_PCI_CFG2_PPI;
typedef struct _EFI_STATUS_CODE_DATA EFI_STATUS_CODE_DATA;
typedef struct _EFI_FV_FILE_INFO EFI_FV_FILE_INFO;
typedef struct _EFI_FV_FILE_INFO2 EFI_FV_FILE_INFO2;
typedef struct _EFI_FV_INFO EFI_FV_INFO;
// A plain VOID * like EFI_PEI_FILE_HANDLE, so the compiler does not notice a volume handle passed
// where a file handle belongs.
typedef VOID *EFI_PEI_FV_HANDLE;
typedef UINT32 EFI_BOOT_MODE;
typedef UINT32 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
// 64 bits even on IA-32, where a pointer has 32. Passed by value it fills two stack slots under
// cdecl, and an output such as the one of AllocatePages needs eight bytes of storage.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT32 EFI_MEMORY_TYPE;
typedef UINT32 EFI_RESET_TYPE;

// ---- PEI services -------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
    IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_GUID *Guid, IN UINTN Instance,
    IN OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL, IN OUT VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(
    IN CONST EFI_PEI_SERVICES **PeiServices, OUT EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(
    IN CONST EFI_PEI_SERVICES **PeiServices, OUT VOID **HobList);
// Length is 16 bits wide, so a single HOB cannot exceed 0xFFFF bytes.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 Type, IN UINT16 Length,
    IN OUT VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Instance,
    OUT EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle is read as well as written: a null handle starts the search and the handle found last
// continues it, so the caller keeps the same variable from call to call.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_FV_FILETYPE SearchType,
    IN CONST EFI_PEI_FV_HANDLE FvHandle, IN OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_SECTION_TYPE SectionType,
    IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PHYSICAL_ADDRESS MemoryBegin,
    IN UINT64 MemoryLength);
// Pages counts units of 4 KiB, not bytes: 3 pages are 0x3000 bytes.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
    OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Size, OUT VOID **Buffer);
// CopyMem and SetMem take no PeiServices and return no status. Adding the table pointer for
// symmetry would shift each argument by one place and break the call.
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_STATUS_CODE_TYPE Type,
    IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
    IN CONST EFI_STATUS_CODE_DATA *Data OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(IN CONST EFI_PEI_SERVICES **PeiServices);
// This prototype and the next three also leave out PeiServices; their first argument is the file
// name or the handle itself.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(
    IN CONST EFI_GUID *FileName, IN EFI_PEI_FV_HANDLE VolumeHandle,
    OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(
    IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(
    IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_FV_INFO *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(IN EFI_PEI_FILE_HANDLE FileHandle);
// SectionInstance sits between the type and the handle, so this is not the older section search
// with arguments added at the end.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_SECTION_TYPE SectionType,
    IN UINTN SectionInstance, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData,
    OUT UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(
    IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO2 *FileInfo);
// Returns nothing and takes no PeiServices, unlike EFI_PEI_RESET_SYSTEM, so the two reset pointers
// cannot stand in for each other.
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(
    IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
    IN VOID *ResetData OPTIONAL);
// Memory is passed by value here, while AllocatePages returns it through a pointer.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);

// Past the header each member is one pointer, so on IA-32 a member sits at 0x18 + 4 * index:
// InstallPpi (0) at 0x18, LocatePpi (2) at 0x20, CpuIo (18) at 0x60. Adding or removing a member
// shifts all the later ones, and calls through them would reach the wrong service.
struct _EFI_PEI_SERVICES {
  // Made of fixed-width fields only, so it takes 24 bytes on both architectures and the first
  // service starts at 0x18 on either, with no padding.
  EFI_TABLE_HEADER Hdr;
  // PPI functions
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  // Boot mode functions
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  // HOB functions
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  // Firmware volume functions
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  // PEI memory functions
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  // Status code
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  // Reset
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // I/O abstractions, installed by the PEIMs that publish them
  EFI_PEI_CPU_IO_PPI *CpuIo;
  // Like CpuIo, this points to a table of functions and is not itself a function, so a call
  // through it takes one more load.
  EFI_PEI_PCI_CFG2_PPI *PciCfg;
  // Later additions
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  // Appended instead of replacing ResetSystem, which keeps its place at 0x5C on IA-32.
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  // The last member, at 0x84 on IA-32, which makes the whole table 0x88 bytes long there.
  EFI_PEI_FREE_PAGES FreePages;
};

// ---- CPU I/O PPI --------------------------------------------------------

typedef enum {
  // The values form three groups of four, so the low two bits give the element size as a power of
  // two: EfiPeiCpuIoWidthFifoUint16 is 5, 5 & 3 is 1, and an element has 2 bytes. The numbers
  // cross the call boundary, so their order is part of the interface.
  EfiPeiCpuIoWidthUint8,
  EfiPeiCpuIoWidthUint16,
  EfiPeiCpuIoWidthUint32,
  EfiPeiCpuIoWidthUint64,
  // Fifo widths keep the address fixed while the buffer advances, as repeated access to one data
  // port needs.
  EfiPeiCpuIoWidthFifoUint8,
  EfiPeiCpuIoWidthFifoUint16,
  EfiPeiCpuIoWidthFifoUint32,
  EfiPeiCpuIoWidthFifoUint64,
  // Fill widths do the reverse: the address advances while the same buffer element is used again.
  EfiPeiCpuIoWidthFillUint8,
  EfiPeiCpuIoWidthFillUint16,
  EfiPeiCpuIoWidthFillUint32,
  EfiPeiCpuIoWidthFillUint64,
  // 12, one past the last usable width: a bound for range checks, not a width to pass.
  EfiPeiCpuIoWidthMaximum
} EFI_PEI_CPU_IO_PPI_WIDTH;

// Count is in elements of Width, not bytes: a Count of 4 with EfiPeiCpuIoWidthUint16 moves 8
// bytes. Buffer is the destination for Read and the source for Write, hence IN OUT.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_MEM)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN EFI_PEI_CPU_IO_PPI_WIDTH Width, IN UINT64 Address, IN UINTN Count, IN OUT VOID *Buffer);

// The PPI embeds two of these by value, not by pointer, so together they put four pointers ahead
// of IoRead8.
typedef struct {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
} EFI_PEI_CPU_IO_PPI_ACCESS;

// The value read is the return value, so there is no status with which to report a failure.
// Address is 64 bits wide even for a port number.
typedef UINT8(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ8)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address);
typedef UINT16(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ16)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address);
typedef UINT32(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ32)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address);
// On IA-32 a 64-bit result comes back in EDX:EAX, where the narrower reads use AL, AX or EAX.
typedef UINT64(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ64)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address);
// On IA-32 the 64-bit Address takes two stack slots, so on entry Data is at ESP + 0x14, after the
// return address, PeiServices, This and both halves of Address. On x86-64 all four arguments
// travel in registers.
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE8)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address, IN UINT8 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE16)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address, IN UINT16 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE32)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address, IN UINT32 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE64)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address, IN UINT64 Data);
// The memory accessors have the same signatures as the port ones, so to the compiler they are the
// same types. Only the member chosen in the PPI separates a memory access from a port access.
typedef UINT8(EFIAPI *EFI_PEI_CPU_IO_PPI_MEM_READ8)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address);
typedef UINT16(EFIAPI *EFI_PEI_CPU_IO_PPI_MEM_READ16)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address);
typedef UINT32(EFIAPI *EFI_PEI_CPU_IO_PPI_MEM_READ32)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address);
typedef UINT64(EFIAPI *EFI_PEI_CPU_IO_PPI_MEM_READ64)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_MEM_WRITE8)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address, IN UINT8 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_MEM_WRITE16)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address, IN UINT16 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_MEM_WRITE32)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address, IN UINT32 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_MEM_WRITE64)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_PEI_CPU_IO_PPI *This,
    IN UINT64 Address, IN UINT64 Data);

// Twenty pointers with no header in front. The order has a trap: Mem comes before Io in the two
// access pairs, but the single-access members put the Io group first.
struct _EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;
  EFI_PEI_CPU_IO_PPI_IO_READ8 IoRead8;
  EFI_PEI_CPU_IO_PPI_IO_READ16 IoRead16;
  EFI_PEI_CPU_IO_PPI_IO_READ32 IoRead32;
  EFI_PEI_CPU_IO_PPI_IO_READ64 IoRead64;
  EFI_PEI_CPU_IO_PPI_IO_WRITE8 IoWrite8;
  EFI_PEI_CPU_IO_PPI_IO_WRITE16 IoWrite16;
  EFI_PEI_CPU_IO_PPI_IO_WRITE32 IoWrite32;
  EFI_PEI_CPU_IO_PPI_IO_WRITE64 IoWrite64;
  EFI_PEI_CPU_IO_PPI_MEM_READ8 MemRead8;
  EFI_PEI_CPU_IO_PPI_MEM_READ16 MemRead16;
  EFI_PEI_CPU_IO_PPI_MEM_READ32 MemRead32;
  EFI_PEI_CPU_IO_PPI_MEM_READ64 MemRead64;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE8 MemWrite8;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE16 MemWrite16;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE32 MemWrite32;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE64 MemWrite64;
};

// The offsets the module's code depends on. The IA-32 figures are the ones
// the shipped image bakes in; the x86-64 figures keep the host build honest.
#if defined(__i386__)
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, CpuIo) == 0x60, "CpuIo on IA-32");
// Mem and Io hold two pointers each: 4 * 4 = 0x10.
static_assert(__builtin_offsetof(EFI_PEI_CPU_IO_PPI, IoRead8) == 0x10, "IoRead8 on IA-32");
// The four IoRead members add another 0x10 bytes.
static_assert(__builtin_offsetof(EFI_PEI_CPU_IO_PPI, IoWrite8) == 0x20, "IoWrite8 on IA-32");
static_assert(__builtin_offsetof(EFI_PEI_CPU_IO_PPI, IoWrite16) == 0x24, "IoWrite16 on IA-32");
static_assert(__builtin_offsetof(EFI_PEI_CPU_IO_PPI, IoWrite32) == 0x28, "IoWrite32 on IA-32");
// Catches a member added or dropped after IoWrite32, which the offset checks above cannot notice.
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 0x50, "CPU I/O PPI size on IA-32");
#elif defined(__x86_64__)
// The same 18 pointers follow the header, now 8 bytes each: 0x18 + 18 * 8 = 0xA8. It is not twice
// the IA-32 offset because the header does not grow.
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, CpuIo) == 0xA8, "CpuIo on X64");
// The PPI holds nothing but pointers, so its offsets here are exactly double the IA-32 ones.
static_assert(__builtin_offsetof(EFI_PEI_CPU_IO_PPI, IoRead8) == 0x20, "IoRead8 on X64");
static_assert(__builtin_offsetof(EFI_PEI_CPU_IO_PPI, IoWrite8) == 0x40, "IoWrite8 on X64");
static_assert(__builtin_offsetof(EFI_PEI_CPU_IO_PPI, IoWrite16) == 0x48, "IoWrite16 on X64");
static_assert(__builtin_offsetof(EFI_PEI_CPU_IO_PPI, IoWrite32) == 0x50, "IoWrite32 on X64");
#endif

#endif  // PLATFORM_PI_PEI_SERVICES_H_
