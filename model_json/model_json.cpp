#include "model_json/model_json.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "support/numbers.h"
#include "support/error.h"
#include "support/hex_values.h"
#include "support/named.h"
#include "support/text.h"

namespace s3wake::model_json {
namespace {

using nlohmann::json;
using s3wake::Echo;
using s3wake::ParseHex;

// Fixed widths by kind: a byte, a port, an address or a 32-bit register;
// a register or an access value at its width in bits.
std::string Byte(std::uint64_t v) { return Hex(v, kByteDigits); }
std::string Port(std::uint64_t v) { return Hex(v, kPortDigits); }
std::string Address(std::uint64_t v) { return Hex(v, kAddressDigits); }
std::string Register(std::uint64_t v, unsigned width_bits) { return Hex(v, RegisterDigits(width_bits)); }

// The enumerator whose token is `token`. Every value of the enum's
// underlying type is tried, so an enumerator added anywhere is found as
// soon as its token function names it; "?" is what those functions say of
// a value that is no enumerator.
template <typename Enum>
std::optional<Enum> FromTokenOf(const char *(*token_of)(Enum), const std::string &token) {
  using Raw = std::underlying_type_t<Enum>;
  for (unsigned i = 0; i <= std::numeric_limits<Raw>::max(); ++i) {
    const char *t = token_of(static_cast<Enum>(i));
    if (token == t && token != "?") return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// The machine's keys in the order a machine file and every report give
// them, each with the member it stands for. The board and the entry esp
// are optional members: no board device ("none"), the entry's own esp (no
// key).
struct MachineKey {
  enum class Kind : std::uint8_t { kNumber, kBoard, kEntryEsp } What;
  const char *Key;
  unsigned Digits;
  std::uint64_t Max;
  std::uint64_t (*Get)(const MachineConfig &);
  void (*Set)(MachineConfig &, std::uint64_t);
};
using MK = MachineKey::Kind;
const MachineKey kMachineTable[] = {
    {MK::kNumber, "pm1_evt_base", 4, 0xFFFF, [](const MachineConfig &c) -> std::uint64_t { return c.Pm1EvtBase; },
     [](MachineConfig &c, std::uint64_t v) { c.Pm1EvtBase = static_cast<std::uint16_t>(v); }},
    {MK::kNumber, "pm1_cnt_base", 4, 0xFFFF, [](const MachineConfig &c) -> std::uint64_t { return c.Pm1CntBase; },
     [](MachineConfig &c, std::uint64_t v) { c.Pm1CntBase = static_cast<std::uint16_t>(v); }},
    {MK::kNumber, "gpe0_base", 4, 0xFFFF, [](const MachineConfig &c) -> std::uint64_t { return c.Gpe0Base; },
     [](MachineConfig &c, std::uint64_t v) { c.Gpe0Base = static_cast<std::uint16_t>(v); }},
    {MK::kNumber, "sleep_type_byte", 2, 0xFF, [](const MachineConfig &c) -> std::uint64_t { return c.SleepTypeByte; },
     [](MachineConfig &c, std::uint64_t v) { c.SleepTypeByte = static_cast<std::uint8_t>(v); }},
    {MK::kBoard, "board", 2, 0xFF, [](const MachineConfig &c) -> std::uint64_t { return c.BoardStatus.value_or(0); },
     [](MachineConfig &c, std::uint64_t v) { c.BoardStatus = static_cast<std::uint8_t>(v); }},
    {MK::kNumber, "pm1_en", 4, 0xFFFF, [](const MachineConfig &c) -> std::uint64_t { return c.Pm1En; },
     [](MachineConfig &c, std::uint64_t v) { c.Pm1En = static_cast<std::uint16_t>(v); }},
    {MK::kNumber, "gpe0_en", 8, 0xFFFFFFFF, [](const MachineConfig &c) -> std::uint64_t { return c.Gpe0En; },
     [](MachineConfig &c, std::uint64_t v) { c.Gpe0En = static_cast<std::uint32_t>(v); }},
    // Whether the stack can sit there is the runner's to say: it knows
    // where the image and the PEI tables are.
    {MK::kEntryEsp, "entry_esp", 8, 0xFFFFFFFF, [](const MachineConfig &c) -> std::uint64_t { return c.EntryEsp.value_or(0); },
     [](MachineConfig &c, std::uint64_t v) { c.EntryEsp = static_cast<std::uint32_t>(v); }},
};

llvm::Expected<std::uint64_t> HexField(const json &object, const char *key, std::uint64_t max) {
  const json &value = object.at(key);
  if (!value.is_string()) return BadInput(fmt::format("{}: expected a hex string", key));
  auto parsed = ParseHex(value.get<std::string>(), max);
  if (!parsed) return WithContext(key, parsed.takeError());
  return parsed;
}

// A breach's keys. Each kind uses some of them (EncodeBreach says which);
// reading, any of them is taken for the member it came from.
constexpr const char *kBreachKind = "breach";
constexpr const char *kMember = "member", *kRegister = "register", *kDetail = "detail", *kRegion = "region";
constexpr const char *kBytes = "bytes", *kVector = "vector", *kInstructionLimit = "instruction_limit";
constexpr const char *kAddress = "address", *kPort = "port", *kExpectedAddress = "expected_address",
                     *kExpectedValue = "expected_value", *kValue = "value", *kStatus = "status";
constexpr const char *kEip = "eip", *kInstruction = "instruction", *kEsp = "esp";
// An access's.
constexpr const char *kOp = "op", *kWidth = "width";
// A dispatch's.
constexpr const char *kMachine = "machine", *kEnd = "end", *kAfterwards = "afterwards", *kAccesses = "accesses",
                     *kBreaches = "breaches";
constexpr const char *kReEnteredS3 = "re_entered_s3", *kBootContinues = "boot_continues";
// A parting's.
constexpr const char *kField = "field", *kAccess = "access", *kValues = "values";

llvm::Error ReadBreachKey(const json &b, const std::string &key, const json &v, Breach &out) {
  if (key == kMember || key == kRegister || key == kDetail) {
    if (v.is_null()) return llvm::Error::success();
    if (!v.is_string()) return BadInput(fmt::format("breach: {}: expected a string", key));
    (key == kDetail ? out.Detail : out.Member) = v.get<std::string>();
    return llvm::Error::success();
  }
  if (key == kRegion) {
    const std::optional<GuestRegion> region = v.is_string() ? FromTokenOf(RegionToken, v.get<std::string>()) : std::nullopt;
    if (!region) return BadInput("breach: region: not a region of the guest");
    out.Region = *region;
    return llvm::Error::success();
  }
  if (key == kBytes || key == kVector || key == kInstructionLimit) {
    if (!v.is_number_unsigned()) return BadInput(fmt::format("breach: {}: expected a count", key));
    if (key == kBytes) {
      out.Size = v.get<std::uint32_t>();
    } else {
      out.Value = v.get<std::uint64_t>();
    }
    return llvm::Error::success();
  }
  auto number = HexField(b, key.c_str(), UINT64_MAX);
  if (!number) return WithContext("breach", number.takeError());
  if (key == kAddress || key == kPort) {
    out.Address = *number;
  } else if (key == kExpectedAddress || key == kExpectedValue) {
    out.Expected = *number;
  } else if (key == kValue || key == kStatus || key == kEsp) {
    out.Value = *number;
  } else {
    return BadInput(fmt::format("breach: unknown key \"{}\"", Echo(key)));
  }
  return llvm::Error::success();
}

// The breach, and its site's keys when `site` is given.
llvm::Expected<Breach> ReadBreach(const json &b, std::optional<FaultSite> *site) {
  if (!b.is_object() || !b.contains(kBreachKind) || !b[kBreachKind].is_string()) {
    return BadInput("breach: expected an object with a \"breach\" kind");
  }
  Breach out;
  const std::optional<BreachKind> kind = FromTokenOf(BreachToken, b[kBreachKind].get<std::string>());
  if (!kind) return BadInput(fmt::format("breach: {} is no kind of breach", Echo(b[kBreachKind].get<std::string>())));
  out.Kind = *kind;
  for (const auto &item : b.items()) {
    const std::string &key = item.key();
    if (key == kBreachKind) continue;
    if (site != nullptr && (key == kEip || key == kInstruction)) {
      if (!*site) *site = FaultSite{};
      if (key == kInstruction) {
        if (!item.value().is_string()) return BadInput("breach: instruction: expected a string");
        (*site)->Instruction = item.value().get<std::string>();
      } else {
        auto eip = HexField(b, kEip, 0xFFFFFFFF);
        if (!eip) return WithContext("breach", eip.takeError());
        (*site)->Eip = static_cast<std::uint32_t>(*eip);
      }
      continue;
    }
    if (llvm::Error e = ReadBreachKey(b, key, item.value(), out)) return std::move(e);
  }
  return out;
}

Json EncodeSide(sweep::Disagreement::Field field, const sweep::Parting::Side &side) {
  using Field = sweep::Disagreement::Field;
  switch (field) {
    case Field::kAccess: return side.Access ? EncodeAccess(*side.Access) : Json(nullptr);
    case Field::kEnd: return DispatchEndToken(side.End);
    case Field::kStatus: return Address(side.Status);
    case Field::kReEnteredS3: return side.ReEnteredS3;
    case Field::kBreaches: {
      Json breaches = Json::array();
      for (const Breach &b : side.Breaches) breaches.push_back(EncodeBreach(b));
      return breaches;
    }
  }
  return nullptr;
}

llvm::Expected<sweep::Parting::Side> DecodeSide(sweep::Disagreement::Field field, const json &v) {
  using Field = sweep::Disagreement::Field;
  sweep::Parting::Side side;
  switch (field) {
    case Field::kAccess: {
      if (v.is_null()) return side;
      auto access = DecodeAccess(v);
      if (!access) return access.takeError();
      side.Access = *access;
      return side;
    }
    case Field::kEnd: {
      const auto end = v.is_string() ? FromToken(kDispatchEnds, v.get<std::string>()) : std::nullopt;
      if (!end) return BadInput("parting: end: expected returned, faulted or no_return");
      side.End = *end;
      return side;
    }
    case Field::kStatus: {
      auto status = v.is_string() ? ParseHex(v.get<std::string>(), UINT64_MAX)
                                  : llvm::Expected<std::uint64_t>(BadInput("expected a hex string"));
      if (!status) return WithContext("parting: status", status.takeError());
      side.Status = *status;
      return side;
    }
    case Field::kReEnteredS3:
      if (!v.is_boolean()) return BadInput("parting: re_entered_s3: expected true or false");
      side.ReEnteredS3 = v.get<bool>();
      return side;
    case Field::kBreaches:
      if (!v.is_array()) return BadInput("parting: breaches: expected an array");
      for (const json &b : v) {
        auto breach = DecodeBreach(b);
        if (!breach) return breach.takeError();
        side.Breaches.push_back(std::move(*breach));
      }
      return side;
  }
  return side;
}

}  // namespace

llvm::Expected<std::uint64_t> MachineHex(const json &value, const std::string &key, std::uint64_t max) {
  if (value.is_number()) {
    const std::string example = value.is_number_unsigned() && value.get<std::uint64_t>() <= max
                                    ? fmt::format("0x{:X}", value.get<std::uint64_t>())
                                    : "0x0800";
    return BadInput(fmt::format("{}: write numbers as hex strings such as \"{}\"; the JSON number "
                                "{} would be read as decimal",
                                key, example, value.dump()));
  }
  if (!value.is_string()) return BadInput(fmt::format("{}: expected a hex string", key));
  auto parsed = ParseHex(value.get<std::string>(), max);
  if (!parsed) return WithContext(key, parsed.takeError());
  return parsed;
}


llvm::Error CheckKeys(const json &object, std::initializer_list<const char *> keys, const char *what) {
  if (!object.is_object()) return BadInput(fmt::format("{}: expected a JSON object", what));
  for (const auto &item : object.items()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char *k) { return item.key() == k; }) == keys.end()) {
      return BadInput(fmt::format("{}: unknown key \"{}\"", what, Echo(item.key())));
    }
  }
  for (const char *key : keys) {
    if (!object.contains(key)) return BadInput(fmt::format("{}: missing \"{}\"", what, key));
  }
  return llvm::Error::success();
}

