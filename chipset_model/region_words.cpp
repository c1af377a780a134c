#include "chipset_model/region_words.h"

#include <fmt/format.h>

namespace s3wake {

std::string RegionText(std::uint64_t address, GuestRegion region, const std::string &member) {
  const std::string at = fmt::format("0x{:08X}", address);
  switch (region) {
    case GuestRegion::kOther: return at;
    case GuestRegion::kImage: return at + ", inside the image";
    case GuestRegion::kPeiServicesPointer: return at + ", the PeiServices pointer";
    case GuestRegion::kServicesHeader: return at + ", EFI_PEI_SERVICES.Hdr";
    case GuestRegion::kServicesMember: return at + ", EFI_PEI_SERVICES." + member;
    case GuestRegion::kCpuIoMember: return at + ", EFI_PEI_CPU_IO_PPI." + member;
    case GuestRegion::kFileHandle: return at + ", through the FileHandle";
    case GuestRegion::kFoundationTables: return at + ", the PEI Foundation's tables";
  }
  return at;
}

}  // namespace s3wake
