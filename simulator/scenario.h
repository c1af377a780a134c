// Sleep and wake cycles as a timeline: the OS puts the machine into S3,
// then each wake is signalled and, if the machine woke, the image is
// dispatched. The boot going on ends the cycle; wakes after it cannot
// happen, and a dispatch that does not return ends the scenario.
#ifndef SIMULATOR_SCENARIO_H_
#define SIMULATOR_SCENARIO_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "emulator/image_runner.h"
#include "simulator/dispatch.h"
#include "simulator/machine.h"

namespace s3wake::simulator {

struct WakeStep {
  std::size_t Number = 0;  // 1-based, as given
  Wake Event;
  enum class Kind : std::uint8_t {
    kWoke,        // the machine woke and the image was dispatched
    kNotEnabled,  // its enable bit is clear: the machine sleeps on
    kAwake,       // the boot went on after an earlier wake: nothing to wake
    kNotRun,      // an earlier dispatch did not return: no machine to go on from
  } What = Kind::kWoke;
  std::size_t After = 0;  // kAwake, kNotRun: the wake that ended the cycle
  Registers AtWake;       // kWoke, kNotEnabled: the registers once the event is signalled
  std::optional<DispatchReport> Dispatch;  // kWoke
  // kWoke: what followed the dispatch.
  enum class Then : std::uint8_t { kBackInS3, kBootGoesOn, kStops } Next = Then::kBackInS3;
};

struct Timeline {
  ImageSummary Image;
  MachineDescription Machine;
  Registers S0;
  std::uint16_t EnterS3 = 0;  // what the OS writes to PM1_CNT
  Registers S3;
  std::vector<WakeStep> Wakes;
  Registers Final;
  int Dispatches = 0;

  bool EndsInS3() const { return Final.InS3; }
  // The dispatches, in order.
  std::vector<const DispatchReport *> DispatchReports() const;
};

Timeline RunScenario(ImageRunner &runner, const MachineDescription &machine);
llvm::Expected<Timeline> RunScenario(const std::string &image, const MachineDescription &machine,
                                     const RunnerOptions &options);

}  // namespace s3wake::simulator

#endif  // SIMULATOR_SCENARIO_H_
