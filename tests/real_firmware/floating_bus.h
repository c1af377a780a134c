// The module on QEMU's q35, where nothing answers at 0xCD6/0xCD7 or at the
// board's ports: every read floats to 0xFF. The module reads bases 0xFFFF,
// a sleep-type byte at 0x10000 (above I/O space: the provider makes no bus
// cycle and returns 0xFF), and no board. It writes no ACPI register.
#ifndef TESTS_REAL_FIRMWARE_FLOATING_BUS_H_
#define TESTS_REAL_FIRMWARE_FLOATING_BUS_H_

#include <algorithm>
#include <vector>

#include <llvm/ADT/ArrayRef.h>
#include <llvm/Support/Error.h>

#include "bus_trace/bus_trace.h"
#include "bus_trace/dispatch_scanner.h"
#include "chipset_model/access_sequences.h"
#include "report_printer/model_words.h"

namespace s3wake::qemu {

// What a floating bus makes of the machine description.
inline s3wake::MachineConfig FloatingBus() {
  s3wake::MachineConfig m;
  m.Pm1EvtBase = m.Pm1CntBase = m.Gpe0Base = 0xFFFF;
  m.BoardStatus.reset();
  return m;
}

// The module's dispatch as the provider puts it on QEMU's bus.
inline IoTrace ExpectedOnBus() {
  return bus::OnTheBus(expect::Dispatch(FloatingBus(), /*sleep_byte_read=*/0xFF, /*re_suspend=*/false));
}

// A window is the module's dispatch when it starts with exactly its
// accesses: their number, or the first that differs.
inline llvm::Expected<std::size_t> IsTheModuleOnAFloatingBus(llvm::ArrayRef<bus::BusAccess> window) {
  const IoTrace expected = ExpectedOnBus();
  const std::size_t n = std::min(window.size(), expected.size());
  const IoTrace seen = bus::AsIoTrace(std::vector<bus::BusAccess>(window.begin(), window.begin() + n));
  if (seen == expected) return expected.size();
  const std::size_t k = static_cast<std::size_t>(FirstDifference(seen, expected));
  return llvm::createStringError(llvm::inconvertibleErrorCode(), "access %zu is %s where the module makes %s", k + 1,
                                 k < seen.size() ? FormatAccess(seen[k]).c_str() : "the end of the window",
                                 FormatAccess(expected[k]).c_str());
}

}  // namespace s3wake::qemu

#endif  // TESTS_REAL_FIRMWARE_FLOATING_BUS_H_
