#include "simulator/machine.h"

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chipset_model/hardware.h"
#include "chipset_model/values.h"
#include "support/numbers.h"
#include "support/value_json.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"

namespace s3wake::simulator {
namespace {

using nlohmann::json;

// JSON nesting a machine file never needs: an object, an array of strings.
// Checked before parsing so no input can make the parser recurse deeply.
constexpr int kMaxNesting = 4;

llvm::Error CheckNesting(const std::string &text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxNesting) {
        return BadInput(fmt::format("nested deeper than {} levels at byte {}", kMaxNesting, i));
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return llvm::Error::success();
}

}  // namespace

llvm::Expected<Wake> ParseWake(const std::string &text) {
  auto fail = [&](const std::string &why) {
    return BadInput(fmt::format("wake '{}': {}", Echo(text), why));
  };
  const auto colon = text.find(':');
  if (colon == std::string::npos) return fail("expected SOURCE:BOARD, e.g. gpe6:00 or pwrbtn:10");
  const std::string source = text.substr(0, colon), board = text.substr(colon + 1);
  Wake wake;
  wake.Text = text;
  if (source == "pwrbtn") {
    wake.Source = WakeSource::kPowerButton;
  } else if (source == "slpbtn") {
    wake.Source = WakeSource::kSleepButton;
  } else if (source == "rtc") {
    wake.Source = WakeSource::kRtc;
  } else if (source == "pciexp") {
    wake.Source = WakeSource::kPciExpress;
  } else if (source.rfind("gpe", 0) == 0) {
    auto number = ParseHex(source.substr(3), 0x1F);
    if (!number) return fail("GPE number " + llvm::toString(number.takeError()));
    wake.Gpe = static_cast<unsigned>(*number);
  } else {
    return fail("source must be gpe<N> (N in hex, 0-1F), pwrbtn, slpbtn, rtc or pciexp");
  }
  auto status = ParseBoard(board);
  if (!status) return fail("board status " + llvm::toString(status.takeError()));
  wake.Board = *status;
  return wake;
}

llvm::Expected<MachineDescription> ParseMachineFile(const std::string &text,
                                                    const MachineDescription &base) {
  if (text.size() > kMaxMachineFileBytes) {
    return BadInput(fmt::format("{} bytes is more than a machine file may hold ({} bytes)",
                            text.size(), kMaxMachineFileBytes));
  }
  if (llvm::Error err = CheckNesting(text)) return llvm::Expected<MachineDescription>(std::move(err));
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error &e) {
    // nlohmann's own message quotes the input it choked on, newlines and
    // all: the byte offset is what a user needs.
    return BadInput(fmt::format("not valid JSON at byte {}", e.byte));
  } catch (const json::exception &e) {
    return BadInput(fmt::format("not valid JSON: {}", Echo(e.what())));
  }
  if (!root.is_object()) return BadInput("expected one JSON object describing the machine");

