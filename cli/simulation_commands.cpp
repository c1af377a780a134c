// Simulation verbs: describe an image, run it on a described machine and
// show, access by access, what it does; walk it through wakes; compare two
// images.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/command.h"
#include "cli/machine_options.h"
#include "report_printer/vcd.h"
#include "simulator/diff.h"
#include "support/error.h"
#include "support/numbers.h"

namespace s3wake::cli {
namespace {

// Each breach on stderr as well as in the report: a script that only looks
// at the exit status and stderr still learns what went wrong.
int ContractExit(const std::vector<const simulator::DispatchReport *> &dispatches) {
  int status = 0;
  // Broken prints its line and returns 1, so the status says whether there was a breach, not how
  // many. Two dispatches with no lines and three lines print three errors and give 1; an empty
  // list gives 0.
  for (const simulator::DispatchReport *d : dispatches) {
    for (const std::string &line : report::BreachLines(*d)) status = Broken(line);
  }
  return status;
}

// A run that broke the contract fails, and a verb that fails writes no
// output: its waveform is not written, and the file there stays as it was.
bool KeptContract(const std::vector<const simulator::DispatchReport *> &dispatches) {
  // Looks at the breaches themselves, while ContractExit goes by the lines BreachLines makes of
  // them. A withheld waveform and exit status 1 go together only as long as a dispatch with a
  // breach yields at least one line. An empty list counts as kept.
  for (const simulator::DispatchReport *d : dispatches) {
    if (!d->Result.Breaches.empty()) return false;
  }
  return true;
}

}  // namespace

// Each verb is added in two halves: its options are bound now, and its work is pushed as a lambda
// that Run calls if that verb was parsed. The option holders are shared_ptrs copied into the
// lambda, because the parse writes to them after this function has returned. common is captured by
// reference, so --image and --json are read as they stand after the parse. The order of the pushes
// is the order in which error messages list the verbs.
void AddSimulationCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  CLI::App *info = app.add_subcommand("info", "show the image's header figures (reads the file only)");
  auto info_image = std::make_shared<ImageArgument>(info, common);
  info->footer(kNumberRule);
  commands->push_back({info, [&common, info_image] {
                         // Path settles between the positional image and --image, and refuses more
                         // than one image or two that disagree. Each verb but diff starts this
                         // way, and each Expected is tested before it is used, as LLVM requires.
                         auto path = info_image->Path();
                         if (!path) return Error(path.takeError());
                         auto summary = simulator::DescribeImage(*path);
                         if (!summary) return Error(summary.takeError());
                         report::Print(std::cout, *summary, common.Style());
                         return 0;
                       }});

  CLI::App *dispatch = app.add_subcommand("dispatch", "one dispatch on a described machine");
  auto dispatch_image = std::make_shared<ImageArgument>(dispatch, common);
  // The flags pick which groups of machine options the verb accepts. A dispatch takes a decision
  // and a load address, where scenario takes wakes.
  auto dispatch_machine =
      std::make_shared<MachineOptions>(dispatch, MachineOptions::kBlocks | MachineOptions::kDecision |
                                                       MachineOptions::kStack | MachineOptions::kLoad);
  auto dispatch_runner = std::make_shared<RunnerFlags>(dispatch);
  auto dispatch_vcd = std::make_shared<VcdOption>(dispatch);
  dispatch->footer(kNumberRule);
  commands->push_back({dispatch, [&common, dispatch_image, dispatch_machine, dispatch_runner, dispatch_vcd] {
                         auto path = dispatch_image->Path();
                         if (!path) return Error(path.takeError());
                         auto machine = dispatch_machine->Describe();
                         if (!machine) return Error(machine.takeError());
                         auto options = dispatch_runner->Options();
                         if (!options) return Error(options.takeError());
                         // The load address is described with the machine but used by the runner,
                         // so it is carried over by hand; without this line the described address
                         // would not reach the run through the options.
                         options->LoadAddress = machine->LoadAddress;
                         // The image and the machine file both count as inputs, so a --vcd path
                         // that names either is refused before the image runs. Without --vcd the
                         // check passes at once.
                         if (auto e = dispatch_vcd->CheckAgainst({*path, dispatch_machine->File()})) {
                           return Error(std::move(e));
                         }
                         auto run = simulator::RunDispatch(*path, machine->Config, *options);
                         if (!run) return Error(run.takeError());
                         // Worked out once and used twice, so that the write and the message from
                         // SayWritten cannot disagree.
                         const bool kept = KeptContract({&run->Dispatch});
                         if (kept) {
                           // Write does nothing without --vcd, so the option needs no test here. A
                           // failed write ends the verb before the report is printed.
                           if (auto e = dispatch_vcd->Write(report::Vcd(*run))) return Error(std::move(e));
                         }
                         report::Print(std::cout, *run, common.Style());
                         // An empty reason makes SayWritten report the file as written; any other
                         // text is given as the reason it was not. In JSON style it says nothing,
                         // which keeps stdout to the one object.
                         dispatch_vcd->SayWritten(std::cout, common.Style(), kept ? "" : "the contract broke");
                         // The report must leave the buffer before ContractExit writes the
                         // breaches to stderr, or they could appear ahead of it.
                         std::cout.flush();
                         return ContractExit({&run->Dispatch});
                       }});

