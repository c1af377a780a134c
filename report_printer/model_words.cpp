#include "report_printer/model_words.h"

#include <algorithm>

#include <fmt/format.h>

#include "chipset_model/region_words.h"
#include "model_json/model_json.h"
#include "support/text.h"
#include "support/value_json.h"

namespace s3wake {

std::string FormatAccess(const IoAccess &access) {
  const unsigned digits = std::max(2u, OpWidthBits(access.Op) / 4);
  return fmt::format("{:<10} 0x{:04X} {} 0x{:0{}X}", OpName(access.Op), access.Port,
                     IsRead(access.Op) ? "->" : "<-", access.Data, digits);
}

namespace {

std::string EntryEspText(const MachineConfig &m) {
  return m.EntryEsp ? ", entry esp " + Hex(*m.EntryEsp, 8) : std::string();
}

}  // namespace

std::string DescribeMachine(const MachineConfig &m) {
  return fmt::format("bases {}/{}/{}, sleep-type byte {}, board {}{}", Hex(m.Pm1EvtBase, 4), Hex(m.Pm1CntBase, 4),
                     Hex(m.Gpe0Base, 4), Hex(m.SleepTypeByte, 2),
                     m.BoardStatus ? Hex(*m.BoardStatus, 2) : std::string("none"), EntryEspText(m));
}

std::string MachineText(const MachineConfig &m) {
  return fmt::format("PM1_EVT_BLK {}, PM1_CNT_BLK {}, GPE0_BLK {}, sleep-type byte {}, board {}, PM1_EN {}, "
                     "GPE0_EN {}{}",
                     Hex(m.Pm1EvtBase, 4), Hex(m.Pm1CntBase, 4), Hex(m.Gpe0Base, 4), Hex(m.SleepTypeByte, 2),
                     m.BoardStatus ? Hex(*m.BoardStatus, 2) : "none", Hex(m.Pm1En, 4), Hex(m.Gpe0En, 8),
                     EntryEspText(m));
}

std::string DescribeStatus(std::uint64_t status) {
  const char *name = EfiStatusName(status);
  const std::string raw = fmt::format("0x{:0{}X}", status, status > 0xFFFFFFFFu ? 16 : 8);
  return name == nullptr ? raw : fmt::format("{} ({})", name, raw);
}

const char *DispatchEndName(DispatchEnd end) { return NameOf(kDispatchEnds, end); }

std::string BreachText(const Breach &b) {
  const auto region = [&] { return RegionText(b.Address, b.Region, b.Member); };
  switch (b.Kind) {
    case BreachKind::kNoReturn:
      return fmt::format("does not return within {} instruction{}", b.Value, b.Value == 1 ? "" : "s");
    case BreachKind::kEmulationStopped: return "emulation stopped: " + b.Detail;
    case BreachKind::kStoppedBeforeReturn: return "stopped before the return";
    case BreachKind::kPeiServiceCalled: return "called PEI service " + b.Member;
    case BreachKind::kStubPageJump: return fmt::format("jumped into the stub page at 0x{:08X}", b.Address);
    case BreachKind::kCpuIoDirectionFlag: return fmt::format("called {} with the direction flag set", b.Member);
    case BreachKind::kCpuIoEspOffStack:
      return fmt::format("called {} with esp 0x{:08X}, off the stack", b.Member, b.Address);
    case BreachKind::kCpuIoWrongPeiServices:
      return fmt::format("called {} with PeiServices 0x{:08X}, not 0x{:08X}", b.Member, b.Address, b.Expected);
    case BreachKind::kCpuIoWrongThis:
      return fmt::format("called {} with This 0x{:08X}, not the PPI at 0x{:08X}", b.Member, b.Address, b.Expected);
    case BreachKind::kCpuIoMemberForbidden: return "called CPU I/O member " + b.Member;
    case BreachKind::kCallerFrameWrite:
      return fmt::format("wrote {} bytes at 0x{:08X}, in the caller's frame", b.Size, b.Address);
    case BreachKind::kWriteBelowEsp:
      return fmt::format("wrote {} bytes at 0x{:08X}, below esp 0x{:08X}, where a callee may overwrite them", b.Size,
                         b.Address, b.Value);
    case BreachKind::kTableRead:
    case BreachKind::kMemoryRead: return fmt::format("read {} bytes of {}", b.Size, region());
    case BreachKind::kMemoryWrite: return fmt::format("wrote {} bytes of {}", b.Size, region());
    case BreachKind::kMemoryFetch: return fmt::format("jumped to {} bytes of {}", b.Size, region());
    case BreachKind::kInInstruction:
      return fmt::format("executed `in` ({} bytes from port 0x{:04X}), bypassing CpuIo", b.Size, b.Address);
    case BreachKind::kOutInstruction:
      return fmt::format("executed `out` ({} bytes, 0x{:X} to port 0x{:04X}), bypassing CpuIo", b.Size, b.Value,
                         b.Address);
    case BreachKind::kInterrupt: return fmt::format("raised interrupt {}", b.Value);
    case BreachKind::kRegisterAtReturn:
      return fmt::format("returned with {} 0x{:08X}, not 0x{:08X}", b.Member, b.Value, b.Expected);
    case BreachKind::kDirectionFlagAtReturn: return "returned with DF set";
    case BreachKind::kStatusNotSuccess:
      return fmt::format("returned {}, not EFI_SUCCESS", DescribeStatus(b.Value));
  }
  return "?";
}

std::string BreachAccessText(const Breach &b) {
  switch (b.Kind) {
    case BreachKind::kPeiServiceCalled: return "call of EFI_PEI_SERVICES." + b.Member;
    case BreachKind::kCpuIoDirectionFlag:
    case BreachKind::kCpuIoEspOffStack:
    case BreachKind::kCpuIoWrongPeiServices:
    case BreachKind::kCpuIoWrongThis:
    case BreachKind::kCpuIoMemberForbidden: return "call of EFI_PEI_CPU_IO_PPI." + b.Member;
    case BreachKind::kCallerFrameWrite:
    case BreachKind::kWriteBelowEsp: return fmt::format("write of {} bytes at 0x{:08X}", b.Size, b.Address);
    case BreachKind::kTableRead:
    case BreachKind::kMemoryRead: return fmt::format("read of {} bytes at 0x{:08X}", b.Size, b.Address);
    case BreachKind::kMemoryWrite: return fmt::format("write of {} bytes at 0x{:08X}", b.Size, b.Address);
    case BreachKind::kMemoryFetch: return fmt::format("fetch of {} bytes at 0x{:08X}", b.Size, b.Address);
    case BreachKind::kInInstruction: return fmt::format("in of {} bytes from port 0x{:04X}", b.Size, b.Address);
    case BreachKind::kOutInstruction:
      return fmt::format("out of {} bytes, 0x{:X} to port 0x{:04X}", b.Size, b.Value, b.Address);
    default: return "";
  }
}

std::string SiteText(const FaultSite &site, const Breach &first) {
  const std::string access = BreachAccessText(first);
  return fmt::format(" (eip {}: {}{}{})", Hex(site.Eip, 8), site.Instruction, access.empty() ? "" : "; ", access);
}

std::string FirstBreach(const DispatchResult &r) {
  if (r.Breaches.empty()) return DispatchEndName(r.End);
  std::string text = BreachText(r.Breaches.front());
  if (r.Site) text += SiteText(*r.Site, r.Breaches.front());
  return text;
}

std::string NoteText(const pe::Note &note) {
  switch (note.What) {
    case pe::Note::Kind::kSizeOfImageOffAlignment:
      return fmt::format("{} at 0x{:X}: 0x{:X} is not a multiple of SectionAlignment 0x{:X} (a loader rounds it up)",
                         pe::FieldLabel(note.Where), note.Offset, note.Value, note.Bound);
    case pe::Note::Kind::kSectionOffAlignment:
      return fmt::format("{} ({}) at 0x{:X}: 0x{:X} is not a multiple of SectionAlignment 0x{:X} (a loader maps the "
                         "section there all the same)",
                         pe::FieldLabel(note.Where, note.Index), note.Section, note.Offset, note.Value, note.Bound);
  }
  return "?";
}

const char *TargetName(IoTarget target) {
  if (const std::optional<hw::RegisterId> id = AcpiRegister(target)) return hw::RegisterOf(*id).Name;
  switch (target) {
    case IoTarget::kNone: return "(nothing decoded)";
    case IoTarget::kPmIoIndex: return "PM I/O index";
    case IoTarget::kPmIoData: return "PM I/O data";
    case IoTarget::kBoardSelect1: return "board select 1";
    case IoTarget::kBoardSelect2: return "board select 2";
    case IoTarget::kBoardStatus: return "board status";
    default: break;
  }
  return "?";
}

namespace {

std::string PmIoRegisterName(std::uint8_t index) {
  for (const hw::Block &b : hw::kBlocks) {
    if (index == b.PmIoIndex) return std::string(b.Name) + " 7:0";
    if (index == b.PmIoIndex + 1) return std::string(b.Name) + " 15:8";
  }
  return "other";
}

}  // namespace

std::string DescribeTarget(const AccessNote &note, unsigned width_bits) {
  if (note.Target == IoTarget::kPmIoData) {
    return fmt::format("PM I/O data [0x{:02X}] {}", note.IndexLatch, PmIoRegisterName(note.IndexLatch));
  }
  const std::optional<hw::RegisterId> acpi = AcpiRegister(note.Target);
  const unsigned register_bits = acpi ? hw::RegisterOf(*acpi).WidthBits : 8;
  const unsigned low = 8u * note.Byte;
  if (register_bits <= 8 || (low == 0 && width_bits >= register_bits)) return TargetName(note.Target);
  const unsigned high = std::min(register_bits, low + width_bits) - 1;
  return fmt::format("{} {}:{}", TargetName(note.Target), high, low);
}

namespace {

// One side of a parting, in the words its field takes.
std::string SideWords(sweep::Disagreement::Field field, const sweep::Parting::Side &side) {
  using Field = sweep::Disagreement::Field;
  switch (field) {
    case Field::kAccess: return side.Access ? FormatAccess(*side.Access) : "no access";
    case Field::kEnd: return DispatchEndName(side.End);
    case Field::kStatus: return Hex(side.Status, 8);
    case Field::kReEnteredS3: return side.ReEnteredS3 ? "re-entered S3" : "let the boot go on";
    case Field::kBreaches: return side.Breaches.empty() ? "kept the contract" : BreachText(side.Breaches.front());
  }
  return "?";
}

}  // namespace

std::string DisagreementWords(const sweep::Parting &p, const char *a_label, const char *b_label) {
  const std::string a = SideWords(p.Where.What, p.A), b = SideWords(p.Where.What, p.B);
  if (p.Where.What == sweep::Disagreement::Field::kAccess) {
    return fmt::format("access #{}: {} makes {}, {} {}", p.Where.Access + 1, a_label, a, b_label, b);
  }
  return fmt::format("{}: {} {}, {} {}", sweep::DisagreementToken(p.Where.What), a_label, a, b_label, b);
}

Value WordedMachine(const MachineConfig &m) { return FromJson(model_json::EncodeMachine(m)).Worded(MachineText(m)); }
Value WordedShortMachine(const MachineConfig &m) {
  return FromJson(model_json::EncodeMachine(m)).Worded(DescribeMachine(m));
}
Value WordedBreach(const Breach &b) { return FromJson(model_json::EncodeBreach(b)).Worded(BreachText(b)); }
Value WordedFirstBreach(const DispatchResult &r) {
  return FromJson(model_json::EncodeFirstBreach(r)).Worded(FirstBreach(r));
}
Value WordedDisagreement(const sweep::Parting &p, const char *a_label, const char *b_label) {
  return FromJson(model_json::EncodeParting(p)).Worded(DisagreementWords(p, a_label, b_label));
}

}  // namespace s3wake
