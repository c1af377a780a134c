#include "cli/machine_options.h"

#include <fmt/format.h>

#include "chipset_model/hardware.h"
#include "support/error.h"
#include "support/numbers.h"

namespace s3wake::cli {
namespace {

// "PM I/O 0x60/0x61": the two registers that hold a block's base.
std::string PmIoPair(hw::BlockId id) {
  const unsigned index = hw::BlockOf(id).PmIoIndex;
  return fmt::format("PM I/O {}/{}", Hex(index, 2), Hex(index + 1, 2));
}

}  // namespace

MachineOptions::MachineOptions(CLI::App *verb, unsigned parts) {
  const simulator::MachineDescription defaults;
  const MachineConfig &d = defaults.Config;
  file_option_ = verb->add_option("--machine", file_,
                                  "a machine file (JSON); options given here override it");
  if (parts & kBlocks) {
    AddNumber(verb, "--pm1-evt-base", 0xFFFF,
              [](MachineConfig &m, std::uint64_t v) { m.Pm1EvtBase = static_cast<std::uint16_t>(v); },
              fmt::format("PM1 event block base, {} [{}]", PmIoPair(hw::BlockId::kPm1Evt), Hex(d.Pm1EvtBase, 4)));
    AddNumber(verb, "--pm1-cnt-base", 0xFFFF,
              [](MachineConfig &m, std::uint64_t v) { m.Pm1CntBase = static_cast<std::uint16_t>(v); },
              fmt::format("PM1 control block base, {} [{}]", PmIoPair(hw::BlockId::kPm1Cnt), Hex(d.Pm1CntBase, 4)));
    AddNumber(verb, "--gpe0-base", 0xFFFF,
              [](MachineConfig &m, std::uint64_t v) { m.Gpe0Base = static_cast<std::uint16_t>(v); },
              fmt::format("GPE0 block base, {} [{}]", PmIoPair(hw::BlockId::kGpe0), Hex(d.Gpe0Base, 4)));
    AddNumber(verb, "--gpe0-en", 0xFFFFFFFF,
              [](MachineConfig &m, std::uint64_t v) { m.Gpe0En = static_cast<std::uint32_t>(v); },
              fmt::format("GPE0_EN as the OS left it [{}]", Hex(d.Gpe0En, 8)));
    AddNumber(verb, "--pm1-en", 0xFFFF,
              [](MachineConfig &m, std::uint64_t v) { m.Pm1En = static_cast<std::uint16_t>(v); },
              fmt::format("PM1_EN as the OS left it: bit 8 PWRBTN_EN, 9 SLPBTN_EN, 10 RTC_EN, 14 PCIEXP_WAKE_DIS [{}]",
                          Hex(d.Pm1En, 4)));
  }
  if (parts & kDecision) {
    AddNumber(verb, "--sleep-type-byte", 0xFF,
              [](MachineConfig &m, std::uint64_t v) { m.SleepTypeByte = static_cast<std::uint8_t>(v); },
              fmt::format("PM1_CNT bits 15:8 as the hardware left them, {}: resume from S3 [{}]",
                          Hex(hw::kS3ResumeSleepTypeByte, 2), Hex(d.SleepTypeByte, 2)));
    board_option_ = verb->add_option(
        "--board", board_,
        fmt::format("board status byte at {} (hex), or none for no device [0x00]", Hex(hw::kBoardStatusPort, 4)));
  }
  if (parts & kStack) {
    stack_ = true;
    AddNumber(verb, "--entry-esp", 0xFFFFFFFF,
              [](MachineConfig &m, std::uint64_t v) { m.EntryEsp = static_cast<std::uint32_t>(v); },
              "the esp the entry is called with, 4-byte aligned, its frame clear of the image and the PEI "
              "tables [the emulator's own]");
  }
  if (parts & kLoad) {
    load_option_ = verb->add_option(
        "--load-address", load_,
        "where the image is loaded, its bytes as they are (no relocation applied), the harness out of its way "
        "[its own base]");
  }
  if (parts & kWakes) {
    wakes_option_ = verb->add_option(
        "--wake", wakes_,
        "a wake, in order: gpe<N>:<board> (N in hex), or pwrbtn, slpbtn, rtc or pciexp then :<board>, e.g. "
        "gpe6:00, pwrbtn:none, rtc:10")
        // One value each time it is given, so that the image may follow it.
        ->allow_extra_args(false);
  }
}

void MachineOptions::AddNumber(CLI::App *verb, const std::string &name, std::uint64_t max,
                               void (*set)(MachineConfig &, std::uint64_t), const std::string &help) {
  // Each Number has its own heap allocation because CLI11 holds the address of its Text. Stored by
  // value, it would move when numbers_ grows.
  auto number = std::make_unique<Number>();
  number->Max = max;
  number->Set = set;
  // A string, not an integer option: the library would read 0400 as octal.
  number->Option = verb->add_option(name, number->Text, help);
  numbers_.push_back(std::move(number));
}

llvm::Expected<simulator::MachineDescription> MachineOptions::Describe() const {
  simulator::MachineDescription machine;
  if (file_option_->count() > 0) {
    auto from_file = simulator::ReadMachineFile(file_);
    if (!from_file) return BadInput("--machine " + llvm::toString(from_file.takeError()));
    machine = std::move(*from_file);
  }
  for (const auto &number : numbers_) {
    if (number->Option->count() == 0) continue;
    auto value = ParseHex(number->Text, number->Max);
    if (!value) return WithContext(number->Option->get_name(), value.takeError());
    number->Set(machine.Config, *value);
  }
  if (board_option_ != nullptr && board_option_->count() > 0) {
    auto board = ParseBoard(board_);
    if (!board) return WithContext("--board", board.takeError());
    machine.Config.BoardStatus = *board;
  }
  if (wakes_option_ != nullptr && wakes_option_->count() > 0) {
    machine.Wakes.clear();
    for (const std::string &text : wakes_) {
      auto wake = simulator::ParseWake(text);
      if (!wake) return WithContext("--wake", wake.takeError());
      machine.Wakes.push_back(*wake);
    }
  }
  if (load_option_ != nullptr && load_option_->count() > 0) {
    auto load = ParseHex(load_, 0xFFFFFFFF);
    if (!load) return WithContext("--load-address", load.takeError());
    machine.LoadAddress = static_cast<std::uint32_t>(*load);
  }
  if (load_option_ == nullptr && machine.LoadAddress) {
    return BadInput(fmt::format("--machine {}: load_address: this verb runs the image at its base; give the "
                                "machine to dispatch",
                                file_));
  }
  if (!stack_ && machine.Config.EntryEsp) {
    return BadInput(fmt::format("--machine {}: entry_esp: this verb runs at entry stacks of its own; give the "
                                "machine to dispatch or scenario",
                                file_));
  }
  if (llvm::Error err = simulator::CheckBlocksApart(machine.Config)) return std::move(err);
  return machine;
}

RunnerFlags::RunnerFlags(CLI::App *verb) {
  option_ = verb->add_option("--max-instructions", limit_,
      fmt::format("instructions a dispatch may run before it does not return, a count [{}]",
                  kDefaultInstructionLimit));
}

llvm::Expected<RunnerOptions> RunnerFlags::Options() const {
  RunnerOptions options;
  if (option_->count() == 0) return options;
  // Below a few hundred the module itself cannot finish; the top keeps a
  // looping image's report to seconds.
  auto limit = ParseCount(limit_, 1, 100000000);
  if (!limit) return WithContext("--max-instructions", limit.takeError());
  options.InstructionLimit = *limit;
  return options;
}

}  // namespace s3wake::cli
