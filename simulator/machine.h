// One machine as a user describes it, on the command line or in a machine
// file: where the chipset puts the ACPI blocks, what the sleep-type byte (PM1_CNT[15:8]) holds at
// dispatch, what the board answers, what the OS left enabled, and the wakes
// of a scenario.
#ifndef SIMULATOR_MACHINE_H_
#define SIMULATOR_MACHINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>
#include <nlohmann/json.hpp>

#include "chipset_model/chipset_model.h"

namespace s3wake::simulator {

// A wake in a scenario: the event and what the board answers this time.
struct Wake {
  WakeSource Source = WakeSource::kGpe;
  unsigned Gpe = 6;
  std::optional<std::uint8_t> Board;
  std::string Text;  // as given, "gpe6:00"
};

// "gpe<N>:<board>", or "pwrbtn", "slpbtn", "rtc" or "pciexp" (the power
// button, the sleep button, the RTC alarm, a PCI Express wake) then
// ":<board>". N is the GPE number in hex, 0..1F,
// as ACPI names its GPE methods (_L1A is GPE 0x1A); the board as ParseBoard
// takes it.
llvm::Expected<Wake> ParseWake(const std::string &text);

struct MachineDescription {
  // What a user gets without saying: the blocks where most boards have
  // them, a resume from S3, a board that allows a re-suspend, and the OS
  // having armed GPE 6 and the power button.
  MachineConfig Config = [] {
    MachineConfig m;
    m.SleepTypeByte = 0x0C;
    m.BoardStatus = 0x00;
    m.Gpe0En = 0x00000040;
    m.Pm1En = 0x0100;
    return m;
  }();
  std::vector<Wake> Wakes;
  // Not the machine's: where the PEI Foundation loaded the image, as
  // `dispatch --load-address` takes it. Empty: at its own base.
  std::optional<std::uint32_t> LoadAddress;
};

// A machine file is one JSON object; every key is optional:
//   {"pm1_evt_base": "0x0800", "pm1_cnt_base": "0x0804", "gpe0_base": "0x0820",
//    "sleep_type_byte": "0x0C", "board": "0xEF" (or "none" or null: no device),
//    "pm1_en": "0x0100", "gpe0_en": "0x00000040",
//    "entry_esp": "0x0020FFD8" (the esp the entry is called with),
//    "load_address": "0x10000000" (where the image is loaded),
//    "wakes": ["gpe6:00", "pwrbtn:10"]}
// Values are hex strings under the one number rule. JSON numbers are
// refused: 800 in JSON is decimal, and a file that read "0800" and 800
// differently would be the trap the rule exists to avoid. Unknown keys are
// an error, so a misspelt key never passes silently. Fields start from
// `base`; errors name the key. Whether the blocks overlap is for the caller
// to check once the command line has had its say (CheckBlocksApart).
llvm::Expected<MachineDescription> ParseMachineFile(const std::string &text,
                                                    const MachineDescription &base = {});
// The same object once parsed, as a recording holds a machine.
llvm::Expected<MachineDescription> ParseMachineJson(const nlohmann::json &object,
                                                    const MachineDescription &base = {});

// The machine in a machine file's own words and numbers (hex strings, the
// board "none" when no device answers): any output's machine runs again as
// it stands with --machine. With the wakes and the load address when there
// are any (a report's machine object carries neither: a report says where
// the image was loaded beside it).
nlohmann::ordered_json MachineFileJson(const MachineConfig &machine);
nlohmann::ordered_json MachineFileJson(const MachineDescription &machine);

// Files bigger than this are refused before parsing: a machine is a few lines.
constexpr std::size_t kMaxMachineFileBytes = 64 * 1024;
// JSON nesting a machine file never needs: an object, an array of strings.
// Checked before parsing so no input can make the parser recurse deeply.
constexpr int kMaxMachineFileNesting = 4;
llvm::Expected<MachineDescription> ReadMachineFile(const std::string &path,
                                                   const MachineDescription &base = {});

// The three blocks must not share a port: PM1 event 4 bytes (STS, EN),
// PM1 control 2 bytes, GPE0 8 bytes (STS 4, EN 4). One line naming both.
// Blocks whose bases both floated to 0xFFFF (a machine without the PM I/O
// pair, as QEMU's q35 is) are not a layout, and share their port.
llvm::Error CheckBlocksApart(const MachineConfig &machine);

}  // namespace s3wake::simulator

#endif  // SIMULATOR_MACHINE_H_
