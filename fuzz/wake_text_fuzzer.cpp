// The scenario's --wake text ("gpe6:00", "pwrbtn:none"), as a user types it.
#include <cstdint>
#include <string>

#include "simulator/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  auto wake = s3wake::simulator::ParseWake(text);
  if (!wake) {
    // A reason, on one line, as the command line prints it.
    const std::string error = llvm::toString(wake.takeError());
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (wake->Source == s3wake::WakeSource::kGpe && wake->Gpe > 31) __builtin_trap();
  return 0;
}
