// The emulated machine's memory map. The harness (the PEI Foundation's
// tables, one stub per service and PPI member, the stack and the page the
// image returns to) is one block at a movable base, kept in the same shape
// wherever it goes, so that an image may sit at any base its file names:
// low (lld-link's default 0x00400000) or in a flash window.
#ifndef EMULATOR_GUEST_LAYOUT_H_
#define EMULATOR_GUEST_LAYOUT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <llvm/Support/Error.h>

#include "chipset_model/breach.h"
#include "emulator/pe_image.h"

namespace s3wake {

constexpr std::uint32_t kPage = 0x1000;
// The stack: the caller's frame (return address and two arguments) at the
// top, everything below the entry esp the image's to use. At most this much:
// a stack placed by hand stops short of whatever lies below it.
constexpr std::uint32_t kStackSize = 0x10000;
// The caller's frame: the return address, FileHandle and PeiServices.
constexpr std::uint32_t kCallerFrameBytes = 12;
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
  // The stack is StackSize bytes from StackBase; EntryEsp the esp the entry
  // is called with when a machine names none.
  std::uint32_t StackBase = 0, StackSize = kStackSize, EntryEsp = 0;
  std::uint32_t ReturnPage = 0;  // the image returns to a `hlt` here
  std::uint32_t FileHandle = 0;  // never mapped: any touch of it faults

  bool InImage(std::uint64_t address) const {
    return address >= LoadAddress && address < std::uint64_t{LoadAddress} + SizeOfImage;
  }
  // Whether a dispatch can be called with esp `esp` on this stack: 4-byte
  // aligned, the caller's frame inside it.
  bool OnStack(std::uint32_t esp) const {
    return esp % 4 == 0 && esp >= StackBase &&
           std::uint64_t{esp} + kCallerFrameBytes <= std::uint64_t{StackBase} + StackSize;
  }
};

// What else is mapped, which the pages of a stack placed by hand keep clear
// of: the image's pages, the PEI tables, the stubs, the page the image
// returns to and the FileHandle's page, each [First, End).
struct MappedPiece {
  const char *Name;
  std::uint64_t First, End;
};
std::array<MappedPiece, 5> StackNeighbours(const GuestLayout &layout);

// The map for `image` loaded at `load`: the harness where the image is not.
// With `entry_esp`, the stack where the entry is called with that esp: up
// to kStackSize below the caller's frame, stopping short of anything mapped
// beneath. An error when the image would run past 4 GiB, or the esp is not
// 4-byte aligned or its frame would lie on the image, the PEI tables, the
// stubs, the return page or the FileHandle.
llvm::Expected<GuestLayout> LayOutGuest(const PeImage &image, std::uint32_t load,
                                        std::optional<std::uint32_t> entry_esp = std::nullopt);

// The entry stacks a sweep runs at beside the layout's own: the seven esp
// values just below it, so that over the eight, bits 2, 3 and 4 of esp take
// every value. An `or` that stands in for an `add` to esp (or a mask that
// stands in for a subtraction) gives the same esp while those bits are clear
// at that point, and so passes at any one entry stack.
constexpr std::size_t kOtherEntryStacks = 7;
std::array<std::uint32_t, kOtherEntryStacks> OtherEntryStacks(const GuestLayout &layout);

// What lies at a guest address, and the table member there when it is one.
struct AddressRegion {
  GuestRegion Region = GuestRegion::kOther;
  std::string Member;  // empty unless Region is a table member
};
AddressRegion RegionOf(const GuestLayout &layout, std::uint64_t address);

// "0xfffc0280, inside the image", "0x00100118, EFI_PEI_SERVICES.GetBootMode",
// "0xbadf0000, through the FileHandle", ...: what a fault touched.
std::string DescribeAddress(const GuestLayout &layout, std::uint64_t address);

}  // namespace s3wake

#endif  // EMULATOR_GUEST_LAYOUT_H_