  MachineDescription machine = base;
  MachineConfig &m = machine.Config;
  auto hex = [](const json &value, const std::string &key,
                std::uint64_t max) -> llvm::Expected<std::uint64_t> {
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
    if (!parsed) return BadInput(key + ": " + llvm::toString(parsed.takeError()));
    return parsed;
  };
  struct Field {
    const char *Key;
    std::uint64_t Max;
    void (*Set)(MachineConfig &, std::uint64_t);
  };
  static const Field kFields[] = {
      {"pm1_evt_base", 0xFFFF, [](MachineConfig &c, std::uint64_t v) { c.Pm1EvtBase = static_cast<std::uint16_t>(v); }},
      {"pm1_cnt_base", 0xFFFF, [](MachineConfig &c, std::uint64_t v) { c.Pm1CntBase = static_cast<std::uint16_t>(v); }},
      {"gpe0_base", 0xFFFF, [](MachineConfig &c, std::uint64_t v) { c.Gpe0Base = static_cast<std::uint16_t>(v); }},
      {"sleep_type_byte", 0xFF, [](MachineConfig &c, std::uint64_t v) { c.SleepTypeByte = static_cast<std::uint8_t>(v); }},
      {"pm1_en", 0xFFFF, [](MachineConfig &c, std::uint64_t v) { c.Pm1En = static_cast<std::uint16_t>(v); }},
      {"gpe0_en", 0xFFFFFFFF, [](MachineConfig &c, std::uint64_t v) { c.Gpe0En = static_cast<std::uint32_t>(v); }},
      // Whether the stack can sit there is the runner's to say: it knows
      // where the image and the PEI tables are.
      {"entry_esp", 0xFFFFFFFF, [](MachineConfig &c, std::uint64_t v) { c.EntryEsp = static_cast<std::uint32_t>(v); }},
  };
  for (const auto &[key, value] : root.items()) {
    const Field *field = nullptr;
    for (const Field &f : kFields) {
      if (key == f.Key) field = &f;
    }
    if (field != nullptr) {
      auto parsed = hex(value, key, field->Max);
      if (!parsed) return parsed.takeError();
      field->Set(m, *parsed);
    } else if (key == "board") {
      const bool none = value.is_null() ||
                        (value.is_string() && llvm::StringRef(value.get<std::string>()).equals_insensitive("none"));
      if (none) {
        m.BoardStatus.reset();
      } else {
        auto parsed = hex(value, key, 0xFF);
        if (!parsed) return parsed.takeError();
        m.BoardStatus = static_cast<std::uint8_t>(*parsed);
      }
    } else if (key == "load_address") {
      // Whether the image fits there is the runner's to say, as for the stack.
      auto parsed = hex(value, key, 0xFFFFFFFF);
      if (!parsed) return parsed.takeError();
      machine.LoadAddress = static_cast<std::uint32_t>(*parsed);
    } else if (key == "wakes") {
      if (!value.is_array()) return BadInput("wakes: expected an array of strings such as \"gpe6:00\"");
      machine.Wakes.clear();
      for (const json &item : value) {
        if (!item.is_string()) return BadInput("wakes: expected strings such as \"gpe6:00\"");
        auto wake = ParseWake(item.get<std::string>());
        if (!wake) return BadInput("wakes: " + llvm::toString(wake.takeError()));
        machine.Wakes.push_back(*wake);
      }
    } else {
      const std::string nearest = NearestName(key, {"pm1_evt_base", "pm1_cnt_base", "gpe0_base", "sleep_type_byte",
                                                    "board", "pm1_en", "gpe0_en", "entry_esp", "load_address",
                                                    "wakes"});
      if (!nearest.empty()) return BadInput(fmt::format("unknown key \"{}\" (did you mean \"{}\"?)", Echo(key), nearest));
      return BadInput(fmt::format("unknown key \"{}\" (known: pm1_evt_base, pm1_cnt_base, gpe0_base, "
                              "sleep_type_byte, board, pm1_en, gpe0_en, entry_esp, load_address, wakes)",
                              Echo(key)));
    }
  }
  return machine;
}

Value MachineDescriptionValue(const MachineDescription &d) {
  Fields fields = MachineValue(d.Config).Fields();
  if (!d.Wakes.empty()) {
    std::vector<Value> wakes;
    for (const Wake &wake : d.Wakes) wakes.push_back(Value::Text(wake.Text));
    fields.push_back({"wakes", Value::List(std::move(wakes))});
  }
  return Value::Object(std::move(fields));
}

nlohmann::ordered_json MachineFileJson(const MachineConfig &m) { return ToJson(MachineValue(m)); }

nlohmann::ordered_json MachineFileJson(const MachineDescription &machine) {
  nlohmann::ordered_json j = ToJson(MachineDescriptionValue(machine));
  if (machine.LoadAddress) j["load_address"] = Hex(*machine.LoadAddress, 8);
  return j;
}

llvm::Expected<MachineDescription> ReadMachineFile(const std::string &path,
                                                   const MachineDescription &base) {
  auto text = files::ReadText(path, kMaxMachineFileBytes);
  if (!text) return text.takeError();
  auto machine = ParseMachineFile(*text, base);
  if (!machine) return BadInput(path + ": " + llvm::toString(machine.takeError()));
  return machine;
}

llvm::Error CheckBlocksApart(const MachineConfig &m) {
  for (std::size_t i = 0; i < std::size(hw::kBlocks); ++i) {
    for (std::size_t j = i + 1; j < std::size(hw::kBlocks); ++j) {
      const hw::Block &a = hw::kBlocks[i], &b = hw::kBlocks[j];
      const std::uint32_t at = m.Base(a.Id), bt = m.Base(b.Id);
      if (at == hw::kFloatingBase && bt == hw::kFloatingBase) continue;
      if (at < bt + b.Bytes && bt < at + a.Bytes) {
        return BadInput(fmt::format("{} {}\u2013{} overlaps {} {}\u2013{}", a.Name, Hex(at, 4), Hex(at + a.Bytes - 1, 4),
                                b.Name, Hex(bt, 4), Hex(bt + b.Bytes - 1, 4)));
      }
    }
  }
  return llvm::Error::success();
}

}  // namespace s3wake::simulator
