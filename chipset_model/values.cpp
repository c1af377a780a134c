#include "chipset_model/values.h"

#include <algorithm>

namespace s3wake {

// Same digit rule as FormatAccess: 16 bits give 4 digits, 32 give 8, and the width 0 of a block
// member still gives 2.
Value RegisterValue(std::uint64_t v, unsigned width_bits) { return Value::Hex(v, std::max(2u, width_bits / 4)); }

Value BoardValue(const std::optional<std::uint8_t> &board) {
  // Keeps a missing board apart from one that answers 0x00.
  return board ? ByteValue(*board) : Value::Token("none");
}

Value MachineValue(const MachineConfig &m) {
  Fields f{{"pm1_evt_base", PortValue(m.Pm1EvtBase)},
           {"pm1_cnt_base", PortValue(m.Pm1CntBase)},
           {"gpe0_base", PortValue(m.Gpe0Base)},
           {"sleep_type_byte", ByteValue(m.SleepTypeByte)},
           {"board", BoardValue(m.BoardStatus)},
           {"pm1_en", RegisterValue(m.Pm1En, 16)},
           {"gpe0_en", RegisterValue(m.Gpe0En, 32)}};
  if (m.EntryEsp) f.push_back({"entry_esp", AddressValue(*m.EntryEsp)});
  return Value::Object(std::move(f));
}

Value AccessValue(const IoAccess &a) {
  const unsigned width = OpWidthBits(a.Op);
  return Value::Object({{"op", Value::Token(OpName(a.Op))},
                        {"width", Value::Count(width)},
                        {"port", PortValue(a.Port)},
                        {"value", RegisterValue(a.Data, width)}});
}

Value BreachValue(const Breach &b) {
  Fields f{{"breach", Value::Token(BreachToken(b.Kind))}};
  switch (b.Kind) {
    case BreachKind::kNoReturn: f.push_back({"instruction_limit", Value::Count(b.Value)}); break;
    case BreachKind::kEmulationStopped: f.push_back({"detail", Value::Text(b.Detail)}); break;
    case BreachKind::kStoppedBeforeReturn:
    case BreachKind::kDirectionFlagAtReturn: break;
    case BreachKind::kPeiServiceCalled:
    case BreachKind::kCpuIoDirectionFlag:
    case BreachKind::kCpuIoMemberForbidden: f.push_back({"member", Value::Text(b.Member)}); break;
    case BreachKind::kStubPageJump: f.push_back({"address", AddressValue(b.Address)}); break;
    case BreachKind::kCpuIoEspOffStack:
      f.push_back({"member", Value::Text(b.Member)});
      f.push_back({"address", AddressValue(b.Address)});
      break;
    case BreachKind::kCpuIoWrongPeiServices:
    case BreachKind::kCpuIoWrongThis:
      f.push_back({"member", Value::Text(b.Member)});
      f.push_back({"address", AddressValue(b.Address)});
      f.push_back({"expected_address", AddressValue(b.Expected)});
      break;
    case BreachKind::kWriteBelowEsp:
      f.push_back({"address", AddressValue(b.Address)});
      f.push_back({"bytes", Value::Bytes(b.Size)});
      f.push_back({"esp", AddressValue(b.Value)});
      break;
    case BreachKind::kCallerFrameWrite:
    case BreachKind::kTableRead:
    case BreachKind::kMemoryWrite:
    case BreachKind::kMemoryRead:
    case BreachKind::kMemoryFetch:
      f.push_back({"address", AddressValue(b.Address)});
      f.push_back({"bytes", Value::Bytes(b.Size)});
      f.push_back({"region", Value::Token(RegionToken(b.Region))});
      f.push_back({"member", b.Member.empty() ? Value::Null() : Value::Text(b.Member)});
      break;
    case BreachKind::kInInstruction:
      f.push_back({"port", PortValue(b.Address)});
      f.push_back({"bytes", Value::Bytes(b.Size)});
      break;
    case BreachKind::kOutInstruction:
      f.push_back({"port", PortValue(b.Address)});
      f.push_back({"bytes", Value::Bytes(b.Size)});
      f.push_back({"value", RegisterValue(b.Value, 8 * b.Size)});
      break;
    case BreachKind::kInterrupt: f.push_back({"vector", Value::Count(b.Value)}); break;
    case BreachKind::kRegisterAtReturn:
      f.push_back({"register", Value::Text(b.Member)});
      f.push_back({"value", AddressValue(b.Value)});
      f.push_back({"expected_value", AddressValue(b.Expected)});
      break;
    case BreachKind::kStatusNotSuccess: f.push_back({"status", AddressValue(b.Value)}); break;
  }
  return Value::Object(std::move(f));
}

Value FirstBreachValue(const DispatchResult &r) {
  if (r.Breaches.empty()) return Value::Null();
  Fields fields = BreachValue(r.Breaches.front()).Fields();
  if (r.Site) {
    fields.push_back({"eip", AddressValue(r.Site->Eip)});
    fields.push_back({"instruction", Value::Text(r.Site->Instruction)});
  }
  return Value::Object(std::move(fields));
}

}  // namespace s3wake
