// s3wake-sim: runs the S3WakeFilterPei image on a described machine and
// shows, access by access, what it does.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "simulator/simulation.h"

namespace {

using namespace s3wake;

constexpr int kExitDiffers = 1;   // contract broken, or images differ
constexpr int kExitBadInput = 2;  // bad option, value or file

// Keeps stdout for the output, and hands back the bad-input code so that a caller can report and
// leave in one return statement.
int Error(const std::string &message) {
  std::fprintf(stderr, "s3wake-sim: error: %s\n", message.c_str());
  return kExitBadInput;
}

// Numbers as a firmware engineer writes them: 0x800, 2048.
template <typename T>
CLI::Option *AddNumber(CLI::App *app, const std::string &name, T *value, std::uint64_t max,
                       const std::string &help) {
  // The value already in the field is what help shows as the default, so it has to be set before
  // this call; 0x0800 shows as 0x800. A value above max is refused while the command line is
  // parsed.
  return app->add_option(name, *value, help)
      ->check(CLI::Range(std::uint64_t{0}, max))
      ->default_str(fmt::format("0x{:X}", *value));
}

// Registers are held in 64 bits and narrowed in Describe; the casts there lose nothing because the
// limits given to AddNumber are checked first.
struct Options {
  std::string Image = S3WAKE_DEFAULT_IMAGE;
  bool Json = false;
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
    // The board stays text until here because it can be a word as well as a number. On failure the
    // result is empty and error, which must not be null, holds the message with the option's name
    // in front.
    if (!sim::ParseBoardStatus(Board, &m.BoardStatus, error)) {
      *error = "--board: " + *error;
      return std::nullopt;
    }
    return m;
  }
};

// Shared by dispatch and scenario, which write to the same fields; that works because a run takes
// exactly one subcommand. The sleep byte and the board are not here: scenario leaves them at 0x0C
// and 00, and its board answers come with each wake.
void AddMachineOptions(CLI::App *app, Options *o) {
  AddNumber(app, "--pm1-evt-base", &o->Pm1EvtBase, 0xFFFF, "PM1 event block base (PM I/O 0x60/0x61)");
  AddNumber(app, "--pm1-cnt-base", &o->Pm1CntBase, 0xFFFF, "PM1 control block base (PM I/O 0x62/0x63)");
  AddNumber(app, "--gpe0-base", &o->Gpe0Base, 0xFFFF, "GPE0 block base (PM I/O 0x68/0x69)");
  AddNumber(app, "--gpe0-en", &o->Gpe0En, 0xFFFFFFFF, "GPE0_EN as the OS left it");
  AddNumber(app, "--pm1-en", &o->Pm1En, 0xFFFF, "PM1_EN as the OS left it (bit 8: power button)");
}

int Run(int argc, char **argv) {
  CLI::App app{"Runs the S3WakeFilterPei image under emulation on a described machine."};
  app.name("s3wake-sim");
  app.require_subcommand(1);
  // Has to come before the add_subcommand calls, since a subcommand copies this setting from its
  // parent when it is created.
  app.fallthrough();  // --image and --json go before or after the subcommand
  Options o;
  app.add_option("--image", o.Image, "the PEIM image")->capture_default_str();
  app.add_flag("--json", o.Json, "one JSON object per line instead of tables");

  CLI::App *info = app.add_subcommand("info", "show the image's properties");

  CLI::App *dispatch = app.add_subcommand("dispatch", "one dispatch on a described machine");
  AddMachineOptions(dispatch, &o);
  AddNumber(dispatch, "--sleep-type-byte", &o.SleepByte, 0xFF,
            "PM1_CNT bits 15:8 as the hardware left them (0x0C: resume from S3)");
  dispatch->add_option("--board", o.Board, "board status byte at 0x1203 (hex), or none")
      ->capture_default_str();

  CLI::App *scenario = app.add_subcommand("scenario", "sleep and wake cycles until the boot goes on");
  AddMachineOptions(scenario, &o);
  scenario->add_option("--wake", o.Wakes, "a wake: gpe<N>:<board> or pwrbtn:<board>, in order")
      ->required();

  CLI::App *diff = app.add_subcommand("diff", "compare two images over every sleep byte x board status");
  diff->add_option("images", o.DiffImages, "the two images")->required()->expected(2);
  AddNumber(diff, "--max-reports", &o.MaxReports, 1000, "differing dispatches to show");

  try {
    // Both help requests derive from ParseError, so they are caught first; otherwise asking for
    // help would end as bad input with exit code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return Error(e.what());
  }

  const sim::Format format = o.Json ? sim::Format::kJson : sim::Format::kTable;
  std::string error;

  // diff brings its own two images and is handled before --image is loaded, so it runs even when
  // the default image is absent.
  if (diff->parsed()) {
    auto a = ImageRunner::Load(o.DiffImages[0], &error);
    if (!a) return Error(error);
    auto b = ImageRunner::Load(o.DiffImages[1], &error);
    if (!b) return Error(error);
    return sim::DiffImages(std::cout, *a, *b, o.MaxReports, format) ? 0 : kExitDiffers;
  }

  auto runner = ImageRunner::Load(o.Image, &error);
  if (!runner) return Error(error);
  if (info->parsed()) {
    sim::PrintImage(std::cout, runner->Image(), format);
    return 0;
  }
  const std::optional<MachineConfig> machine = o.Describe(&error);
  if (!machine) return Error(error);

  if (dispatch->parsed()) {
    if (format == sim::Format::kTable) sim::PrintImage(std::cout, runner->Image(), format);
    ChipsetModel model(*machine);
    const sim::DispatchRecord record = sim::DispatchOn(*runner, model, *machine, 1);
    sim::PrintDispatch(std::cout, record, format);
    return record.Result.Faults.empty() ? 0 : kExitDiffers;
  }

  std::vector<sim::Wake> wakes;
  // All wakes are parsed before anything is printed or run, so a bad last one gives an error and
  // no half-finished scenario.
  for (const std::string &text : o.Wakes) {
    auto wake = sim::ParseWake(text, &error);
    if (!wake) return Error(error);
    wakes.push_back(*wake);
  }
  if (format == sim::Format::kTable) sim::PrintImage(std::cout, runner->Image(), format);
  return sim::RunScenario(std::cout, *runner, *machine, wakes, format) ? 0 : kExitDiffers;
}

}  // namespace

int main(int argc, char **argv) {
  // Standard exceptions that get past Run end here as one error line and exit code 2 instead of
  // terminating the program.
  try {
    return Run(argc, argv);
  } catch (const std::exception &e) {
    return Error(e.what());
  }
}
