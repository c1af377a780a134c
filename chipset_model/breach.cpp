/*
 * Decides when two breaches of the module's contract count as the same one, and gives breach kinds
 * and guest regions fixed names for JSON. The comparison matches the descriptive fields first,
 * then adds the numbers that mean the same wherever the image is loaded. The two name lookups
 * depend on nothing but their argument.
 */
#include "chipset_model/breach.h"

namespace s3wake {

bool Breach::SameAs(const Breach &o) const {
  if (Kind != o.Kind || Member != o.Member || Region != o.Region || Size != o.Size || Detail != o.Detail) {
    return false;
  }
  // Address and Value count only for the kinds listed here, and Expected for none. Two 4-byte
  // memory writes at 0x1000 and 0x2000 in the same region are therefore one breach, while `out` of
  // 0x01 and of 0x02 to the same port are two.
  switch (Kind) {
    // Ports, values and registers do not move with the image.
    case BreachKind::kNoReturn:
    case BreachKind::kInterrupt:
    case BreachKind::kStatusNotSuccess: return Value == o.Value;
    case BreachKind::kInInstruction: return Address == o.Address;
    case BreachKind::kOutInstruction: return Address == o.Address && Value == o.Value;
    default: return true;
  }
}

const char *BreachToken(BreachKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // new kind that has no token yet.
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
    case BreachKind::kWriteBelowEsp: return "write_below_esp";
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
  // Reached only by a value that is none of the enumerators.
  return "?";
}

}  // namespace s3wake
