// Simulation verbs: read an image, run it on a described machine and show,
// access by access, what it does; compare two images.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/command.h"
#include "cli/machine_options.h"
#include "image_check/image_check.h"
#include "simulator/diff.h"
#include "simulator/numbers.h"
#include "simulator/simulation.h"

namespace s3wake::cli {
namespace {

sim::Format FormatOf(const CommonOptions &common) {
  return common.Json ? sim::Format::kJson : sim::Format::kTable;
}

// Each breach on stderr as well as in the report: a script that only looks
// at the exit status and stderr still learns what went wrong.
int ContractExit(const DispatchResult &result, int number) {
  for (const std::string &fault : result.Faults) {
    Broken(fmt::format("dispatch {} broke the contract: {}", number, fault));
  }
  return result.KeptContract() ? 0 : kExitBroken;
}

}  // namespace

void AddSimulationCommands(CLI::App &app, const CommonOptions &common,
                           std::vector<Command> *commands) {
  CLI::App *info = app.add_subcommand("info", "show the image's header figures (reads the file only)");
  info->footer(kNumberRule);
  commands->push_back({info, [&common] {
                         // The file only: nothing is emulated to describe it.
                         auto image = LoadPeImage(common.Image);
                         if (!image) return Error(llvm::toString(image.takeError()));
                         sim::PrintImage(std::cout, **image, FormatOf(common));
                         // The entry's name only where the file itself gives one.
                         for (const image_check::Property &p : image_check::CheckFile((*image)->File)) {
                           if (p.Id != image_check::PropertyId::kEntryPoint || common.Json) continue;
                           for (const std::string &line : p.Evidence) fmt::print("Entry:  {}\n", line);
                         }
                         return 0;
                       }});

  CLI::App *dispatch = app.add_subcommand("dispatch", "one dispatch on a described machine");
  auto dispatch_machine = std::make_shared<MachineOptions>(
      dispatch, MachineOptions::kBlocks | MachineOptions::kDecision);
  auto dispatch_runner = std::make_shared<RunnerFlags>(dispatch);
  dispatch->footer(kNumberRule);
  commands->push_back({dispatch, [&common, dispatch_machine, dispatch_runner] {
                         auto machine = dispatch_machine->Describe();
                         if (!machine) return Error(llvm::toString(machine.takeError()));
                         auto options = dispatch_runner->Options();
                         if (!options) return Error(llvm::toString(options.takeError()));
                         std::string error;
                         auto runner = ImageRunner::Load(common.Image, &error, *options);
                         if (!runner) return Error(error);
                         const sim::Format format = FormatOf(common);
                         if (format == sim::Format::kTable) {
                           sim::PrintImage(std::cout, runner->Image(), format);
                         }
                         ChipsetModel model(machine->Config);
                         const sim::DispatchRecord record =
                             sim::DispatchOn(*runner, model, machine->Config, 1);
                         sim::PrintDispatch(std::cout, record, format);
                         std::cout.flush();
                         return ContractExit(record.Result, 1);
                       }});

  CLI::App *scenario =
      app.add_subcommand("scenario", "sleep and wake cycles until the boot goes on, as a timeline");
  auto scenario_machine = std::make_shared<MachineOptions>(
      scenario, MachineOptions::kBlocks | MachineOptions::kWakes);
  auto scenario_runner = std::make_shared<RunnerFlags>(scenario);
  auto scenario_accesses = std::make_shared<bool>(false);
  scenario->add_flag("--accesses", *scenario_accesses, "each dispatch's whole access table");
  scenario->footer(kNumberRule);
  commands->push_back({scenario, [&common, scenario_machine, scenario_runner, scenario_accesses] {
                         auto machine = scenario_machine->Describe();
                         if (!machine) return Error(llvm::toString(machine.takeError()));
                         auto options = scenario_runner->Options();
                         if (!options) return Error(llvm::toString(options.takeError()));
                         if (machine->Wakes.empty()) {
                           return Error("scenario: no wakes: give --wake or \"wakes\" in --machine");
                         }
                         std::string error;
                         auto runner = ImageRunner::Load(common.Image, &error, *options);
                         if (!runner) return Error(error);
                         const sim::Format format = FormatOf(common);
                         if (format == sim::Format::kTable) {
                           sim::PrintImage(std::cout, runner->Image(), format);
                         }
                         const std::vector<std::string> breaches =
                             sim::RunScenario(std::cout, *runner, *machine, format, *scenario_accesses);
                         std::cout.flush();
                         for (const std::string &breach : breaches) {
                           Broken(fmt::format("{} broke the contract", breach));
                         }
                         return breaches.empty() ? 0 : kExitBroken;
                       }});

  CLI::App *diff = app.add_subcommand(
      "diff", "compare two images over every sleep byte x board status and the corner bases");
  auto diff_images = std::make_shared<std::vector<std::string>>();
  diff->add_option("images", *diff_images, "the two images")->required()->expected(2);
  auto diff_machine = std::make_shared<MachineOptions>(diff, MachineOptions::kBlocks);
  // The module takes about 200 instructions; over tens of thousands of
  // dispatches a looping image must cost little each time.
  auto diff_runner = std::make_shared<RunnerFlags>(diff, 10000);
  auto max_reports = std::make_shared<std::string>("5");
  diff->add_option("--max-reports", *max_reports, "differing dispatches to show, a count [5]");
  auto first = std::make_shared<bool>(false);
  diff->add_flag("--first", *first, "stop at the first difference");
  diff->footer(kNumberRule);
  commands->push_back({diff, [&common, diff_images, diff_machine, diff_runner, max_reports, first] {
                         auto machine = diff_machine->Describe();
                         if (!machine) return Error(llvm::toString(machine.takeError()));
                         auto runner_options = diff_runner->Options();
                         if (!runner_options) return Error(llvm::toString(runner_options.takeError()));
                         auto reports = sim::ParseCount(*max_reports, 1000000);
                         if (!reports) return Error("--max-reports: " + llvm::toString(reports.takeError()));
                         std::string error;
                         auto a = ImageRunner::Load((*diff_images)[0], &error, *runner_options);
                         if (!a) return Error(error);
                         auto b = ImageRunner::Load((*diff_images)[1], &error, *runner_options);
                         if (!b) return Error(error);
                         sim::DiffOptions options;
                         options.Bases = machine->Config;
                         options.MaxReports = *reports;
                         options.First = *first;
                         options.Progress = ::isatty(STDERR_FILENO) != 0;
                         options.Output = FormatOf(common);
                         const bool same = sim::DiffImages(std::cout, *a, *b, options);
                         std::cout.flush();
                         return same ? 0 : Broken("the images differ (see the summary above)");
                       }});

  AddCheckCommands(app, common, commands);
}

}  // namespace s3wake::cli