std::vector<std::string> MachineKeys() {
  std::vector<std::string> keys;
  for (const MachineKey &k : kMachineTable) keys.push_back(k.Key);
  return keys;
}

Json EncodeBoard(const std::optional<std::uint8_t> &board) { return board ? Byte(*board) : "none"; }

Json EncodeMachine(const MachineConfig &m) {
  Json j = Json::object();
  for (const MachineKey &k : kMachineTable) {
    if (k.What == MK::kBoard) {
      j[k.Key] = EncodeBoard(m.BoardStatus);
    } else if (k.What == MK::kNumber || m.EntryEsp) {
      j[k.Key] = Hex(k.Get(m), k.Digits);
    }
  }
  return j;
}

llvm::Expected<bool> DecodeMachineKey(const std::string &key, const json &value, MachineConfig &m) {
  for (const MachineKey &k : kMachineTable) {
    if (key != k.Key) continue;
    const bool none = k.What == MK::kBoard &&
                      (value.is_null() ||
                       (value.is_string() && llvm::StringRef(value.get<std::string>()).equals_insensitive("none")));
    if (none) {
      m.BoardStatus.reset();
      return true;
    }
    auto parsed = MachineHex(value, key, k.Max);
    if (!parsed) return parsed.takeError();
    k.Set(m, *parsed);
    return true;
  }
  return false;
}

