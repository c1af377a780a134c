// TEST FIXTURE, NOT SHIPPED. A PEIM that plays the platform's part in the
// QEMU boot tests: the IA-32 OVMF images we boot publish no CPU I/O PPI (the
// PEI core's built-in one does nothing) and nobody installs
// gEfiPeiCpuIoPpiInstalledGuid, so S3WakeFilterPei, whose depex waits for
// that GUID, would never be dispatched. This module
//   1. points (*PeiServices)->CpuIo at a CPU I/O PPI whose port members
//      make real in/out accesses, and
//   2. installs gEfiPeiCpuIoPpiInstalledGuid.
//
// Port addresses above 0xFFFF: x86 I/O space is 64 KiB, so such an address
// names no port. We make no bus cycle for it: a read returns all ones, as a
// port where nothing decodes would, and a write is dropped. Truncating to 16
// bits instead would turn, say, a read of 0x10000 into a read of port 0x0000
// (DMA channel 0, whose flip-flop toggles on every access): an access the
// caller never asked for, on a device it never meant. A multi-byte access
// that starts at or below 0xFFFF but runs past it is made as asked; the CPU
// puts it on the bus the same way.
//
// Where things live: the PPI and its descriptor are const, so they sit in
// the image's .rdata. The image is placed (rebased through its relocation
// directory) at the address where it lies in the PEI firmware volume, so the
// pointers inside them are right in place, before and after PEI moves to
// permanent memory (the PEI FV stays where SEC put it), and again on S3
// resume, when SEC unpacks the same bytes to the same address.
#include "platform/pi_pei_services.h"
#include "platform/pi_ppi.h"

