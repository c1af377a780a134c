/*
 * Builds the page of PEI tables that the image sees, and decides which reads of that page the
 * contract allows. TablesPage fills in the services table and the CPU I/O PPI, with pointers to
 * stubs for the callable members; PermittedTableRead tests an access against the same layout
 * addresses and member lists. The compile-time checks tie those lists to the platform structs, so
 * a list that drifts from them at a checked point stops the build.
 */
#include "emulator/pei_contract.h"

#include <cstddef>
#include <cstring>

#include "platform/pi_pei_services.h"

namespace s3wake {
namespace {

// The layouts above restate platform/'s structs as member lists; these
// checks hold them to the structs. Every member is a pointer, so a member's
// IA-32 offset is the header plus four bytes per member before it, and the
// order is the same on the host: the host's offsets, in pointers, say it.
constexpr std::size_t kPointer = sizeof(void *);
// Turns a host offset into a member index, whatever the host's pointer size. With the 24-byte
// header, GetBootMode is at 56 on a 64-bit host, (56 - 24) / 8 = 4, and at 40 on IA-32, (40 - 24)
// / 4 = 4.
constexpr std::size_t ServiceSlot(std::size_t host_offset) {
  return (host_offset - sizeof(EFI_TABLE_HEADER)) / kPointer;
}
static_assert(sizeof(EFI_TABLE_HEADER) == kServicesMembersOffset, "the services table's header");
// The total size catches a member missing from the list or added to it; the slots checked below
// catch one that shifts the members after it.
static_assert(sizeof(EFI_PEI_SERVICES) == sizeof(EFI_TABLE_HEADER) + kServiceMembers.size() * kPointer,
              "every member of EFI_PEI_SERVICES is in kServiceMembers");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, InstallPpi)) == 0, "InstallPpi");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, GetBootMode)) == 4, "GetBootMode");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume)) == 8, "FfsFindNextVolume");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, InstallPeiMemory)) == 11, "InstallPeiMemory");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, ReportStatusCode)) == 16, "ReportStatusCode");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, ResetSystem)) == 17, "ResetSystem");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, CpuIo)) == kCpuIoMember, "CpuIo");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, PciCfg)) == kPciCfgMember, "PciCfg");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, FfsFindFileByName)) == 20, "FfsFindFileByName");
static_assert(ServiceSlot(offsetof(EFI_PEI_SERVICES, FreePages)) == kServiceMembers.size() - 1, "FreePages last");

// The PPI has no header, so its first member is slot 0.
constexpr std::size_t PpiSlot(std::size_t host_offset) { return host_offset / kPointer; }
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == kPpiMembers.size() * kPointer,
              "every member of EFI_PEI_CPU_IO_PPI is in kPpiMembers");
// Mem and Io are nested structs, so their offsets are those of their first member, Read.
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, Mem))] == IoOp::kMemRead, "Mem.Read");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, Io))] == IoOp::kIoRead, "Io.Read");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, IoRead8))] == IoOp::kIoRead8, "IoRead8");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, IoRead64))] == IoOp::kIoRead64, "IoRead64");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, IoWrite8))] == IoOp::kIoWrite8, "IoWrite8");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, IoWrite16))] == IoOp::kIoWrite16, "IoWrite16");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, IoWrite32))] == IoOp::kIoWrite32, "IoWrite32");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, IoWrite64))] == IoOp::kIoWrite64, "IoWrite64");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, MemRead8))] == IoOp::kMemRead8, "MemRead8");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, MemWrite8))] == IoOp::kMemWrite8, "MemWrite8");
static_assert(kPpiMembers[PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, MemWrite64))] == IoOp::kMemWrite64, "MemWrite64");
// The IA-32 offsets the module's code bakes in, as platform/ pins them.
static_assert(kServicesMembersOffset + 4 * kCpuIoMember == 0x60, "CpuIo at 0x60 on IA-32");
static_assert(4 * PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, IoRead8)) == 0x10, "IoRead8 at 0x10 on IA-32");
static_assert(4 * PpiSlot(offsetof(EFI_PEI_CPU_IO_PPI, IoWrite32)) == 0x28, "IoWrite32 at 0x28 on IA-32");

}  // namespace

// The array starts zeroed, so header fields and gaps not written below read as 0 in the guest.
// `put` takes guest addresses and does not check them: each must lie in the tables page with four
// bytes to spare.
std::array<std::uint8_t, kPage> TablesPage(const GuestLayout &g) {
  std::array<std::uint8_t, kPage> tables{};
  auto put = [&](std::uint32_t address, std::uint32_t value) { std::memcpy(&tables[address - g.TablesPage], &value, 4); };
  // The image is passed the slot's address, not the table's, and so reaches a service through two
  // loads.
  put(g.PeiServicesSlot, g.ServicesTable);
  put(g.ServicesTable + 0, 0x20494550);  // "PEI SERV"
  put(g.ServicesTable + 4, 0x56524553);
  put(g.ServicesTable + 8, (1u << 16) | 80);  // revision 1.80
  // The size the guest would see, with 4-byte pointers; the host's sizeof would be wrong on a
  // 64-bit host.
  put(g.ServicesTable + 12, kServicesMembersOffset + 4 * kServiceMembers.size());
  for (std::uint32_t i = 0; i < kServiceMembers.size(); ++i) {
    const std::uint32_t slot = g.ServicesTable + kServicesMembersOffset + 4 * i;
    if (i == kCpuIoMember) {
      put(slot, g.CpuIoPpi);
    } else if (i == kPciCfgMember) {
      put(slot, 0);  // no PCI configuration PPI in this machine
    } else {
      // Each member's stub sits at its own index, so the address reached tells which member was
      // called: GetBootMode, index 4, points 0x40 past ServiceStubs.
      put(slot, g.ServiceStubs + kStubSize * i);
    }
  }
  for (std::uint32_t i = 0; i < kPpiMembers.size(); ++i) put(g.CpuIoPpi + 4 * i, g.PpiStubs + kStubSize * i);
  return tables;
}

bool PermittedTableRead(const GuestLayout &g, std::uint32_t at, int size) {
  // Table entries are 4-byte pointers, so a narrower or wider read is refused even at a permitted
  // address.
  if (size != 4) return false;
  if (at == g.PeiServicesSlot) return true;
  if (at == g.ServicesTable + kServicesMembersOffset + 4 * kCpuIoMember) return true;
  // The range and alignment tests come first because they guard the index into kPpiMembers. An
  // offset of 0x10 gives index 4, IoRead8; 0x12 lies inside that same pointer and is refused.
  return at >= g.CpuIoPpi && at < g.CpuIoPpi + 4 * kPpiMembers.size() && (at - g.CpuIoPpi) % 4 == 0 &&
         IsPermittedMember(kPpiMembers[(at - g.CpuIoPpi) / 4]);
}

}  // namespace s3wake
