// What the simulator does, apart from its command line: dispatch the image
// on a described machine and show the registers before and after, walk it
// through sleep and wake cycles as a timeline, and say in one line why the
// module decided as it did. Output as tables for people or JSON lines for
// programs.
#ifndef SIMULATOR_SIMULATION_H_
#define SIMULATOR_SIMULATION_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chipset_model/chipset_model.h"
#include "emulator/image_runner.h"
#include "simulator/machine.h"

namespace s3wake::sim {

enum class Format { kTable, kJson };

// The ACPI registers a person watches to see why a wake sleeps on or wakes.
struct Registers {
  std::uint16_t Pm1Sts = 0, Pm1En = 0, Pm1Cnt = 0;
  std::uint32_t Gpe0Sts = 0, Gpe0En = 0;
  bool InS3 = false;
};
Registers ReadRegisters(const ChipsetModel &model);

// One dispatch's record, as shown.
struct DispatchRecord {
  int Number = 1;
  MachineConfig Machine;  // what the bus answers during this dispatch
  Registers Before, After;
  DispatchResult Result;
  std::vector<AccessNote> Notes;
  bool ReEnteredS3 = false;  // the image's PM1_CNT write started an S3 entry
};

DispatchRecord DispatchOn(ImageRunner &runner, ChipsetModel &model, const MachineConfig &machine,
                          int number);

// What the module's rule says for this machine: re-suspend only when the
// sleep byte it reads is exactly 0x0C and the board answers with bit 4
// clear (no device floats to 0xFF).
struct Decision {
  bool ReSuspend = false;
  std::string Why;  // "sleep byte 0x0C and board 0xEF (bit 4 clear)"
};
Decision Decide(const MachineConfig &machine);

// One line: the rule's reason, and what the image did when that differs.
std::string Reason(const DispatchRecord &record);

// "0x00000000 (EFI_SUCCESS)", "0xEAEAEAEA (no EFI_STATUS name)"
std::string StatusText(std::uint64_t status);

// The one outcome of a dispatch, in words: "returned 0x00000000
// (EFI_SUCCESS); re-entered S3", "faulted: ...", "does not return: ...".
std::string OutcomeText(const DispatchRecord &record);

void PrintImage(std::ostream &os, const PeImage &image, Format format);
void PrintDispatch(std::ostream &os, const DispatchRecord &record, Format format);
nlohmann::json MachineJson(const MachineConfig &machine);
nlohmann::json RegistersJson(const Registers &registers);
nlohmann::json DispatchJson(const DispatchRecord &record);

// Puts the machine into S3 as the OS would, then for each wake: signal it,
// and if the machine woke, dispatch the image. The boot going on ends the
// cycle; wakes after it are reported as impossible. A dispatch that does
// not return cleanly ends the scenario. Each dispatch is a few lines of the
// timeline, or its whole access table with `accesses`. Returns every
// contract breach, as "dispatch 2: <breach>"; none when every dispatch kept
// the contract.
std::vector<std::string> RunScenario(std::ostream &os, ImageRunner &runner,
                                     const MachineDescription &machine, Format format,
                                     bool accesses = false);

}  // namespace s3wake::sim

#endif  // SIMULATOR_SIMULATION_H_