  CLI::App *scenario =
      app.add_subcommand("scenario", "sleep and wake cycles until the boot goes on, as a timeline");
  auto scenario_image = std::make_shared<ImageArgument>(scenario, common);
  auto scenario_machine =
      std::make_shared<MachineOptions>(scenario, MachineOptions::kBlocks | MachineOptions::kWakes |
                                                       MachineOptions::kStack);
  auto scenario_runner = std::make_shared<RunnerFlags>(scenario);
  auto timeline_options = std::make_shared<report::TimelineOptions>();
  scenario->add_flag("--accesses", timeline_options->Accesses, "each dispatch's whole access table");
  auto scenario_vcd = std::make_shared<VcdOption>(scenario);
  scenario->footer(kNumberRule);
  commands->push_back({scenario, [&common, scenario_image, scenario_machine, scenario_runner, timeline_options,
                                  scenario_vcd] {
                         auto path = scenario_image->Path();
                         if (!path) return Error(path.takeError());
                         auto machine = scenario_machine->Describe();
                         if (!machine) return Error(machine.takeError());
                         auto options = scenario_runner->Options();
                         if (!options) return Error(options.takeError());
                         // Tested only after Describe, because wakes may come from --wake or from
                         // the machine file. An empty list is bad input, exit status 2, and no run
                         // starts.
                         if (machine->Wakes.empty()) {
                           return Error("scenario: no wakes: give --wake or \"wakes\" in --machine");
                         }
                         if (auto e = scenario_vcd->CheckAgainst({*path, scenario_machine->File()})) {
                           return Error(std::move(e));
                         }
                         // Takes the whole machine, not just its Config as a dispatch does, since
                         // the wakes are part of it.
                         auto timeline = simulator::RunScenario(*path, *machine, *options);
                         if (!timeline) return Error(timeline.takeError());
                         // One waveform covers the whole timeline, so a breach in any dispatch
                         // withholds all of it: with three dispatches and a breach in the second,
                         // nothing is written, yet the report still shows the timeline.
                         const bool kept = KeptContract(timeline->DispatchReports());
                         if (kept) {
                           if (auto e = scenario_vcd->Write(report::Vcd(*timeline))) return Error(std::move(e));
                         }
                         report::Print(std::cout, *timeline, common.Style(), *timeline_options);
                         scenario_vcd->SayWritten(std::cout, common.Style(), kept ? "" : "the contract broke");
                         std::cout.flush();
                         return ContractExit(timeline->DispatchReports());
                       }});

  CLI::App *diff = app.add_subcommand(
      "diff", "compare two images over every sleep-type byte x board status and the corner bases");
  // Two images are needed, so diff keeps its own list in place of an ImageArgument, and --image
  // plays no part in it.
  auto diff_images = std::make_shared<std::vector<std::string>>();
  diff->add_option("images", *diff_images, "the two images, FIRST SECOND");
  auto diff_machine = std::make_shared<MachineOptions>(diff, MachineOptions::kBlocks);
  auto diff_runner = std::make_shared<RunnerFlags>(diff);
  auto max_reports = std::make_shared<std::string>("5");
  diff->add_option("--max-reports", *max_reports, "differing dispatches to show, a count [5]");
  auto first = std::make_shared<bool>(false);
  diff->add_flag("--first", *first, "stop at the first difference");
  diff->footer(kNumberRule);
  commands->push_back({diff, [&common, diff_images, diff_machine, diff_runner, max_reports, first] {
                         // The parse lets any number of images through to this count, so the
                         // message can name what was given: one image gives "1 given (a.efi)",
                         // none gives "0 given" with no brackets.
                         if (diff_images->size() != 2) {
                           return Error(fmt::format("diff takes two images, FIRST SECOND; {} given{}",
                                                    diff_images->size(),
                                                    diff_images->empty()
                                                        ? ""
                                                        : fmt::format(" ({})", fmt::join(*diff_images, ", "))));
                         }
                         auto machine = diff_machine->Describe();
                         if (!machine) return Error(machine.takeError());
                         auto runner_options = diff_runner->Options();
                         if (!runner_options) return Error(runner_options.takeError());
                         // Zero is accepted here, unlike the limits of prove, which start at 1.
                         auto reports = ParseCount(*max_reports, 0, 1000000);
                         if (!reports) return Error(WithContext("--max-reports", reports.takeError()));
                         simulator::DiffOptions options;
                         options.Bases = machine->Config;
                         options.MaxReports = *reports;
                         options.First = *first;
                         // A progress line on a terminal only.
                         simulator::DiffProgress progress;
                         // When stderr is not a terminal, progress stays empty, which keeps
                         // carriage returns out of logs and pipes and also skips the clean-up
                         // after the comparison.
                         if (::isatty(STDERR_FILENO) != 0) {
                           progress = [](std::size_t compared, std::size_t total, std::size_t differing) {
                             std::fprintf(stderr, "\rs3wake diff: %zu of %zu dispatches compared, %zu differ",
                                          compared, total, differing);
                             std::fflush(stderr);
                           };
                         }
                         auto result = simulator::DiffImageFiles((*diff_images)[0], (*diff_images)[1], options,
                                                           *runner_options, progress);
                         // Goes back to the first column and erases the progress line. This comes
                         // before the result is tested, so an error message starts on a clear line
                         // just as the report does.
                         if (progress) std::fprintf(stderr, "\r\033[K");
                         if (!result) return Error(result.takeError());
                         report::Print(std::cout, *result, common.Style());
                         std::cout.flush();
                         // A difference is a failed check, exit status 1, which a script can tell
                         // from the 2 of bad input.
                         return result->Same() ? 0 : Broken("the images differ (see the summary above)");
                       }});
}

}  // namespace s3wake::cli
