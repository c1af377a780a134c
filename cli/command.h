// The s3wake command line is a set of verbs. Each group of verbs registers
// its subcommands on the one CLI11 app and says what to run when one of them
// was given; main() parses once, turns every argument error into one line
// in our own words, and runs the verb that was parsed. A verb parses its
// options, calls one library function and prints the report it returns.
#ifndef CLI_COMMAND_H_
#define CLI_COMMAND_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <llvm/Support/Error.h>

#include "firmware_volume/input_kind.h"
#include "report_printer/printer.h"

namespace s3wake::cli {

// What a run came to. ExitStatus is the one mapping from it to the exit
// status, for every verb.
enum class Outcome {
  kPassed,
  kCheckFailed,  // a contract broken, images differ, a check failed
  kBadInput,     // bad option, value or file
  kUndecided,    // prove: the proof stopped short of an answer
};
int ExitStatus(Outcome outcome);

// Said under every verb's --help: the one number rule.
constexpr const char *kNumberRule =
    "Numbers: registers, ports, addresses and byte values are hex, with or without 0x\n"
    "(0400 is 0x400, 10 is 0x10; never octal). Counts such as --max-reports are decimal.";

struct Command {
  CLI::App *Verb;
  std::function<int()> Run;
};

// Options every verb shares.
struct CommonOptions {
  std::string ImagePath = S3WAKE_DEFAULT_IMAGE;
  CLI::Option *ImageOption = nullptr;
  bool Json = false;
  report::Style Style() const { return Json ? report::Style::kJson : report::Style::kTable; }
};

// The image a verb reads: `VERB IMAGE`, or --image IMAGE before or after
// the verb, or the built image when neither is given.
class ImageArgument {
 public:
  ImageArgument(CLI::App *verb, const CommonOptions &common, fv::Wanted wanted = fv::Wanted::kPeImage);
  llvm::Expected<std::string> Path() const;

 private:
  const CommonOptions &common_;
  fv::Wanted wanted_;
  std::vector<std::string> given_;
};

// --vcd FILE on the verbs with a bus trace: the waveform, written whole, and
// never over one of the verb's inputs.
class VcdOption {
 public:
  explicit VcdOption(CLI::App *verb);
  // Refused before anything runs when it is one of `inputs`.
  llvm::Error CheckAgainst(const std::vector<std::string> &inputs) const;
  llvm::Error Write(const std::string &text) const;
  // The "Wrote FILE" line, after the report, as every verb that writes a file
  // says it, or that nothing was written when the run failed; in JSON the
  // line is left out, so that the output stays JSON.
  // `unwritten_because` names why nothing was written ("the contract broke").
  void SayWritten(std::ostream &os, report::Style style, const std::string &unwritten_because = "") const;
  bool Given() const { return !path_.empty(); }

 private:
  std::string path_;
};

// One line on stderr, "s3wake: error: ...", and the exit status of
// `outcome`.
int Failed(const std::string &message, Outcome outcome);
// The line of bad input.
int Error(const std::string &message);
// An error's line, the printers' (report::ErrorLine), and the status of its
// kind: a failed check (CheckFailed, also when met in a context) exits as
// one, anything else as bad input.
int Error(llvm::Error error);
// The line of a broken contract, a difference or a failed check.
int Broken(const std::string &message);
// Each failure of a check as its line; passed when there is none.
int Failures(const std::vector<std::string> &lines);

void AddSimulationCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);
void AddCheckCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);
void AddFirmwareCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);
void AddBusTraceCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);
void AddProveCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);

}  // namespace s3wake::cli

#endif  // CLI_COMMAND_H_