Json EncodeAccess(const IoAccess &a) {
  const unsigned width = OpWidthBits(a.Op);
  return {{kOp, OpName(a.Op)}, {kWidth, width}, {kPort, Port(a.Port)}, {kValue, Register(a.Data, width)}};
}

llvm::Expected<IoAccess> DecodeAccess(const json &a) {
  if (llvm::Error e = CheckKeys(a, {kOp, kWidth, kPort, kValue}, "access")) return std::move(e);
  if (!a[kOp].is_string()) return BadInput("access: op: expected a CPU I/O member's name");
  const std::optional<IoOp> op = FromTokenOf(OpName, a[kOp].get<std::string>());
  if (!op) return BadInput(fmt::format("access: op: {} is no CPU I/O member", Echo(a[kOp].get<std::string>())));
  if (!a[kWidth].is_number_unsigned() || a[kWidth].get<unsigned>() != OpWidthBits(*op)) {
    return BadInput(fmt::format("access: width: {} does not make {} bits", a[kWidth].dump(), OpWidthBits(*op)));
  }
  auto port = HexField(a, kPort, UINT64_MAX);
  if (!port) return port.takeError();
  auto value = HexField(a, kValue, UINT64_MAX);
  if (!value) return value.takeError();
  return IoAccess{*op, *port, *value};
}

