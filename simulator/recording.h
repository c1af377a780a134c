// Recorded traces: what an image did on a set of machines, so that a
// released image's behaviour can be pinned without keeping the old binary.
// A recording is JSON Lines in the reports' own vocabulary. The first line
// says what was recorded, and seals the lines after it with their number and
// the SHA-256 of their bytes, so that one cut short, with a line repeated or
// edited, is told from a whole one:
//   {"schema": "urn:s3wake:recording:5",
//    "image": {"path": "S3WakeFilterPei.efi", "sha256": "…", "file_bytes": 768},
//    "tool": "s3wake 1.0.0", "dispatch_count": 760, "dispatches_sha256": "…"}
// then one line per machine, each dispatch as every report states it:
//   {"machine": {<a machine file's keys>}, "end": "returned",
//    "status": "0x00000000", "afterwards": "re_entered_s3",
//    "accesses": [{"op": "IoWrite8", "width": 8, "port": "0x0CD6", "value": "0x60"}, ...],
//    "breaches": []}
#ifndef SIMULATOR_RECORDING_H_
#define SIMULATOR_RECORDING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <llvm/Support/Error.h>

#include "emulator/image_runner.h"
#include "sweep/agreement.h"
#include "sweep/machine_sets.h"

namespace s3wake::simulator {

// The schema of a recording's first line; the lines after it are
// "$defs/dispatch" of the same schema.
constexpr const char *kRecordingSchema = "urn:s3wake:recording:5";
// Sealed versions before it, which read as sealed: version 4 lacked only
// the breach kind of a write below esp.
constexpr const char *kOlderSealedRecordingSchemas[] = {"urn:s3wake:recording:4"};
// Versions before the seal, whose dispatch lines have the same shape: they
// still read, but nothing in them tells a cut or edited one from a whole
// one, and `check --against` says so (Recording::Sealed). Version 2 lacked
// only a note kind the recording never holds.
constexpr const char *kUnsealedRecordingSchemas[] = {"urn:s3wake:recording:3", "urn:s3wake:recording:2"};

// Which image, and which tool: a recording's first line.
struct Provenance {
  std::string ImageName;  // the file's name, without its folder
  std::string Sha256;  // lower-case hex
  std::uint64_t Bytes = 0;
  std::string Tool;  // "s3wake 1.0.0"

  bool SameImage(const Provenance &other) const { return Sha256 == other.Sha256 && Bytes == other.Bytes; }
};
Provenance ProvenanceOf(const PeImage &image);

struct RecordedDispatch {
  MachineConfig Machine;
  sweep::Dispatched Seen;
  std::size_t Line = 0;  // in the file it was read from
};

struct Recording {
  Provenance From;
  std::vector<RecordedDispatch> Dispatches;
  bool Clean = true;  // every dispatch kept the contract
  // Its count and digest were read and hold; false for a version before
  // the seal, which cannot be told whole.
  bool Sealed = true;
  std::string Schema = kRecordingSchema;  // the version its first line names
};

// Dispatches the image on each machine, across cores (sweep/sweep_runner.h).
// An error only when the image cannot be run.
llvm::Expected<Recording> Record(const PeImage &image, const std::vector<sweep::SweepCase> &machines);

// The file's text, and the file read back. A recording bigger than
// kMaxRecordingBytes is refused: the default set is under a thousand lines,
// and even every sleep-type byte x board status fits.
constexpr std::size_t kMaxRecordingBytes = std::size_t{128} << 20;
std::string RecordingText(const Recording &recording);
llvm::Expected<Recording> ReadRecording(const std::string &path);

// `record`: what was written where; nothing is written when a dispatch
// broke the contract (Clean false).
struct RecordReport {
  std::string ImagePath, Output;  // paths as given
  Provenance From;
  std::size_t Dispatches = 0;
  bool Clean = true;
};
llvm::Expected<RecordReport> RecordToFile(const std::string &image, const std::vector<sweep::SweepCase> &machines,
                                          const std::string &output, const std::vector<std::string> &inputs);

// `check --against`: the image run on every recorded machine, each
// dispatch held to its recording by the one rule.
struct RecordedDifference {
  std::size_t Line = 0;
  MachineConfig Machine;
  sweep::Disagreement Where;
  sweep::Dispatched Recorded, Replayed;
};
struct RecordingComparison {
  std::string Path;  // of the recording
  std::string ImagePath;
  Provenance Recorded, Checked;  // of the image recorded, and of the image checked against it
  bool Sealed = true;
  std::string Schema;  // the recording's
  std::size_t Compared = 0, Differing = 0, MaxReports = 0;
  std::vector<RecordedDifference> Shown;  // the first MaxReports

  bool Same() const { return Differing == 0; }
};
// Across cores, as Record; an error only when the image cannot be run.
llvm::Expected<RecordingComparison> CheckAgainst(const PeImage &image, const Recording &recording,
                                                 const std::string &path, std::size_t max_reports);
llvm::Expected<RecordingComparison> CheckAgainstFile(const std::string &image, const std::string &path,
                                                     std::size_t max_reports);

}  // namespace s3wake::simulator

#endif  // SIMULATOR_RECORDING_H_
