// record and check: pin an image's behaviour in a file, and hold an image
// to it or to the image contract.
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/command.h"
#include "cli/machine_options.h"
#include "image_check/image_check.h"
#include "simulator/recording.h"
#include "support/error.h"
#include "support/numbers.h"
#include "sweep/machine_sets.h"

namespace s3wake::cli {

void AddCheckCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  CLI::App *record = app.add_subcommand(
      "record", "write the image's traces on a set of machines to a file (JSON Lines)");
  record->footer(kNumberRule);
  auto record_image = std::make_shared<ImageArgument>(record, common);
  auto record_machine = std::make_shared<MachineOptions>(record, MachineOptions::kBlocks);
  auto output = std::make_shared<std::string>();
  record->add_option("-o,--output", *output, "the file to write")->required();
  auto all = std::make_shared<bool>(false);
  record->add_flag("--all", *all,
                   "every sleep-type byte x board status and the corner bases, instead of the "
                   "decision table and the corner bases");
  commands->push_back({record, [&common, record_image, record_machine, output, all] {
                         auto path = record_image->Path();
                         if (!path) return Error(path.takeError());
                         auto machine = record_machine->Describe();
                         if (!machine) return Error(machine.takeError());
                         const auto machines = sweep::Machines(
                             *all ? sweep::MachineSet::kExhaustive : sweep::MachineSet::kDecisive, machine->Config);
                         auto recorded = simulator::RecordToFile(*path, machines, *output, {*path, record_machine->File()});
                         if (!recorded) return Error(recorded.takeError());
                         report::Print(std::cout, *recorded, common.Style());
                         std::cout.flush();
                         return recorded->Clean ? 0
                                                : Broken(fmt::format("some recorded dispatches broke the contract: "
                                                                     "nothing written to {}",
                                                                     *output));
                       }});

  CLI::App *check = app.add_subcommand(
      "check",
      "check an image, or the module where it sits in a firmware image, against the image contract, or an image "
      "against a recorded trace (--against FILE)");
  check->footer(kNumberRule);
  auto check_image = std::make_shared<ImageArgument>(check, common, fv::Wanted::kPeImageOrFirmwareImage);
  auto against = std::make_shared<std::string>();
  CLI::Option *against_option = check->add_option("--against", *against, "a recording made by `s3wake record`");
  auto max_reports = std::make_shared<std::string>("20");
  CLI::Option *max_reports_option =
      check->add_option("--max-reports", *max_reports, "with --against: differing machines to show, a count [20]");
  auto map = std::make_shared<std::string>();
  CLI::Option *map_option =
      check->add_option("--map", *map, "without --against: the linker's map, to name the entry point by");
  auto check_runner = std::make_shared<RunnerFlags>(check);
  commands->push_back({check, [&common, check_image, against, against_option, max_reports, max_reports_option, map,
                               map_option, check_runner] {
                         auto path = check_image->Path();
                         if (!path) return Error(path.takeError());
                         // An option that does not apply is refused, not ignored.
                         if (against_option->count() == 0 && max_reports_option->count() > 0) {
                           return Error("check: --max-reports counts the machines that differ from a recording: "
                                        "it needs --against");
                         }
                         if (against_option->count() > 0 && map_option->count() > 0) {
                           return Error("check: --map names the entry point for the image contract's check; "
                                        "--against holds the image to a recording, which names no entry point");
                         }
                         auto reports = ParseCount(*max_reports, 0, 1000000);
                         if (!reports) return Error(WithContext("--max-reports", reports.takeError()));
                         if (against_option->count() > 0) {
                           if (check_runner->Given()) {
                             return Error("--max-instructions applies to the contract check, not to --against: a "
                                          "recording is compared as it was recorded");
                           }
                           auto comparison = simulator::CheckAgainstFile(*path, *against, *reports);
                           if (!comparison) return Error(comparison.takeError());
                           report::Print(std::cout, *comparison, common.Style());
                           std::cout.flush();
                           return comparison->Same() ? 0 : Broken(fmt::format("the image differs from {}", *against));
                         }
                         auto runner = check_runner->Options();
                         if (!runner) return Error(runner.takeError());
                         image_check::Options options;
                         options.MapPath = *map;
                         options.InstructionLimit = runner->InstructionLimit;
                         auto result = image_check::CheckImage(*path, options);
                         if (!result) return Error(result.takeError());
                         report::Print(std::cout, *result, common.Style());
                         std::cout.flush();
                         // Headers that lie are bad input: the reader's one line says which.
                         if (result->Malformed) return Error(result->Malformed->message());
                         return Failures(report::FailureLines(*result));
                       }});
}

}  // namespace s3wake::cli