Json EncodeBreach(const Breach &b) {
  Json j = {{kBreachKind, BreachToken(b.Kind)}};
  const auto at = [&] { j[kAddress] = Address(b.Address); };
  const auto member = [&] { j[kMember] = b.Member; };
  switch (b.Kind) {
    case BreachKind::kNoReturn: j[kInstructionLimit] = b.Value; break;
    case BreachKind::kEmulationStopped: j[kDetail] = b.Detail; break;
    case BreachKind::kStoppedBeforeReturn:
    case BreachKind::kDirectionFlagAtReturn: break;
    case BreachKind::kPeiServiceCalled:
    case BreachKind::kCpuIoDirectionFlag:
    case BreachKind::kCpuIoMemberForbidden: member(); break;
    case BreachKind::kStubPageJump: at(); break;
    case BreachKind::kCpuIoEspOffStack:
      member();
      at();
      break;
    case BreachKind::kCpuIoWrongPeiServices:
    case BreachKind::kCpuIoWrongThis:
      member();
      at();
      j[kExpectedAddress] = Address(b.Expected);
      break;
    case BreachKind::kWriteBelowEsp:
      at();
      j[kBytes] = b.Size;
      j[kEsp] = Address(b.Value);
      break;
    case BreachKind::kCallerFrameWrite:
    case BreachKind::kTableRead:
    case BreachKind::kMemoryWrite:
    case BreachKind::kMemoryRead:
    case BreachKind::kMemoryFetch:
      at();
      j[kBytes] = b.Size;
      j[kRegion] = RegionToken(b.Region);
      j[kMember] = b.Member.empty() ? Json(nullptr) : Json(b.Member);
      break;
    case BreachKind::kInInstruction:
      j[kPort] = Port(b.Address);
      j[kBytes] = b.Size;
      break;
    case BreachKind::kOutInstruction:
      j[kPort] = Port(b.Address);
      j[kBytes] = b.Size;
      j[kValue] = Register(b.Value, 8 * b.Size);
      break;
    case BreachKind::kInterrupt: j[kVector] = b.Value; break;
    case BreachKind::kRegisterAtReturn:
      j[kRegister] = b.Member;
      j[kValue] = Address(b.Value);
      j[kExpectedValue] = Address(b.Expected);
      break;
    case BreachKind::kStatusNotSuccess: j[kStatus] = Address(b.Value); break;
  }
  return j;
}

llvm::Expected<Breach> DecodeBreach(const json &b) { return ReadBreach(b, nullptr); }

Json EncodeFirstBreach(const DispatchResult &r) {
  if (r.Breaches.empty()) return nullptr;
  Json j = EncodeBreach(r.Breaches.front());
  if (r.Site) {
    j[kEip] = Address(r.Site->Eip);
    j[kInstruction] = r.Site->Instruction;
  }
  return j;
}

llvm::Expected<FirstBreach> DecodeFirstBreach(const json &v) {
  FirstBreach first;
  auto breach = ReadBreach(v, &first.Site);
  if (!breach) return breach.takeError();
  first.What = std::move(*breach);
  return first;
}

Json EncodeOutcome(const DispatchResult &r, bool re_entered_s3) {
  const bool returned = r.End == DispatchEnd::kReturned;
  return {{kEnd, DispatchEndToken(r.End)},
          {kStatus, returned ? Json(Address(r.Status)) : Json(nullptr)},
          {kAfterwards, returned ? Json(re_entered_s3 ? kReEnteredS3 : kBootContinues) : Json(nullptr)}};
}

