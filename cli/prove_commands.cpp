// prove: the image's code run on symbols, against the data sheet and the
// PEIM contract, for every machine at once.
#include <iostream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "prover/prover.h"
#include "simulator/machine.h"
#include "support/error.h"
#include "support/files.h"
#include "support/numbers.h"

namespace s3wake::cli {

// Only sets the verb up: the lambda pushed here holds the work, and Run in main.cpp calls it once
// the whole command line has parsed. CLI11 fills the option strings after this function has
// returned, so they live in shared_ptrs that the lambda copies. common is held by reference and
// must outlive the commands, as the local in Run does.
void AddProveCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands) {
  CLI::App *prove = app.add_subcommand(
      "prove", "prove that the image makes the data sheet's accesses and keeps the PEIM contract on every machine, "
               "or name a machine where it does not");
  prove->footer(std::string("Exit status: 0 proved, 1 disproved (a counterexample), 3 undecided (what stopped it), "
                            "2 bad input.\n\n") + kNumberRule);
  auto image = std::make_shared<ImageArgument>(prove, common);
  // The three limits stay text until the verb runs, so a default and a typed value go through the
  // same ParseCount. The figure in brackets in the help is written by hand and has to change with
  // the default.
  auto max_paths = std::make_shared<std::string>("64");
  prove->add_option("--max-paths", *max_paths, "paths through the image before the proof stops undecided, a count [64]");
  auto max_instructions = std::make_shared<std::string>("10000");
  prove->add_option("--max-instructions", *max_instructions, "instructions on one path before it stops, a count [10000]");
  auto timeout = std::make_shared<std::string>("10000");
  prove->add_option("--solver-timeout-ms", *timeout, "milliseconds the solver may take on one query, a count [10000]");
  auto output = std::make_shared<std::string>();
  prove->add_option("-o,--output", *output, "when disproved, write the counterexample's machine file here");
  commands->push_back({prove, [&common, image, max_paths, max_instructions, timeout, output] {
                         auto path = image->Path();
                         if (!path) return Error(path.takeError());
                         prover::ProveOptions options;
                         auto paths = ParseCount(*max_paths, 1, 100000);
                         if (!paths) return Error(WithContext("--max-paths", paths.takeError()));
                         auto steps = ParseCount(*max_instructions, 1, 100000000);
                         if (!steps) return Error(WithContext("--max-instructions", steps.takeError()));
                         auto ms = ParseCount(*timeout, 1, 3600000);
                         if (!ms) return Error(WithContext("--solver-timeout-ms", ms.takeError()));
                         options.MaxPaths = *paths;
                         options.MaxInstructionsPerPath = *steps;
                         // The cast loses nothing because ParseCount was given 3600000 as the
                         // upper limit, well inside 32 bits; a limit above 4294967295 could be cut
                         // short here.
                         options.SolverTimeoutMs = static_cast<unsigned>(*ms);
                         // Checked before the proof runs, so an output path that names the image
                         // costs no solver time.
                         if (!output->empty()) {
                           if (auto e = files::RefuseOverwritingAnInput(*output, {*path})) return Error(std::move(e));
                         }
                         auto proof = prover::ProveImageFile(*path, options);
                         if (!proof) return Error(proof.takeError());
                         // Without a counterexample the output file is left untouched. A failed
                         // write returns here, before the report is printed.
                         if (!output->empty() && proof->Counter) {
                           const nlohmann::ordered_json machine = simulator::MachineFileJson(report::ReplayMachine(*proof));
                           if (auto e = files::WriteOutput(*output, machine.dump(2) + "\n")) return Error(std::move(e));
                         }
                         report::Print(std::cout, *proof, common.Style());
                         // Puts the report out before the failure line goes to stderr, so the two
                         // keep their order where both streams end up in one place.
                         std::cout.flush();
                         switch (proof->Result) {
                           case prover::Answer::kProved: return ExitStatus(Outcome::kPassed);
                           case prover::Answer::kDisproved: return Broken(report::ProveFailureLine(*proof));
                           case prover::Answer::kUndecided:
                             return Failed(report::ProveFailureLine(*proof), Outcome::kUndecided);
                         }
                         Bug("a proof without an answer");
                       }});
}

}  // namespace s3wake::cli
