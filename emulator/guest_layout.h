// The emulated machine's memory map. The harness (the PEI Foundation's
// tables, one stub per service and PPI member, the stack and the page the
// image returns to) is one block at a movable base, kept in the same shape
// wherever it goes, so that an image may sit at any base its file names:
// low (lld-link's default 0x00400000) or in a flash window.
#ifndef EMULATOR_GUEST_LAYOUT_H_
#define EMULATOR_GUEST_LAYOUT_H_

#include <cstdint>
#include <string>

#include <llvm/Support/Error.h>

#include "chipset_model/breach.h"
#include "emulator/pe_image.h"

namespace s3wake {

constexpr std::uint32_t kPage = 0x1000;
// The stack: the caller's frame (return address and two arguments) at the
// top, everything below the entry esp the image's to use.
constexpr std::uint32_t kStackSize = 0x10000;
// Each stub is a lone `ret` at its own 16-byte slot: the hook does the work.
constexpr std::uint32_t kStubSize = 16;

struct GuestLayout {
  std::uint32_t LoadAddress = 0;
  std::uint32_t MapFirst = 0;  // the image's first mapped page
  std::uint32_t MapLast = 0;   // the last byte of its last mapped page
  std::uint32_t SizeOfImage = 0;
  // PEI Foundation data, mapped read-only: the PeiServices slot (what the
  // EFI_PEI_SERVICES ** points at), the services table, the CPU I/O PPI.
  std::uint32_t TablesPage = 0, PeiServicesSlot = 0, ServicesTable = 0, CpuIoPpi = 0;
  std::uint32_t StubsPage = 0, PpiStubs = 0, ServiceStubs = 0;
  std::uint32_t StackBase = 0, EntryEsp = 0;
  std::uint32_t ReturnPage = 0;  // the image returns to a `hlt` here
  std::uint32_t FileHandle = 0;  // never mapped: any touch of it faults

  bool InImage(std::uint64_t address) const {
    return address >= LoadAddress && address < std::uint64_t{LoadAddress} + SizeOfImage;
  }
};

// The map for `image` loaded at `load`: the harness where the image is not.
// An error when the image would run past 4 GiB there.
llvm::Expected<GuestLayout> LayOutGuest(const PeImage &image, std::uint32_t load);

// What lies at a guest address, and the table member there when it is one.
GuestRegion RegionOf(const GuestLayout &layout, std::uint64_t address, std::string *member);

// "0xfffc0280, inside the image", "0x00100118, EFI_PEI_SERVICES.GetBootMode",
// "0xbadf0000, through the FileHandle", ...: what a fault touched.
std::string DescribeAddress(const GuestLayout &layout, std::uint64_t address);

}  // namespace s3wake

#endif  // EMULATOR_GUEST_LAYOUT_H_
