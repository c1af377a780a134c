/*
 * Compares breach records and turns them into text. Tokens and sentences are both chosen by Kind,
 * which also decides what Address, Value and Expected mean: Address may be a memory address, a
 * port or the pointer a call was given. BreachText gives the whole finding and leans on RegionText
 * for memory accesses, while BreachAccessText gives just the place touched. The functions keep no
 * state and change no breach, so they can be called in any order.
 */
#include "chipset_model/breach.h"

#include <fmt/format.h>

#include "chipset_model/module_backend.h"

namespace s3wake {
namespace {

// Puts the address first and then what lies there, so BreachText can append it after "bytes of".
// Member is read for the two member regions alone; for the others it is left out of the text.
std::string RegionText(const Breach &b) {
  // The width of 10 counts the 0x prefix, so 0x1000 prints as 0x00001000. An address above 32 bits
  // is not cut; it prints wider.
  const std::string at = fmt::format("{:#010x}", b.Address);
  switch (b.Region) {
    case GuestRegion::kOther: return at;
    case GuestRegion::kImage: return at + ", inside the image";
    case GuestRegion::kPeiServicesPointer: return at + ", the PeiServices pointer";
    case GuestRegion::kServicesHeader: return at + ", EFI_PEI_SERVICES.Hdr";
    case GuestRegion::kServicesMember: return at + ", EFI_PEI_SERVICES." + b.Member;
    case GuestRegion::kCpuIoMember: return at + ", EFI_PEI_CPU_IO_PPI." + b.Member;
    case GuestRegion::kFileHandle: return at + ", through the FileHandle";
    case GuestRegion::kFoundationTables: return at + ", the PEI Foundation's tables";
  }
  return at;
}

}  // namespace

// Used to match breaches between runs whose load addresses differ. A 4-byte table read of one
// member matches the same read made at another address, because Address is left out for memory
// accesses. The fields compared first must agree for every kind; the switch then adds those that
// carry meaning for a particular kind.
bool Breach::SameAs(const Breach &o) const {
  if (Kind != o.Kind || Member != o.Member || Region != o.Region || Size != o.Size || Detail != o.Detail) {
    return false;
  }
  switch (Kind) {
    // Ports, values and registers do not move with the image.
    case BreachKind::kNoReturn:
    case BreachKind::kInterrupt:
    case BreachKind::kStatusNotSuccess: return Value == o.Value;
    // Address is a port number here, so it is part of what the image did and has to agree.
    case BreachKind::kInInstruction: return Address == o.Address;
    case BreachKind::kOutInstruction: return Address == o.Address && Value == o.Value;
    default: return true;
  }
}

// Tokens are what goes into JSON, so renaming one changes the output that readers of it match on.
// The switch has no default, which lets a compiler that checks enum switches point out a new kind
// without a token. The "?" is reached only by a value outside the enumerators.
const char *BreachToken(BreachKind kind) {
  switch (kind) {
    case BreachKind::kNoReturn: return "no_return";
    case BreachKind::kEmulationStopped: return "emulation_stopped";
    case BreachKind::kStoppedBeforeReturn: return "stopped_before_return";
    case BreachKind::kPeiServiceCalled: return "pei_service_called";
    case BreachKind::kStubPageJump: return "stub_page_jump";
    case BreachKind::kCpuIoDirectionFlag: return "cpu_io_direction_flag";
    case BreachKind::kCpuIoEspOffStack: return "cpu_io_esp_off_stack";
    case BreachKind::kCpuIoWrongPeiServices: return "cpu_io_wrong_pei_services";
    case BreachKind::kCpuIoWrongThis: return "cpu_io_wrong_this";
    case BreachKind::kCpuIoMemberForbidden: return "cpu_io_member_forbidden";
    case BreachKind::kCallerFrameWrite: return "caller_frame_write";
    case BreachKind::kTableRead: return "table_read";
    case BreachKind::kMemoryWrite: return "memory_write";
    case BreachKind::kMemoryRead: return "memory_read";
    case BreachKind::kMemoryFetch: return "memory_fetch";
    case BreachKind::kInInstruction: return "in_instruction";
    case BreachKind::kOutInstruction: return "out_instruction";
    case BreachKind::kInterrupt: return "interrupt";
    case BreachKind::kRegisterAtReturn: return "register_at_return";
    case BreachKind::kDirectionFlagAtReturn: return "direction_flag_at_return";
    case BreachKind::kStatusNotSuccess: return "status_not_success";
  }
  return "?";
}

// Follows the same pattern as BreachToken: one fixed word per region, and "?" for a value that is
// no enumerator.
const char *RegionToken(GuestRegion region) {
  switch (region) {
    case GuestRegion::kOther: return "other";
    case GuestRegion::kImage: return "image";
    case GuestRegion::kPeiServicesPointer: return "pei_services_pointer";
    case GuestRegion::kServicesHeader: return "services_header";
    case GuestRegion::kServicesMember: return "services_member";
    case GuestRegion::kCpuIoMember: return "cpu_io_member";
    case GuestRegion::kFileHandle: return "file_handle";
    case GuestRegion::kFoundationTables: return "foundation_tables";
  }
  return "?";
}

// Each case reads just the fields its kind fills, so a breach must be recorded with the fields
// listed beside its kind in the enum. A field left at its default is printed as zero or as an
// empty name, not reported as absent.
std::string BreachText(const Breach &b) {
  switch (b.Kind) {
    case BreachKind::kNoReturn:
      // Value is the instruction limit; a limit of 1 gives "1 instruction" and 0 or 2 gives the
      // plural.
      return fmt::format("does not return within {} instruction{}", b.Value, b.Value == 1 ? "" : "s");
    case BreachKind::kEmulationStopped: return "emulation stopped: " + b.Detail;
    case BreachKind::kStoppedBeforeReturn: return "stopped before the return";
    case BreachKind::kPeiServiceCalled: return "called PEI service " + b.Member;
    case BreachKind::kStubPageJump: return fmt::format("jumped into the stub page at {:#010x}", b.Address);
    case BreachKind::kCpuIoDirectionFlag: return fmt::format("called {} with the direction flag set", b.Member);
    // Address holds the esp value at the call, not an address that was accessed.
    case BreachKind::kCpuIoEspOffStack: return fmt::format("called {} with esp {:#010x}, off the stack", b.Member, b.Address);
    case BreachKind::kCpuIoWrongPeiServices:
      return fmt::format("called {} with PeiServices {:#010x}, not {:#010x}", b.Member, b.Address, b.Expected);
    case BreachKind::kCpuIoWrongThis:
      return fmt::format("called {} with This {:#010x}, not the PPI at {:#010x}", b.Member, b.Address, b.Expected);
    case BreachKind::kCpuIoMemberForbidden: return "called CPU I/O member " + b.Member;
    case BreachKind::kCallerFrameWrite:
      return fmt::format("wrote {} bytes at {:#010x}, in the caller's frame", b.Size, b.Address);
    // Both reads share one wording; the region text is what tells a table member from other
    // memory.
    case BreachKind::kTableRead:
    case BreachKind::kMemoryRead: return fmt::format("read {} bytes of {}", b.Size, RegionText(b));
    case BreachKind::kMemoryWrite: return fmt::format("wrote {} bytes of {}", b.Size, RegionText(b));
    case BreachKind::kMemoryFetch: return fmt::format("jumped to {} bytes of {}", b.Size, RegionText(b));
    case BreachKind::kInInstruction:
      // Ports are padded to four digits where addresses get eight: port 0x80 prints as 0x0080.
      return fmt::format("executed `in` ({} bytes from port {:#06x}), bypassing CpuIo", b.Size, b.Address);
    case BreachKind::kOutInstruction:
      return fmt::format("executed `out` ({} bytes, {:#x} to port {:#06x}), bypassing CpuIo", b.Size, b.Value,
                         b.Address);
    case BreachKind::kInterrupt: return fmt::format("raised interrupt {}", b.Value);
    case BreachKind::kRegisterAtReturn:
      return fmt::format("returned with {} {:#010x}, not {:#010x}", b.Member, b.Value, b.Expected);
    case BreachKind::kDirectionFlagAtReturn: return "returned with DF set";
    case BreachKind::kStatusNotSuccess: return fmt::format("returned {}, not EFI_SUCCESS", DescribeStatus(b.Value));
  }
  return "?";
}

// Shorter than BreachText on purpose of place: it names the member called or the bytes and address
// touched, and leaves out why that was a breach. The five CPU I/O call kinds therefore give the
// same text for the same member.
std::string BreachAccessText(const Breach &b) {
  switch (b.Kind) {
    case BreachKind::kPeiServiceCalled: return "call of EFI_PEI_SERVICES." + b.Member;
    case BreachKind::kCpuIoDirectionFlag:
    case BreachKind::kCpuIoEspOffStack:
    case BreachKind::kCpuIoWrongPeiServices:
    case BreachKind::kCpuIoWrongThis:
    case BreachKind::kCpuIoMemberForbidden: return "call of EFI_PEI_CPU_IO_PPI." + b.Member;
    case BreachKind::kCallerFrameWrite: return fmt::format("write of {} bytes at {:#010x}", b.Size, b.Address);
    // The bare address is printed without its region, unlike in BreachText.
    case BreachKind::kTableRead:
    case BreachKind::kMemoryRead: return fmt::format("read of {} bytes at {:#010x}", b.Size, b.Address);
    case BreachKind::kMemoryWrite: return fmt::format("write of {} bytes at {:#010x}", b.Size, b.Address);
    case BreachKind::kMemoryFetch: return fmt::format("fetch of {} bytes at {:#010x}", b.Size, b.Address);
    case BreachKind::kInInstruction: return fmt::format("in of {} bytes from port {:#06x}", b.Size, b.Address);
    case BreachKind::kOutInstruction:
      return fmt::format("out of {} bytes, {:#x} to port {:#06x}", b.Size, b.Value, b.Address);
    // Kinds that describe how the run ended, and the others not listed above, give an empty
    // string, so a caller has to allow for no text.
    default: return "";
  }
}

}  // namespace s3wake
