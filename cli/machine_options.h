// The options that describe a machine, shared by dispatch, scenario, diff
// and record: --machine FILE first, then each option given on the command
// line over it. Every value goes through the one number rule.
#ifndef CLI_MACHINE_OPTIONS_H_
#define CLI_MACHINE_OPTIONS_H_

#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <llvm/Support/Error.h>

#include "emulator/image_runner.h"
#include "simulator/machine.h"

namespace s3wake::cli {

class MachineOptions {
 public:
  enum Parts : unsigned {
    kBlocks = 1,      // bases, PM1_EN, GPE0_EN
    kDecision = 2,    // sleep-type byte and board
    kWakes = 4,
    kStack = 8,       // the entry esp; a verb without it sweeps its own stacks
    kLoad = 16,       // the load address; a verb without it runs the image at its base
  };
  // Adds --machine and the options for `parts` to `verb`.
  MachineOptions(CLI::App *verb, unsigned parts);

  // The machine: defaults, the file, then the command line; blocks checked
  // apart. Errors name the option or the file.
  llvm::Expected<simulator::MachineDescription> Describe() const;
  // The --machine file, empty when none was given.
  const std::string &File() const { return file_; }

 private:
  struct Number {
    CLI::Option *Option = nullptr;
    std::string Text;
    std::uint64_t Max = 0;
    void (*Set)(MachineConfig &, std::uint64_t) = nullptr;
  };
  void AddNumber(CLI::App *verb, const std::string &name, std::uint64_t max,
                 void (*set)(MachineConfig &, std::uint64_t), const std::string &help);

  std::string file_;
  CLI::Option *file_option_ = nullptr;
  std::vector<std::unique_ptr<Number>> numbers_;
  std::string board_;
  CLI::Option *board_option_ = nullptr;
  std::vector<std::string> wakes_;
  CLI::Option *wakes_option_ = nullptr;
  bool stack_ = false;
  std::string load_;
  CLI::Option *load_option_ = nullptr;
};

// --max-instructions: how long a dispatch may run before it "does not
// return". A count, so decimal; one default for every verb
// (kDefaultInstructionLimit), shown in each verb's --help.
class RunnerFlags {
 public:
  explicit RunnerFlags(CLI::App *verb);
  llvm::Expected<RunnerOptions> Options() const;
  bool Given() const { return option_->count() > 0; }

 private:
  std::string limit_;
  CLI::Option *option_ = nullptr;
};

}  // namespace s3wake::cli

#endif  // CLI_MACHINE_OPTIONS_H_
