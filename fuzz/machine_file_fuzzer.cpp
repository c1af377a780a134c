// Machine files come from users and from other people's boards: any bytes
// must give a machine or one error line, never a crash, a hang or an
// allocation without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "simulator/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  auto machine = s3wake::simulator::ParseMachineFile(text);
  if (!machine) {
    const std::string error = llvm::toString(machine.takeError());
    // One line, as the command line prints it.
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (llvm::Error err = s3wake::simulator::CheckBlocksApart(machine->Config)) {
    llvm::consumeError(std::move(err));
  }
  return 0;
}
