// Simulation verbs: run the image on a described machine and show, access by
// access, what it does.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command.h"
#include "simulator/simulation.h"

namespace s3wake::cli {
namespace {

// Numbers as a firmware engineer writes them: 0x800, 2048.
template <typename T>
CLI::Option *AddNumber(CLI::App *app, const std::string &name, T *value, std::uint64_t max,
                       const std::string &help) {
  return app->add_option(name, *value, help)
      ->check(CLI::Range(std::uint64_t{0}, max))
      ->default_str(fmt::format("0x{:X}", *value));
}

struct MachineOptions {
  std::uint64_t Pm1EvtBase = 0x0800, Pm1CntBase = 0x0804, Gpe0Base = 0x0820;
  std::uint64_t SleepByte = 0x0C, Gpe0En = 0x40, Pm1En = 0x0100;
  std::string Board = "00";
  std::vector<std::string> Wakes;
  std::vector<std::string> DiffImages;
  std::uint64_t MaxReports = 5;

  // The machine as described on the command line.
  std::optional<MachineConfig> Describe(std::string *error) const {
    MachineConfig m;
    m.Pm1EvtBase = static_cast<std::uint16_t>(Pm1EvtBase);
    m.Pm1CntBase = static_cast<std::uint16_t>(Pm1CntBase);
    m.Gpe0Base = static_cast<std::uint16_t>(Gpe0Base);
    m.SleepControlHigh = static_cast<std::uint8_t>(SleepByte);
    m.Gpe0En = static_cast<std::uint32_t>(Gpe0En);
    m.Pm1En = static_cast<std::uint16_t>(Pm1En);
    if (!sim::ParseBoardStatus(Board, &m.BoardStatus, error)) {
      *error = "--board: " + *error;
      return std::nullopt;
    }
    return m;
  }
};

void AddMachineOptions(CLI::App *app, MachineOptions *o) {
  AddNumber(app, "--pm1-evt-base", &o->Pm1EvtBase, 0xFFFF, "PM1 event block base (PM I/O 0x60/0x61)");
  AddNumber(app, "--pm1-cnt-base", &o->Pm1CntBase, 0xFFFF, "PM1 control block base (PM I/O 0x62/0x63)");
  AddNumber(app, "--gpe0-base", &o->Gpe0Base, 0xFFFF, "GPE0 block base (PM I/O 0x68/0x69)");
  AddNumber(app, "--gpe0-en", &o->Gpe0En, 0xFFFFFFFF, "GPE0_EN as the OS left it");
  AddNumber(app, "--pm1-en", &o->Pm1En, 0xFFFF, "PM1_EN as the OS left it (bit 8: power button)");
}

sim::Format FormatOf(const CommonOptions &common) {
  return common.Json ? sim::Format::kJson : sim::Format::kTable;
}

}  // namespace

void AddSimulationCommands(CLI::App &app, const CommonOptions &common,
                           std::vector<Command> *commands) {
  auto o = std::make_shared<MachineOptions>();

  CLI::App *info = app.add_subcommand("info", "show the image's properties");
  commands->push_back({info, [&common] {
                         std::string error;
                         // The file only: nothing is emulated to describe it.
                         auto image = LoadPeImage(common.Image, &error);
                         if (!image) return Error(error);
                         sim::PrintImage(std::cout, *image, FormatOf(common));
                         return 0;
                       }});

  CLI::App *dispatch = app.add_subcommand("dispatch", "one dispatch on a described machine");
  AddMachineOptions(dispatch, o.get());
  AddNumber(dispatch, "--sleep-type-byte", &o->SleepByte, 0xFF,
            "PM1_CNT bits 15:8 as the hardware left them (0x0C: resume from S3)");
  dispatch->add_option("--board", o->Board, "board status byte at 0x1203 (hex), or none")
      ->capture_default_str();
  commands->push_back({dispatch, [&common, o] {
                         std::string error;
                         auto runner = ImageRunner::Load(common.Image, &error);
                         if (!runner) return Error(error);
                         const std::optional<MachineConfig> machine = o->Describe(&error);
                         if (!machine) return Error(error);
                         const sim::Format format = FormatOf(common);
                         if (format == sim::Format::kTable) {
                           sim::PrintImage(std::cout, runner->Image(), format);
                         }
                         ChipsetModel model(*machine);
                         const sim::DispatchRecord record =
                             sim::DispatchOn(*runner, model, *machine, 1);
                         sim::PrintDispatch(std::cout, record, format);
                         return record.Result.Faults.empty() ? 0 : kExitBroken;
                       }});

  CLI::App *scenario =
      app.add_subcommand("scenario", "sleep and wake cycles until the boot goes on");
  AddMachineOptions(scenario, o.get());
  scenario->add_option("--wake", o->Wakes, "a wake: gpe<N>:<board> or pwrbtn:<board>, in order")
      ->required();
  commands->push_back({scenario, [&common, o] {
                         std::string error;
                         auto runner = ImageRunner::Load(common.Image, &error);
                         if (!runner) return Error(error);
                         const std::optional<MachineConfig> machine = o->Describe(&error);
                         if (!machine) return Error(error);
                         std::vector<sim::Wake> wakes;
                         for (const std::string &text : o->Wakes) {
                           auto wake = sim::ParseWake(text, &error);
                           if (!wake) return Error(error);
                           wakes.push_back(*wake);
                         }
                         const sim::Format format = FormatOf(common);
                         if (format == sim::Format::kTable) {
                           sim::PrintImage(std::cout, runner->Image(), format);
                         }
                         return sim::RunScenario(std::cout, *runner, *machine, wakes, format)
                                    ? 0
                                    : kExitBroken;
                       }});

  CLI::App *diff =
      app.add_subcommand("diff", "compare two images over every sleep byte x board status");
  diff->add_option("images", o->DiffImages, "the two images")->required()->expected(2);
  AddNumber(diff, "--max-reports", &o->MaxReports, 1000, "differing dispatches to show");
  commands->push_back({diff, [&common, o] {
                         std::string error;
                         auto a = ImageRunner::Load(o->DiffImages[0], &error);
                         if (!a) return Error(error);
                         auto b = ImageRunner::Load(o->DiffImages[1], &error);
                         if (!b) return Error(error);
                         return sim::DiffImages(std::cout, *a, *b, o->MaxReports,
                                                FormatOf(common))
                                    ? 0
                                    : kExitBroken;
                       }});
}

}  // namespace s3wake::cli
