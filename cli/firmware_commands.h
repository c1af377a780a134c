// Firmware verbs: ffs, place, insert, fv.
#ifndef CLI_FIRMWARE_COMMANDS_H_
#define CLI_FIRMWARE_COMMANDS_H_

#include <vector>

#include "cli/command.h"

namespace s3wake::cli {

void AddFirmwareCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);

}  // namespace s3wake::cli

#endif  // CLI_FIRMWARE_COMMANDS_H_
