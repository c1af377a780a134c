/*
 * Reads a machine from JSON text laid over a base description, and writes one back under the same
 * keys. ReadMachineFile fetches the text, ParseMachineFile bounds its size and nesting before the
 * JSON parser sees it, and ParseMachineJson applies the keys one by one. A caller that already
 * holds parsed JSON enters at that last step, where neither limit is checked. ParseWake turns each
 * scenario string into an event and a board answer. CheckBlocksApart stands apart from the
 * reading: no reader here calls it, so the caller must.
 */
#include "simulator/machine.h"

#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "chipset_model/hardware.h"
#include "model_json/model_json.h"
#include "support/numbers.h"
#include "support/error.h"
#include "support/files.h"
#include "support/text.h"

namespace s3wake::simulator {
namespace {

using nlohmann::json;

// Scans bytes instead of parsing, so it needs no recursion itself. It judges depth only:
// unbalanced brackets and unterminated strings pass here and are left for the parser to refuse.
llvm::Error CheckNesting(const std::string &text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string and
      // brackets inside strings are not counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      // With a limit of 4, {"wakes":["gpe6:00"]} reaches depth 2, and a fifth bracket open at once
      // is refused.
      if (++depth > kMaxMachineFileNesting) {
        return BadInput(fmt::format("nested deeper than {} levels at byte {}", kMaxMachineFileNesting, i));
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return llvm::Error::success();
}

}  // namespace

// Splits at the first colon: "gpe1A:10" gives GPE 0x1A and board 0x10. A second colon would stay
// in the board part.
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
    // Source is not set here because a new Wake already starts as kGpe.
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

// The size is checked first, so the nesting scan never walks more than the limit. Both must come
// before json::parse.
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
  return ParseMachineJson(root, base);
}

// Works on a copy of `base`: keys that are absent keep its values, and an error part way leaves
// `base` untouched.
llvm::Expected<MachineDescription> ParseMachineJson(const json &root, const MachineDescription &base) {
  if (!root.is_object()) return BadInput("expected one JSON object describing the machine");
  MachineDescription machine = base;
  for (const auto &[key, value] : root.items()) {
    auto known = model_json::DecodeMachineKey(key, value, machine.Config);
    if (!known) return known.takeError();
    // True means the key has been dealt with; false leaves it to the branches below, which hold
    // what MachineConfig does not.
    if (*known) continue;
    if (key == "load_address") {
      // Whether the image fits there is the runner's to say, as for the stack.
      auto parsed = model_json::MachineHex(value, key, 0xFFFFFFFF);
      if (!parsed) return parsed.takeError();
      machine.LoadAddress = static_cast<std::uint32_t>(*parsed);
    } else if (key == "wakes") {
      if (!value.is_array()) return BadInput("wakes: expected an array of strings such as \"gpe6:00\"");
      // A file's list replaces the wakes of `base` and is not added to them, so an empty array
      // means no wakes.
      machine.Wakes.clear();
      for (const json &item : value) {
        if (!item.is_string()) return BadInput("wakes: expected strings such as \"gpe6:00\"");
        auto wake = ParseWake(item.get<std::string>());
        if (!wake) return WithContext("wakes", wake.takeError());
        machine.Wakes.push_back(*wake);
      }
    } else {
      // Any key accepted by a branch above must also be listed here, or the suggestion and the
      // list of known keys will omit it.
      std::vector<std::string> keys = model_json::MachineKeys();
      keys.push_back("load_address");
      keys.push_back("wakes");
      const std::string nearest = NearestName(key, keys);
      if (!nearest.empty()) return BadInput(fmt::format("unknown key \"{}\" (did you mean \"{}\"?)", Echo(key), nearest));
      return BadInput(fmt::format("unknown key \"{}\" (known: {})", Echo(key), fmt::join(keys, ", ")));
    }
  }
  return machine;
}

nlohmann::ordered_json MachineFileJson(const MachineConfig &m) { return model_json::EncodeMachine(m); }

nlohmann::ordered_json MachineFileJson(const MachineDescription &machine) {
  nlohmann::ordered_json j = model_json::EncodeMachine(machine.Config);
  if (!machine.Wakes.empty()) {
    nlohmann::ordered_json wakes = nlohmann::ordered_json::array();
    // The text is written as it was given, so ParseWake can read it again.
    for (const Wake &wake : machine.Wakes) wakes.push_back(wake.Text);
    j["wakes"] = std::move(wakes);
  }
  if (machine.LoadAddress) j["load_address"] = Hex(*machine.LoadAddress, 8);
  return j;
}

llvm::Expected<MachineDescription> ReadMachineFile(const std::string &path,
                                                   const MachineDescription &base) {
  auto text = files::ReadText(path, kMaxMachineFileBytes);
  if (!text) return text.takeError();
  auto machine = ParseMachineFile(*text, base);
  // The parser knows only the text, so the path is added to its errors here.
  if (!machine) return WithContext(path, machine.takeError());
  return machine;
}

// Compares each pair of blocks once and stops at the first overlap.
llvm::Error CheckBlocksApart(const MachineConfig &m) {
  for (std::size_t i = 0; i < std::size(hw::kBlocks); ++i) {
    for (std::size_t j = i + 1; j < std::size(hw::kBlocks); ++j) {
      const hw::Block &a = hw::kBlocks[i], &b = hw::kBlocks[j];
      // Held in 32 bits so that a block near the top of I/O space can end past 0xFFFF without the
      // sum wrapping.
      const std::uint32_t at = m.Base(a.Id), bt = m.Base(b.Id);
      // Both must float: a block really placed over port 0xFFFF still collides with one that
      // floated there.
      if (at == hw::kFloatingBase && bt == hw::kFloatingBase) continue;
      // Ends are exclusive, so neighbours pass: 4 bytes at 0x0800 end at 0x0804, where the next
      // block may start. Moved to 0x0802, that block would overlap.
      if (at < bt + b.Bytes && bt < at + a.Bytes) {
        return BadInput(fmt::format("{} {}\u2013{} overlaps {} {}\u2013{}", a.Name, Hex(at, 4), Hex(at + a.Bytes - 1, 4),
                                b.Name, Hex(bt, 4), Hex(bt + b.Bytes - 1, 4)));
      }
    }
  }
  return llvm::Error::success();
}

}  // namespace s3wake::simulator