namespace {

constexpr UINT64 kIoSpaceLast = 0xFFFF;
constexpr EFI_STATUS kInvalidParameter = EFI_ERROR_BIT | 2;  // EFI_INVALID_PARAMETER

// ---- Port and memory cycles -------------------------------------------------

inline UINT8 In8(UINT16 port) {
  UINT8 v;
  __asm__ volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
inline UINT16 In16(UINT16 port) {
  UINT16 v;
  __asm__ volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
inline UINT32 In32(UINT16 port) {
  UINT32 v;
  __asm__ volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void Out8(UINT16 port, UINT8 v) { __asm__ volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
inline void Out16(UINT16 port, UINT16 v) { __asm__ volatile("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
inline void Out32(UINT16 port, UINT32 v) { __asm__ volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }

// One port access of 1, 2 or 4 bytes; 8 bytes as two dword accesses, low
// first (x86 has no 64-bit port access).
UINT64 PortRead(UINT64 address, unsigned bytes) {
  if (address > kIoSpaceLast) return ~UINT64{0} >> (64 - 8 * bytes);
  const UINT16 port = static_cast<UINT16>(address);
  switch (bytes) {
    case 1: return In8(port);
    case 2: return In16(port);
    case 4: return In32(port);
    default: return PortRead(address, 4) | PortRead(address + 4, 4) << 32;
  }
}

void PortWrite(UINT64 address, unsigned bytes, UINT64 value) {
  if (address > kIoSpaceLast) return;
  const UINT16 port = static_cast<UINT16>(address);
  switch (bytes) {
    case 1: Out8(port, static_cast<UINT8>(value)); break;
    case 2: Out16(port, static_cast<UINT16>(value)); break;
    case 4: Out32(port, static_cast<UINT32>(value)); break;
    default:
      PortWrite(address, 4, value & 0xFFFFFFFFu);
      PortWrite(address + 4, 4, value >> 32);
      break;
  }
}

UINT64 MemoryRead(UINT64 address, unsigned bytes) {
  const UINTN p = static_cast<UINTN>(address);
  switch (bytes) {
    case 1: return *reinterpret_cast<volatile UINT8 *>(p);
    case 2: return *reinterpret_cast<volatile UINT16 *>(p);
    case 4: return *reinterpret_cast<volatile UINT32 *>(p);
    default: return *reinterpret_cast<volatile UINT64 *>(p);
  }
}

void MemoryWrite(UINT64 address, unsigned bytes, UINT64 value) {
  const UINTN p = static_cast<UINTN>(address);
  switch (bytes) {
    case 1: *reinterpret_cast<volatile UINT8 *>(p) = static_cast<UINT8>(value); break;
    case 2: *reinterpret_cast<volatile UINT16 *>(p) = static_cast<UINT16>(value); break;
    case 4: *reinterpret_cast<volatile UINT32 *>(p) = static_cast<UINT32>(value); break;
    default: *reinterpret_cast<volatile UINT64 *>(p) = value; break;
  }
}

// Little-endian loads and stores of the caller's buffer, byte by byte: the
// buffer need not be aligned.
UINT64 LoadBuffer(const UINT8 *p, unsigned bytes) {
  UINT64 v = 0;
  for (unsigned i = bytes; i-- > 0;) v = v << 8 | p[i];
  return v;
}
void StoreBuffer(UINT8 *p, unsigned bytes, UINT64 v) {
  for (unsigned i = 0; i < bytes; ++i, v >>= 8) p[i] = static_cast<UINT8>(v);
}

// The Io and Mem block members: Count accesses of the width; a Fifo width
// keeps the address, a Fill width keeps the buffer position.
EFI_STATUS Transfer(bool io, bool write, EFI_PEI_CPU_IO_PPI_WIDTH width, UINT64 address,
                    UINTN count, VOID *buffer) {
  if (width >= EfiPeiCpuIoWidthMaximum || buffer == nullptr) return kInvalidParameter;
  const unsigned kind = static_cast<unsigned>(width) / 4;  // 0 normal, 1 fifo, 2 fill
  const unsigned bytes = 1u << (static_cast<unsigned>(width) % 4);
  const UINT64 address_step = kind == 1 ? 0 : bytes;
  const UINTN buffer_step = kind == 2 ? 0 : bytes;
  UINT8 *p = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < count; ++i, address += address_step, p += buffer_step) {
    if (write) {
      const UINT64 v = LoadBuffer(p, bytes);
      io ? PortWrite(address, bytes, v) : MemoryWrite(address, bytes, v);
    } else {
      StoreBuffer(p, bytes, io ? PortRead(address, bytes) : MemoryRead(address, bytes));
    }
  }
  return EFI_SUCCESS;
}

// ---- The PPI's members ------------------------------------------------------

#define PPI_ARGS CONST EFI_PEI_SERVICES **, CONST EFI_PEI_CPU_IO_PPI *

EFI_STATUS EFIAPI MemRead(PPI_ARGS, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN n, VOID *b) {
  return Transfer(false, false, w, a, n, b);
}
EFI_STATUS EFIAPI MemWrite(PPI_ARGS, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN n, VOID *b) {
  return Transfer(false, true, w, a, n, b);
}
EFI_STATUS EFIAPI IoRead(PPI_ARGS, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN n, VOID *b) {
  return Transfer(true, false, w, a, n, b);
}
EFI_STATUS EFIAPI IoWrite(PPI_ARGS, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN n, VOID *b) {
  return Transfer(true, true, w, a, n, b);
}

UINT8 EFIAPI IoRead8(PPI_ARGS, UINT64 a) { return static_cast<UINT8>(PortRead(a, 1)); }
UINT16 EFIAPI IoRead16(PPI_ARGS, UINT64 a) { return static_cast<UINT16>(PortRead(a, 2)); }
UINT32 EFIAPI IoRead32(PPI_ARGS, UINT64 a) { return static_cast<UINT32>(PortRead(a, 4)); }
UINT64 EFIAPI IoRead64(PPI_ARGS, UINT64 a) { return PortRead(a, 8); }
VOID EFIAPI IoWrite8(PPI_ARGS, UINT64 a, UINT8 v) { PortWrite(a, 1, v); }
VOID EFIAPI IoWrite16(PPI_ARGS, UINT64 a, UINT16 v) { PortWrite(a, 2, v); }
VOID EFIAPI IoWrite32(PPI_ARGS, UINT64 a, UINT32 v) { PortWrite(a, 4, v); }
VOID EFIAPI IoWrite64(PPI_ARGS, UINT64 a, UINT64 v) { PortWrite(a, 8, v); }
UINT8 EFIAPI MemRead8(PPI_ARGS, UINT64 a) { return static_cast<UINT8>(MemoryRead(a, 1)); }
UINT16 EFIAPI MemRead16(PPI_ARGS, UINT64 a) { return static_cast<UINT16>(MemoryRead(a, 2)); }
UINT32 EFIAPI MemRead32(PPI_ARGS, UINT64 a) { return static_cast<UINT32>(MemoryRead(a, 4)); }
UINT64 EFIAPI MemRead64(PPI_ARGS, UINT64 a) { return MemoryRead(a, 8); }
VOID EFIAPI MemWrite8(PPI_ARGS, UINT64 a, UINT8 v) { MemoryWrite(a, 1, v); }
VOID EFIAPI MemWrite16(PPI_ARGS, UINT64 a, UINT16 v) { MemoryWrite(a, 2, v); }
VOID EFIAPI MemWrite32(PPI_ARGS, UINT64 a, UINT32 v) { MemoryWrite(a, 4, v); }
VOID EFIAPI MemWrite64(PPI_ARGS, UINT64 a, UINT64 v) { MemoryWrite(a, 8, v); }

#undef PPI_ARGS

const EFI_PEI_CPU_IO_PPI kCpuIoPpi = {
    {MemRead, MemWrite}, {IoRead, IoWrite},
    IoRead8, IoRead16, IoRead32, IoRead64, IoWrite8, IoWrite16, IoWrite32, IoWrite64,
    MemRead8, MemRead16, MemRead32, MemRead64, MemWrite8, MemWrite16, MemWrite32, MemWrite64,
};

const EFI_GUID kCpuIoPpiInstalledGuid = EFI_PEI_CPU_IO_PPI_INSTALLED_GUID;

// The interface pointer is the PPI itself: some cores refuse a null one.
const EFI_PEI_PPI_DESCRIPTOR kCpuIoPpiInstalled = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&kCpuIoPpiInstalledGuid),
    const_cast<EFI_PEI_CPU_IO_PPI *>(&kCpuIoPpi)};

}  // namespace

extern "C" EFI_STATUS EFIAPI CpuIoProviderEntry(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                IN CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  // The table is the PEI core's, writable; it hands it out as const.
  const_cast<EFI_PEI_SERVICES *>(*PeiServices)->CpuIo = const_cast<EFI_PEI_CPU_IO_PPI *>(&kCpuIoPpi);
  return (*PeiServices)->InstallPpi(PeiServices, &kCpuIoPpiInstalled);
}
