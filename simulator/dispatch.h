// One dispatch of the image on a described machine, as data: the machine,
// the registers a person watches before and after, every access with the
// register it reached, how the dispatch ended, and what the module's rule
// says for that machine. The report printer shows it.
#ifndef SIMULATOR_DISPATCH_H_
#define SIMULATOR_DISPATCH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "chipset_model/chipset_model.h"
#include "emulator/image_runner.h"
#include "simulator/image_summary.h"

namespace s3wake::simulator {

// The ACPI registers a person watches to see why a wake sleeps on or wakes.
struct Registers {
  std::uint16_t Pm1Sts = 0, Pm1En = 0, Pm1Cnt = 0;
  std::uint32_t Gpe0Sts = 0, Gpe0En = 0;
  bool InS3 = false;
};
Registers ReadRegisters(const ChipsetModel &model);

// What the rule says for a machine, and the bus values it went by.
struct Decision {
  std::uint8_t SleepTypeByte = 0;  // as read: 0xFF when PM1_CNT + 1 is past I/O space
  bool SleepTypeByteFloats = false;
  std::optional<std::uint8_t> Board;  // none: no device, the bus reads 0xFF
  bool S3Resume = false;     // the sleep-type byte read is the S3 resume byte
  bool BoardAllows = false;  // the board's answer has bit 4 clear
  bool ReSuspend = false;
};
Decision Decide(const MachineConfig &machine);

struct DispatchReport {
  int Number = 1;
  MachineConfig Machine;  // what the bus answers during this dispatch
  Registers Before, After;
  DispatchResult Result;
  std::vector<AccessNote> Notes;  // where each access landed, parallel to Result.Trace
  Decision Rule;
  bool ReEnteredS3 = false;  // the image's PM1_CNT write started an S3 entry
};

// Dispatches the image once on `model` as it stands (a scenario's machine
// carries its registers from one dispatch to the next), as dispatch `number`
// of a run; sweep::DispatchOn is the one on a fresh bus.
DispatchReport DispatchOnModel(ImageRunner &runner, ChipsetModel &model, const MachineConfig &machine, int number);

// `dispatch`: the image and its one dispatch.
struct DispatchRun {
  ImageSummary Image;
  std::uint32_t LoadAddress = 0;  // where the image ran: its base unless the options moved it
  DispatchReport Dispatch;
};
llvm::Expected<DispatchRun> RunDispatch(const std::string &image, const MachineConfig &machine,
                                        const RunnerOptions &options);

}  // namespace s3wake::simulator

#endif  // SIMULATOR_DISPATCH_H_
