// Recorded traces: what an image did on a set of machines, so that a
// released image's behaviour can be pinned without keeping the old binary.
// A recording is JSON Lines. The first line says what was recorded:
//   {"recording": {"image": "S3WakeFilterPei.efi", "sha256": "…", "bytes": 768,
//                  "tool": "s3wake 1.0.0"}}
// then one line per machine:
//   {"machine": {<a machine file's keys>}, "end": "returned",
//    "status": "0x00000000", "outcome": "re-entered S3",
//    "trace": ["IoWrite8 0x0CD6 0x60", "IoRead8 0x0CD7 0x00", ...],
//    "faults": []}
#ifndef SIMULATOR_RECORDING_H_
#define SIMULATOR_RECORDING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "emulator/image_runner.h"

namespace s3wake::sim {

// Which image, and which tool: a recording's first line.
struct Provenance {
  std::string Image;   // the file's name, without its folder
  std::string Sha256;  // lower-case hex
  std::uint64_t Bytes = 0;
  std::string Tool;  // "s3wake 1.0.0"

  bool SameImage(const Provenance &other) const { return Sha256 == other.Sha256 && Bytes == other.Bytes; }
};
Provenance ProvenanceOf(const PeImage &image);
// "s3wake" and the project's version.
const char *ToolVersion();

struct RecordedDispatch {
  MachineConfig Machine;
  std::string End;       // "returned", "faulted", "does not return"
  std::string Status;    // "0x00000000"; empty unless it returned
  std::string Outcome;   // "re-entered S3", "boot continues"; empty unless it returned
  std::vector<std::string> Trace;  // "IoWrite8 0x0CD6 0x60"
  std::vector<std::string> Faults;
  std::size_t Line = 0;  // in the file it was read from
};

struct Recording {
  Provenance From;
  std::vector<RecordedDispatch> Dispatches;
  bool Clean = true;  // every dispatch kept the contract
};

// The decision table (8 sleep bytes that matter x 5 board answers, one of
// them no device) at `bases`, then each block at the corners.
std::vector<MachineConfig> RecordedMachines(const MachineConfig &bases);

// Dispatches the image on each machine.
Recording Record(ImageRunner &runner, const std::vector<MachineConfig> &machines);

// The file's text, and the file read back. A recording bigger than
// kMaxRecordingBytes is refused: the default set is a few hundred lines,
// and even every sleep byte x board status fits.
constexpr std::size_t kMaxRecordingBytes = std::size_t{128} << 20;
std::string RecordingText(const Recording &recording);
llvm::Expected<Recording> ReadRecording(const std::string &path);

// `record`: what was written where.
struct RecordReport {
  std::string Image, Output;  // paths as given
  Provenance From;
  std::size_t Dispatches = 0;
  bool Clean = true;
};
llvm::Expected<RecordReport> RecordToFile(const std::string &image, const std::vector<MachineConfig> &machines,
                                          const std::string &output, const std::vector<std::string> &inputs);

// `check --against`: the image run on every recorded machine.
struct RecordedDifference {
  std::size_t Line = 0;
  MachineConfig Machine;
  std::string What;            // "access #18", "end", "status", "outcome", "faults"
  std::string Recorded, Image;  // the two values
};
struct RecordingComparison {
  std::string Path;
  Provenance Recorded, Image;
  std::size_t Compared = 0, Differing = 0, MaxReports = 0;
  std::vector<RecordedDifference> Shown;  // the first MaxReports

  bool Same() const { return Differing == 0; }
};
RecordingComparison CheckAgainst(ImageRunner &runner, const Recording &recording, const std::string &path,
                                 std::size_t max_reports);
llvm::Expected<RecordingComparison> CheckAgainstFile(const std::string &image, const std::string &path,
                                                     std::size_t max_reports);

}  // namespace s3wake::sim

#endif  // SIMULATOR_RECORDING_H_
