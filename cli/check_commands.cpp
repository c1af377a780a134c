// record and check: pin an image's behaviour in a file, and hold an image
// to it.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "cli/files.h"
#include "cli/machine_options.h"
#include "chipset_model/sweep_machines.h"
#include "image_check/image_check.h"
#include "simulator/numbers.h"
#include "simulator/recording.h"

namespace s3wake::cli {
namespace {

sim::Format FormatOf(const CommonOptions &common) {
  return common.Json ? sim::Format::kJson : sim::Format::kTable;
}

// Every property of the image contract, one PASS/FAIL line each with its
// evidence, then the summary; the failing properties on stderr too.
int CheckContract(const std::string &path, const std::string &map, bool json) {
  image_check::Options options;
  options.MapPath = map;
  auto report = image_check::CheckImage(path, options);
  if (!report) return Error(llvm::toString(report.takeError()));
  if (json) {
    for (const image_check::Property &p : report->Properties) {
      std::cout << image_check::PropertyJson(p).dump() << "\n";
    }
    std::cout << nlohmann::json{{"image", report->Path}, {"passed", report->Passed()}}.dump() << "\n";
  } else {
    std::cout << image_check::FormatReport(*report);
  }
  std::cout.flush();
  // Headers that lie are bad input: the reader's one line says which.
  if (report->Malformed) return Error(*report->Malformed);
  if (report->Passed()) return 0;
  for (const image_check::Property &p : report->Properties) {
    if (p.Passed) continue;
    Broken(fmt::format("{}: {}: {}", path, image_check::PropertyName(p.Id),
                       p.Evidence.empty() ? "fails" : p.Evidence.front()));
  }
  return kExitBroken;
}

}  // namespace

void AddCheckCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  CLI::App *record = app.add_subcommand(
      "record", "write the image's traces on a set of machines to a file (JSON Lines)");
  record->footer(kNumberRule);
  auto record_machine = std::make_shared<MachineOptions>(record, MachineOptions::kBlocks);
  auto output = std::make_shared<std::string>();
  record->add_option("-o,--output", *output, "the file to write")->required();
  auto all = std::make_shared<bool>(false);
  record->add_flag("--all", *all,
                   "every sleep byte x board status and the corner bases, instead of the "
                   "decision table and the corner bases");
  commands->push_back({record, [&common, record_machine, output, all] {
                         auto machine = record_machine->Describe();
                         if (!machine) return Error(llvm::toString(machine.takeError()));
                         if (auto e = RefuseOverwritingAnInput(*output, {common.Image, record_machine->File()})) {
                           return Error(llvm::toString(std::move(e)));
                         }
                         std::string error;
                         auto runner = ImageRunner::Load(common.Image, &error);
                         if (!runner) return Error(error);
                         std::vector<MachineConfig> machines;
                         if (*all) {
                           machines = DecisionMachines(machine->Config);
                           for (const MachineConfig &m : CornerBaseMachines(machine->Config)) machines.push_back(m);
                         } else {
                           machines = sim::RecordedMachines(machine->Config);
                         }
                         std::ostringstream text;
                         const bool clean = sim::Record(text, *runner, machines);
                         if (auto e = WriteOutput(*output, text.str())) return Error(llvm::toString(std::move(e)));
                         if (!common.Json) {
                           fmt::print("Recorded {} dispatches of {} in {}.\n", machines.size(),
                                      runner->Image().Path(), *output);
                         }
                         // A recording of an image that breaks the contract is still
                         // written, so it can be compared, but it is not a clean run.
                         return clean ? 0 : Broken("some recorded dispatches broke the contract");
                       }});

  CLI::App *check = app.add_subcommand(
      "check", "check an image against the image contract, or against a recorded trace "
               "(--against FILE)");
  check->footer(kNumberRule);
  auto image = std::make_shared<std::string>();
  check->add_option("image", *image, "the image to check [the --image one]");
  auto against = std::make_shared<std::string>();
  CLI::Option *against_option =
      check->add_option("--against", *against, "a recording made by `s3wake record`");
  auto max_reports = std::make_shared<std::string>("20");
  check->add_option("--max-reports", *max_reports,
                    "with --against: differing machines to show, a count [20]");
  auto map = std::make_shared<std::string>();
  check->add_option("--map", *map, "the linker's map, to name the entry point by");
  commands->push_back({check, [&common, image, against, against_option, max_reports, map] {
                         auto reports = sim::ParseCount(*max_reports, 1000000);
                         if (!reports) return Error("--max-reports: " + llvm::toString(reports.takeError()));
                         const std::string path = image->empty() ? common.Image : *image;
                         if (against_option->count() == 0) return CheckContract(path, *map, common.Json);
                         std::string error;
                         auto runner = ImageRunner::Load(path, &error);
                         if (!runner) return Error(error);
                         auto same = sim::CheckAgainst(std::cout, *runner, *against, *reports,
                                                       FormatOf(common));
                         std::cout.flush();
                         if (!same) return Error(llvm::toString(same.takeError()));
                         return *same ? 0 : Broken(fmt::format("the image differs from {}", *against));
                       }});
}

}  // namespace s3wake::cli