Json EncodeDispatch(const MachineConfig &machine, const sweep::Dispatched &d) {
  Json accesses = Json::array(), breaches = Json::array();
  for (const IoAccess &a : d.Result.Trace) accesses.push_back(EncodeAccess(a));
  for (const Breach &b : d.Result.Breaches) breaches.push_back(EncodeBreach(b));
  Json j = {{kMachine, EncodeMachine(machine)}};
  const Json outcome = EncodeOutcome(d.Result, d.ReEnteredS3);
  for (const auto &item : outcome.items()) j[item.key()] = item.value();
  j[kAccesses] = std::move(accesses);
  j[kBreaches] = std::move(breaches);
  return j;
}

llvm::Expected<sweep::Dispatched> DecodeDispatch(const json &line,
                                                 const std::function<llvm::Error(const json &)> &read_machine) {
  if (llvm::Error e = CheckKeys(line, {kMachine, kEnd, kStatus, kAfterwards, kAccesses, kBreaches}, "dispatch")) {
    return std::move(e);
  }
  if (llvm::Error e = read_machine(line[kMachine])) return std::move(e);
  sweep::Dispatched d;
  DispatchResult &r = d.Result;
  const auto end = line[kEnd].is_string() ? FromToken(kDispatchEnds, line[kEnd].get<std::string>()) : std::nullopt;
  if (!end) return BadInput("end: expected returned, faulted or no_return");
  r.End = *end;
  if (r.End == DispatchEnd::kReturned) {
    auto status = HexField(line, kStatus, UINT64_MAX);
    if (!status) return status.takeError();
    r.Status = *status;
    const json &after = line[kAfterwards];
    if (after != kReEnteredS3 && after != kBootContinues) {
      return BadInput("afterwards: expected re_entered_s3 or boot_continues for a dispatch that returned");
    }
    d.ReEnteredS3 = after == kReEnteredS3;
  } else if (!line[kStatus].is_null() || !line[kAfterwards].is_null()) {
    return BadInput("status and afterwards: expected null for a dispatch that did not return");
  }
  if (!line[kAccesses].is_array()) return BadInput("accesses: expected an array");
  for (const json &a : line[kAccesses]) {
    auto access = DecodeAccess(a);
    if (!access) return access.takeError();
    r.Trace.push_back(*access);
  }
  if (!line[kBreaches].is_array()) return BadInput("breaches: expected an array");
  for (const json &b : line[kBreaches]) {
    auto breach = DecodeBreach(b);
    if (!breach) return breach.takeError();
    r.Breaches.push_back(std::move(*breach));
  }
  return d;
}

Json EncodeParting(const sweep::Parting &p) {
  const bool access = p.Where.What == sweep::Disagreement::Field::kAccess;
  return {{kField, sweep::DisagreementToken(p.Where.What)},
          {kAccess, access ? Json(p.Where.Access + 1) : Json(nullptr)},
          {kValues, Json::array({EncodeSide(p.Where.What, p.A), EncodeSide(p.Where.What, p.B)})}};
}

llvm::Expected<sweep::Parting> DecodeParting(const json &v) {
  if (llvm::Error e = CheckKeys(v, {kField, kAccess, kValues}, "parting")) return std::move(e);
  using Field = sweep::Disagreement::Field;
  const std::optional<Field> field =
      v[kField].is_string() ? FromTokenOf(sweep::DisagreementToken, v[kField].get<std::string>()) : std::nullopt;
  if (!field) return BadInput("parting: field: not a field two dispatches part at");
  sweep::Parting p;
  p.Where.What = *field;
  if (*field == Field::kAccess) {
    if (!v[kAccess].is_number_unsigned() || v[kAccess].get<std::uint64_t>() == 0) {
      return BadInput("parting: access: expected the access's number, from 1");
    }
    p.Where.Access = v[kAccess].get<std::size_t>() - 1;
  } else if (!v[kAccess].is_null()) {
    return BadInput("parting: access: expected null where no access parts them");
  }
  if (!v[kValues].is_array() || v[kValues].size() != 2) return BadInput("parting: values: expected two sides");
  auto a = DecodeSide(*field, v[kValues][0]);
  if (!a) return a.takeError();
  auto b = DecodeSide(*field, v[kValues][1]);
  if (!b) return b.takeError();
  p.A = std::move(*a);
  p.B = std::move(*b);
  return p;
}

}  // namespace s3wake::model_json
