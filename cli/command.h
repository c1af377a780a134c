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

#include "report_printer/printer.h"

namespace s3wake::cli {

constexpr int kExitBroken = 1;    // a contract broken, images differ, a check failed
constexpr int kExitBadInput = 2;  // bad option, value or file
constexpr int kExitUndecided = 3;  // prove: the proof stopped short of an answer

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
  std::string Image = S3WAKE_DEFAULT_IMAGE;
  CLI::Option *ImageOption = nullptr;
  bool Json = false;
  report::Style Style() const { return Json ? report::Style::kJson : report::Style::kTable; }
};

// The image a verb reads: `VERB IMAGE`, or --image IMAGE before or after
// the verb, or the built image when neither is given.
class ImageArgument {
 public:
  ImageArgument(CLI::App *verb, const CommonOptions &common);
  llvm::Expected<std::string> Path() const;

 private:
  const CommonOptions &common_;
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
  // says it; in JSON the line is left out, so that the output stays JSON.
  void SayWritten(std::ostream &os, report::Style style) const;
  bool Given() const { return !path_.empty(); }

 private:
  std::string path_;
};

// One line on stderr, "s3wake: error: ...", and the bad-input exit status;
// an error's line is the printers' (report::ErrorLine).
int Error(const std::string &message);
int Error(llvm::Error error);
// The same line for a broken contract, a difference or a failed check, and
// their exit status.
int Broken(const std::string &message);

void AddSimulationCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);
void AddCheckCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);
void AddFirmwareCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);
void AddBusTraceCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);
void AddProveCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);

}  // namespace s3wake::cli

#endif  // CLI_COMMAND_H_
