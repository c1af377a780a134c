// The s3wake command line is a set of verbs. Each group of verbs registers
// its subcommands on the one CLI11 app and says what to run when one of them
// was given; main() parses once and runs the verb that was parsed.
#ifndef CLI_COMMAND_H_
#define CLI_COMMAND_H_

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace s3wake::cli {

constexpr int kExitBroken = 1;    // a contract broken, images differ, a check failed
constexpr int kExitBadInput = 2;  // bad option, value or file

struct Command {
  CLI::App *Verb;
  std::function<int()> Run;
};

// Options every verb shares.
struct CommonOptions {
  std::string Image = S3WAKE_DEFAULT_IMAGE;
  bool Json = false;
};

// One line on stderr, "s3wake: error: ...", and the bad-input exit status.
int Error(const std::string &message);

// Simulation verbs: info, dispatch, scenario, diff.
void AddSimulationCommands(CLI::App &app, const CommonOptions &common,
                           std::vector<Command> *commands);

}  // namespace s3wake::cli

#endif  // CLI_COMMAND_H_
