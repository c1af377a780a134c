// The scenario's --wake text ("gpe6:00", "pwrbtn:none"), as a user types it.
#include <cstdint>
#include <string>

#include "simulator/simulation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string error;
  const auto wake = s3wake::sim::ParseWake(text, &error);
  // Exactly one of the two: a wake, or a reason.
  if (wake.has_value() == !error.empty()) __builtin_trap();
  if (wake && wake->Source == s3wake::WakeSource::kGpe && wake->Gpe > 31) __builtin_trap();
  return 0;
}
