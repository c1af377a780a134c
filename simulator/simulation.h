// What the simulator does, apart from its command line: dispatch the image
// on a described machine, walk it through sleep and wake cycles, and compare
// two images dispatch by dispatch. Output as tables for people or JSON
// lines for programs.
#ifndef SIMULATOR_SIMULATION_H_
#define SIMULATOR_SIMULATION_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "chipset_model/chipset_model.h"
#include "emulator/image_runner.h"

namespace s3wake::sim {

enum class Format { kTable, kJson };

// One dispatch's record, as shown.
struct DispatchRecord {
  int Number = 1;
  MachineConfig Machine;
  DispatchResult Result;
  std::vector<AccessNote> Notes;
  bool ReEnteredS3 = false;
};

DispatchRecord DispatchOn(ImageRunner &runner, ChipsetModel &model, const MachineConfig &machine,
                          int number);

void PrintImage(std::ostream &os, const PeImage &image, Format format);
void PrintDispatch(std::ostream &os, const DispatchRecord &record, Format format);

// A wake in a scenario: the event and what the board answers this time.
struct Wake {
  WakeSource Source = WakeSource::kGpe;
  unsigned Gpe = 6;
  std::optional<std::uint8_t> Board;
  std::string Text;  // as given, "gpe6:00"
};
// A board status byte: one or two hex digits, with or without 0x, or
// "none" for no device. False and a reason in *error when it is neither.
bool ParseBoardStatus(const std::string &text, std::optional<std::uint8_t> *status,
                      std::string *error);
// "gpe<N>:<board>" or "pwrbtn:<board>", the board as ParseBoardStatus takes it.
std::optional<Wake> ParseWake(const std::string &text, std::string *error);

// Puts the machine into S3 as the OS would, then for each wake: signal it,
// and if the machine woke, dispatch the image. Stops when the boot goes on.
// Returns whether every dispatch kept the PEIM contract.
bool RunScenario(std::ostream &os, ImageRunner &runner, const MachineConfig &machine,
                 const std::vector<Wake> &wakes, Format format);

// Runs both images over every sleep byte x board status and the corner
// bases; reports the first `max_reports` dispatches that differ. Returns
// whether they agree.
bool DiffImages(std::ostream &os, ImageRunner &a, ImageRunner &b, std::size_t max_reports,
                Format format);

const char *StatusName(std::uint64_t status);

}  // namespace s3wake::sim

#endif  // SIMULATOR_SIMULATION_H_
