// The verb that reads what QEMU saw on the I/O bus: qemu-trace.
#ifndef CLI_BUS_TRACE_COMMANDS_H_
#define CLI_BUS_TRACE_COMMANDS_H_

#include <vector>

#include "cli/command.h"

namespace s3wake::cli {

void AddBusTraceCommands(CLI::App &app, const CommonOptions &common, std::vector<Command> *commands);

}  // namespace s3wake::cli

#endif  // CLI_BUS_TRACE_COMMANDS_H_
