// s3wake: runs the S3WakeFilterPei image on a described machine and shows,
// access by access, what it does.
#include <cstdio>
#include <exception>
#include <vector>

#include "cli/bus_trace_commands.h"
#include "cli/command.h"
#include "cli/firmware_commands.h"

namespace s3wake::cli {

int Error(const std::string &message) {
  std::fprintf(stderr, "s3wake: error: %s\n", message.c_str());
  return kExitBadInput;
}

int Broken(const std::string &message) {
  std::fprintf(stderr, "s3wake: error: %s\n", message.c_str());
  return kExitBroken;
}

namespace {

int Run(int argc, char **argv) {
  CLI::App app{"Runs and packages the S3WakeFilterPei image."};
  app.name("s3wake");
  app.require_subcommand(1);
  app.footer(kNumberRule);
  app.fallthrough();  // --image and --json go before or after the verb
  CommonOptions common;
  app.add_option("--image", common.Image, "the PEIM image")->capture_default_str();
  app.add_flag("--json", common.Json, "one JSON object per line instead of tables");

  std::vector<Command> commands;
  AddSimulationCommands(app, common, &commands);
  AddFirmwareCommands(app, common, &commands);
  AddBusTraceCommands(app, common, &commands);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // A word where the verb should be is named, with the verbs there are.
    const std::vector<std::string> extra = app.remaining();
    if (app.get_subcommands().empty() && !extra.empty() && extra.front().rfind("-", 0) != 0) {
      std::string verbs;
      for (const Command &command : commands) verbs += (verbs.empty() ? "" : ", ") + command.Verb->get_name();
      return Error("unknown verb '" + extra.front() + "' (verbs: " + verbs + ")");
    }
    return Error(e.what());
  }
  for (const Command &command : commands) {
    if (command.Verb->parsed()) return command.Run();
  }
  return Error("no verb given");
}

}  // namespace
}  // namespace s3wake::cli

int main(int argc, char **argv) {
  try {
    return s3wake::cli::Run(argc, argv);
  } catch (const std::exception &e) {
    return s3wake::cli::Error(e.what());
  }
}
