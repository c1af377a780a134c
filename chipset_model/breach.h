// A breach of the PEIM contract, as data: what the image did that a PEIM
// must not, and the numbers that show it. The emulator records them; diff,
// check and the recordings compare them by kind; the printers put them
// into words (report_printer/model_words.h).
#ifndef CHIPSET_MODEL_BREACH_H_
#define CHIPSET_MODEL_BREACH_H_

#include <cstdint>
#include <string>

namespace s3wake {

enum class BreachKind : std::uint8_t {
  kNoReturn,             // still running at the instruction limit (Value)
  kEmulationStopped,     // the CPU stopped it: an undefined or privileged instruction (Detail)
  kStoppedBeforeReturn,  // emulation ended somewhere other than the return address
  kPeiServiceCalled,     // a PEI service (Member) was called
  kStubPageJump,         // a jump into the stub page, not to a member (Address)
  kCpuIoDirectionFlag,   // a CPU I/O member (Member) called with DF set
  kCpuIoEspOffStack,     // a CPU I/O member called with esp (Address) off the stack
  kCpuIoWrongPeiServices,  // called with PeiServices Address, not Expected
  kCpuIoWrongThis,       // called with This Address, not the PPI at Expected
  kCpuIoMemberForbidden,  // a CPU I/O member the module has no business calling (Member)
  kCallerFrameWrite,     // Size bytes written at Address, in the caller's frame
  kWriteBelowEsp,        // Size bytes written at Address, below esp (Value): a callee's to overwrite
  kTableRead,            // Size bytes read at Address of the Foundation's tables, beyond CpuIo
  kMemoryWrite,          // Size bytes written at Address, unmapped or protected
  kMemoryRead,           // Size bytes read at Address, unmapped
  kMemoryFetch,          // a jump to Address, outside the image's code
  kInInstruction,        // `in` of Size bytes from port Address
  kOutInstruction,       // `out` of Size bytes, Value to port Address
  kInterrupt,            // interrupt Value raised
  kRegisterAtReturn,     // returned with register Member Value, not Expected
  kDirectionFlagAtReturn,  // returned with DF set
  kStatusNotSuccess,     // returned Value, not EFI_SUCCESS
};

// What lies at a guest address the image touched.
enum class GuestRegion : std::uint8_t {
  kOther,
  kImage,                // the image itself
  kPeiServicesPointer,   // the slot PeiServices points at
  kServicesHeader,       // EFI_PEI_SERVICES.Hdr
  kServicesMember,       // EFI_PEI_SERVICES.<Member>
  kCpuIoMember,          // EFI_PEI_CPU_IO_PPI.<Member>
  kFileHandle,           // memory through the FileHandle
  kFoundationTables,     // the rest of the PEI Foundation's tables
};

struct Breach {
  BreachKind Kind = BreachKind::kStoppedBeforeReturn;
  std::string Member;    // a PEI service, a CPU I/O member, a register, or a table member (Region)
  GuestRegion Region = GuestRegion::kOther;
  std::uint64_t Address = 0, Expected = 0, Value = 0;
  std::uint32_t Size = 0;
  std::string Detail;    // kEmulationStopped: the emulator's words

  // Two breaches are the same one when everything but where it happened
  // agrees: addresses move with the load address and the stack.
  bool SameAs(const Breach &other) const;
};

const char *BreachToken(BreachKind kind);  // "table_read", for JSON
const char *RegionToken(GuestRegion region);  // "file_handle", for JSON; its words: region_words.h

}  // namespace s3wake

#endif  // CHIPSET_MODEL_BREACH_H_
