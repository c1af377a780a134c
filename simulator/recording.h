// Recorded traces: what an image did on a set of machines, written as JSON
// Lines, so that a released image's behaviour can be pinned without keeping
// the old binary. One line per machine:
//   {"machine": {<a machine file's keys>}, "end": "returned",
//    "status": "0x00000000", "outcome": "re-entered S3",
//    "trace": ["IoWrite8 0x0CD6 0x60", "IoRead8 0x0CD7 0x00", ...],
//    "faults": []}
#ifndef SIMULATOR_RECORDING_H_
#define SIMULATOR_RECORDING_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "emulator/image_runner.h"
#include "simulator/simulation.h"

namespace s3wake::sim {

// The decision table (8 sleep bytes that matter x 5 board answers, one of
// them no device) at `bases`, then each block at the corners.
std::vector<MachineConfig> RecordedMachines(const MachineConfig &bases);

// Dispatches the image on each machine and writes one line per machine.
// Returns whether every dispatch kept the contract.
bool Record(std::ostream &os, ImageRunner &runner, const std::vector<MachineConfig> &machines);

// A recorded file bigger than this is refused: the default set is a few
// hundred lines, and even every sleep byte x board status fits.
constexpr std::size_t kMaxRecordingBytes = std::size_t{128} << 20;

// Runs the image on every machine in the recording at `path` and reports
// the first difference per machine. True when all agree; an error when the
// file cannot be read or a line is not a recorded dispatch.
llvm::Expected<bool> CheckAgainst(std::ostream &os, ImageRunner &runner, const std::string &path,
                                  std::size_t max_reports, Format format);

}  // namespace s3wake::sim

#endif  // SIMULATOR_RECORDING_H_
